#!/usr/bin/env bash
# Builds the agent (the shipped, static one) and its tests in build/ and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
cmake --preset release -DHOSTAGENT_WERROR="$werror" >/dev/null
cmake --build --preset release -j"$(nproc)"
ctest --preset release
