#!/usr/bin/env bash
# Builds the agent (the shipped, static one) and its tests in build/ and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
cmake --preset release -DHOSTAGENT_WERROR="$werror" >/dev/null
cmake --build --preset release -j"$(nproc)"
# In CI (.ci/run) the release stage packs the real agents and consoles of both architectures and
# checks them with the same test, so the check on stand-in programs is left to it there.
skip=()
[[ "${CI:-}" == "true" ]] && skip=(-E '^packaging_artifacts$')
ctest --preset release "${skip[@]}"
