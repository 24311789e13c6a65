#!/usr/bin/env bash
# Builds the agent and the benchmarks in Release mode, runs the scan benchmarks (Google
# Benchmark, medians of repeated runs), the side-by-side comparison with python3-psutil and
# ps + ss, and then the static agent against the same agent linked dynamically (a second Release
# build in $BUILD_DIR-dynamic). Takes a few minutes; the figures go to standard output and, as
# JSON, to $BUILD_DIR/bench-*.json. See bench/README.md.
#   BUILD_DIR   build directory (default build-bench)
#   REPS        repetitions of each Google Benchmark case (default 3)
#   ROUNDS      rounds of the comparison (default 5)
#   SCALES      children per comparison scale (default 100,300,1000)
#   FILTER      --benchmark_filter for scan_bench (default: all cases)
#   SD_SCALES   children per scale of the static/dynamic comparison (default 100,1000)
#   SD_ROUNDS   rounds of the static/dynamic comparison (default 12)
#   OLD_AGENT   an agent built from a tree that reads the socket tables as text: sockdiag_cost.py
#               compares it with this one (skipped when unset)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build-bench}"

bash scripts/deps.sh valgrind
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target hostagent scan_bench sockholder connholder
cmake --preset bench-dynamic -B "$build-dynamic" >/dev/null
cmake --build "$build-dynamic" -j"$(nproc)" --target hostagent

echo "== machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), Linux $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== scan_bench"
"$build/bin/scan_bench" --benchmark_filter="${FILTER:-.}" \
  --benchmark_repetitions="${REPS:-3}" --benchmark_report_aggregates_only=true \
  --benchmark_out="$build/bench-scan.json" --benchmark_out_format=json
echo
echo "== compare.py"
# The Debian interpreter, which has python3-psutil.
/usr/bin/python3 bench/compare.py --agent "$build/bin/hostagent" --holder "$build/bin/sockholder" \
  --scales "${SCALES:-100,300,1000}" --rounds "${ROUNDS:-5}" --json "$build/bench-compare.json"
echo
echo "== static_dynamic.py"
/usr/bin/python3 bench/static_dynamic.py --static "$build/bin/hostagent" \
  --dynamic "$build-dynamic/bin/hostagent" --holder "$build/bin/sockholder" \
  --scales "${SD_SCALES:-100,1000}" --rounds "${SD_ROUNDS:-12}" --json "$build/bench-static-dynamic.json"
echo
echo "== tls_cost.py"
/usr/bin/python3 bench/tls_cost.py --agent "$build/bin/hostagent" --holder "$build/bin/sockholder" \
  --children "${TLS_CHILDREN:-1000}" --rounds "${TLS_ROUNDS:-8}" --json "$build/bench-tls-cost.json"
echo
echo "== sockdiag_cost.py"
if [[ -n "${OLD_AGENT:-}" ]]; then
  # In a network namespace of its own where that is allowed, so that other work adds no sockets.
  isolate=()
  if unshare -n true 2>/dev/null; then isolate=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh); fi
  "${isolate[@]}" /usr/bin/python3 bench/sockdiag_cost.py --old "$OLD_AGENT" \
    --new "$build/bin/hostagent" --holder "$build/bin/sockholder" \
    --connholder "$build/bin/connholder" --rounds "${SOCKDIAG_ROUNDS:-8}" \
    --json "$build/bench-sockdiag-cost.json"
else
  echo "(skipped: set OLD_AGENT to an agent that reads the socket tables as text)"
fi
