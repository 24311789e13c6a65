#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang 14, ASan + UBSan) if needed and runs each
# one for a fixed time on its committed corpus. Any crash, leak, timeout or sanitizer report fails the run.
#
#   fuzz/run.sh [seconds-per-target]        default 20 s per target
#
# Environment:
#   FUZZ_BUILD=<dir>     build directory (default build-fuzz at the top of the tree)
#   FUZZ_TARGETS="a b"   run only these targets (names as in fuzz/CMakeLists.txt)
#   FUZZ_JOBS=<n>        targets run side by side (default 1, at most 2)
#   FUZZ_KEEP=<dir>      keep the grown corpora and the logs there instead of a temporary folder
#
# The long run is the same command with a longer time, for instance fuzz/run.sh 600. A failing
# input is saved as <work>/<target>/crash-* (or leak-*, timeout-*); add it to
# fuzz/corpus/<target>/ as regress-<what> once the fault is fixed.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
seconds="${1:-20}"
build="${FUZZ_BUILD:-$top/build-fuzz}"
jobs="${FUZZ_JOBS:-1}"
((jobs < 1)) && jobs=1
((jobs > 2)) && jobs=2

if ! command -v clang++-14 >/dev/null; then
  echo "fuzz/run.sh: clang++-14 not found (apt-get install clang-14 libclang-rt-14-dev libfuzzer-14-dev)" >&2
  exit 1
fi

all_targets=$(sed -n 's/^ha_fuzz_target(\([a-z_0-9]*\) .*/\1/p' "$here/CMakeLists.txt")
targets="${FUZZ_TARGETS:-$all_targets}"

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  (cd "$top" && cmake --preset fuzz -B "$build" >/dev/null)
fi
# shellcheck disable=SC2086
cmake --build "$build" -j2 --target $targets >/dev/null

if [[ -n "${FUZZ_KEEP:-}" ]]; then
  work="$FUZZ_KEEP"
  mkdir -p "$work"
else
  work="$(mktemp -d /tmp/hostagent-fuzz.XXXXXX)"
  trap 'rm -rf "$work"' EXIT
fi

# Inputs larger than the default 4 KiB matter where limits lie beyond it: the 8 KiB header line
# and the nesting depth of JSON.
max_len() {
  case "$1" in
    framing_fuzz | framing_pieces_fuzz | nats_protocol_fuzz) echo 20000 ;;
    json_fuzz | message_fuzz | scan_request_fuzz | socket_filter_fuzz) echo 24000 ;;
    *) echo 4096 ;;
  esac
}

run_one() {
  local t="$1"
  local dir="$work/$t"
  mkdir -p "$dir/corpus"
  # New inputs go to the first folder; the committed corpus is only read.
  ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$build/fuzz/$t" "$dir/corpus" "$here/corpus/$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -max_len="$(max_len "$t")" \
    -print_final_stats=1 -artifact_prefix="$dir/" >"$dir/log" 2>&1
}

summary() {
  local t="$1" rc="$2" log="$work/$1/log"
  local execs cov ft corpus
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$( (grep -o 'cov: [0-9]*' "$log" || true) | tail -1 | cut -d' ' -f2)
  ft=$( (grep -o 'ft: [0-9]*' "$log" || true) | tail -1 | cut -d' ' -f2)
  corpus=$( (grep -o 'corp: [0-9]*' "$log" || true) | tail -1 | cut -d' ' -f2)
  printf '%-20s %s  execs=%s cov=%s ft=%s corpus=%s\n' "$t" \
    "$([[ $rc == 0 ]] && echo ok || echo FAILED)" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corpus:-?}"
  if [[ $rc != 0 ]]; then
    (grep -E 'ERROR|SUMMARY|check failed|artifact' "$log" || true) | head -20 | sed 's/^/    /'
    (ls "$work/$t" | grep -E '^(crash|leak|timeout|oom)-' || true) | sed "s|^|    input: $work/$t/|"
  fi
}

passed=0
failed=0
set -- $targets
while (($#)); do
  batch=("$1")
  shift
  if ((jobs == 2)) && (($#)); then
    batch+=("$1")
    shift
  fi
  pids=()
  for t in "${batch[@]}"; do
    run_one "$t" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    rc=0
    wait "${pids[$i]}" || rc=$?
    summary "${batch[$i]}" "$rc"
    if ((rc == 0)); then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  done
done

echo "fuzz: ${seconds}s per target, logs in $work"
echo "$passed passed, $failed failed"
((failed == 0))
