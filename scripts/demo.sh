#!/usr/bin/env bash
# One-command demonstration: builds the agent and the console, then lets the console start the
# agent pointed at itself and show a scan of this host's processes whose name contains "sh"
# (with their sockets), then the host's OS facts.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"

bash scripts/deps.sh
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target hostagent hostctl

# Port 0: the console takes a free port and hands its address to the agent it starts.
echo
echo "== hostctl scan --name sh"
"$build/bin/hostctl" --spawn-agent "$build/bin/hostagent" --listen 127.0.0.1:0 scan --name sh
echo
echo "== hostctl os-info"
"$build/bin/hostctl" --spawn-agent "$build/bin/hostagent" --listen 127.0.0.1:0 os-info
