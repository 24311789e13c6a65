#!/usr/bin/env bash
# Cross-builds the agent, the console and the agent's unit tests for 64-bit Arm (aarch64) in
# build-aarch64/, statically linked, with Debian's g++-aarch64-linux-gnu, and runs them on this
# x86_64 machine under qemu-user (qemu-user-static): the agent's unit tests through ctest, the
# end-to-end suite against build-aarch64/bin/hostagent, and the console asking the agent, both
# emulated. Neither an Arm machine nor a binfmt_misc registration is needed: everything of the
# target runs through qemu-aarch64-static explicitly.
#
#   bash scripts/aarch64.sh [build|test]     both when no step is named
#
# The console's own unit tests are not built here: they test the hub's logic, which is the same
# code on every architecture and runs natively in every stage of CI, and under qemu they cost the
# run minutes. Its arm64 build is still made (the release packs it) and talks to the arm64 agent.
#
# A failing test fails the script. The few tests that cannot run under qemu-user are listed
# below with the reason, left out by name, and named again in the output.
set -euo pipefail
cd "$(dirname "$0")/.."

step=${1:-all}
case "$step" in
  build | test | all) ;;
  *)
    echo "usage: bash scripts/aarch64.sh [build|test]" >&2
    exit 2
    ;;
esac

build="build-aarch64"
toolchain=cmake/toolchains/aarch64-linux-gnu.cmake
sysroot=/usr/aarch64-linux-gnu
emulator=/usr/bin/qemu-aarch64-static

# Unit tests qemu-user cannot run as on an Arm machine.
#  - ProcessRealProc.OwnProcessIsListedWithItsFacts, ScanRealProc.OwnProcessWithItsListeningSocket:
#    qemu-user answers a program's reads of its own /proc/self/stat (and /proc/<its pid>/stat)
#    with a line it makes up, whose name field is the program's path (argv[0]) instead of the
#    kernel's name for it, so the process's own name cannot come out right.
excluded_units=(
  ProcessRealProc.OwnProcessIsListedWithItsFacts
  ScanRealProc.OwnProcessWithItsListeningSocket
)
# End-to-end tests qemu-user cannot run as on an Arm machine.
#  - test_scan_finds_the_agent_and_its_link: the agent scans itself, and qemu-user answers its
#    reads of its own /proc/<pid>/stat and cmdline (name and command line come out wrong).
#  - test_static_agent: it runs the agent in a private root holding only the binary, /proc and
#    /etc, where qemu-user itself would be missing; name lookups without foreign modules are
#    the C library's code and are proved on the x86_64 agent.
#  - the TLS link's cases that wait on the agent's retry schedule (5 s between dials, a 15 s
#    handshake bound): that schedule is the same code on every architecture and the native run
#    proves it; under qemu these cases cost minutes. The TLS link itself (a good chain, a client
#    certificate, a long chain) still runs here.
excluded_e2e=(
  test_peer_rpc.ConnectedAgentTest.test_scan_finds_the_agent_and_its_link
  test_static_agent
  test_tls_link.TLSLinkTest.test_failed_handshakes_are_failed_dials
  test_tls_link.TLSLinkTest.test_an_encrypted_key_fails_the_dial_without_a_prompt
  test_tls_link.TLSLinkTest.test_a_subject_common_name_does_not_name_the_server
  test_tls_link.TLSLinkTest.test_bad_servers_fail_the_dial_and_the_sane_one_links_again
  test_tls_link.TLSLinkTest.test_stalled_handshake_is_given_up_after_15s
  test_tls_link.TLSLinkTest.test_tls_server_behind_a_plain_address_ends_the_link
  test_tls_link.TLSLinkTest.test_descriptors_do_not_leak_across_failed_handshakes
)

if [[ "$step" != test ]]; then
  # The cross toolchain, qemu, GoogleTest's sources (built below for the target) and OpenSSL for
  # the target (Debian multiarch: scripts/deps.sh enables the arm64 architecture for it) come from
  # Debian's archive; anything else the tests need is what scripts/deps.sh installs anyway.
  packages=(g++-aarch64-linux-gnu qemu-user-static googletest libssl-dev:arm64)
  deps_log=$(mktemp /tmp/hostagent-aarch64-deps.XXXXXX)
  if ! bash scripts/deps.sh "${packages[@]}" >"$deps_log" 2>&1; then
    missing=()
    for pkg in "${packages[@]}"; do dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg"); done
    echo "aarch64.sh: apt-get could not install ${missing[*]:-the packages it needs}" \
      "(log: $deps_log)" >&2
    exit 1
  fi
  rm -f "$deps_log"
  for tool in "$emulator" aarch64-linux-gnu-g++; do
    if ! command -v "$tool" >/dev/null; then
      echo "aarch64.sh: $tool is missing after install" >&2
      exit 1
    fi
  done

  werror=OFF
  [[ "${CI:-}" == "true" ]] && werror=ON
  jobs=$(nproc)

  # GoogleTest for the target, from the sources Debian ships in /usr/src/googletest, installed
  # under the build tree where the project's find_package(GTest) finds it.
  gtest=$PWD/$build/_deps/googletest
  if [[ ! -f $gtest/lib/cmake/GTest/GTestConfig.cmake ]]; then
    cmake -S /usr/src/googletest -B "$build/_deps/googletest-build" --toolchain "$PWD/$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
    cmake --build "$build/_deps/googletest-build" -j"$jobs"
    cmake --install "$build/_deps/googletest-build" >/dev/null
  fi

  # Debian's HTTP parser for the target, which the console's web server reads requests with.
  mapfile -t http_parser < <(bash scripts/http_parser_arm64.sh "$build/_deps/http-parser")
  ((${#http_parser[@]} == 2)) || exit 1

  # Every program is linked statically: the agent runs on an Arm host without this build's
  # libraries, and under qemu it needs no loader from the target's tree.
  cmake -S . -B "$build" --toolchain "$PWD/$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHOSTAGENT_WERROR="$werror" -DCMAKE_EXE_LINKER_FLAGS=-static -DCMAKE_PREFIX_PATH="$gtest" \
    "${http_parser[@]}" \
    >/dev/null
  cmake --build "$build" -j"$jobs" --target hostagent hostctl agent_tests
  # Both shipped programs: the release packs these.
  for program in hostagent hostctl; do
    if aarch64-linux-gnu-readelf -l "$build/bin/$program" | grep -q INTERP; then
      echo "aarch64.sh: $build/bin/$program is not statically linked" >&2
      exit 1
    fi
  done
fi
[[ "$step" == build ]] && exit 0
if [[ ! -x "$build/bin/hostagent" || ! -x "$build/bin/hostctl" ]]; then
  echo "aarch64.sh: nothing built in $build: run bash scripts/aarch64.sh build first" >&2
  exit 1
fi

status=0
for name in "${excluded_units[@]}" "${excluded_e2e[@]}"; do
  echo "not run under qemu-user (see scripts/aarch64.sh for why): $name"
done
# An exclusion that names no test any more is an error, not a silent no-op.
for name in "${excluded_units[@]}"; do
  if ! ctest --test-dir "$build" -N -R "^${name//./\\.}\$" | grep -q "Total Tests: 1"; then
    echo "aarch64.sh: the excluded unit test $name does not exist" >&2
    exit 1
  fi
done
exclude_re="^($(IFS='|'; echo "${excluded_units[*]//./\\.}"))\$"

echo "=== aarch64 unit tests under qemu-user ==="
ctest --test-dir "$build" -L 'unit|concurrent' -E "$exclude_re" --output-on-failure -j2 \
  --timeout 900 || status=1

echo "=== aarch64 console asks the aarch64 agent, both under qemu-user ==="
# A one-shot os-info: the console listens, the agent dials it, and the answer names the
# architecture the agent was built for.
python=python3
[[ -x /usr/bin/python3 ]] && python=/usr/bin/python3
port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
answer=$(mktemp /tmp/hostagent-aarch64-console.XXXXXX)
"$emulator" "$build/bin/hostctl" --listen "127.0.0.1:$port" --timeout 60s os-info >"$answer" 2>&1 &
console=$!
sleep 1
"$emulator" "$build/bin/hostagent" -server "127.0.0.1:$port" 2>/dev/null &
agent=$!
console_rc=0
wait "$console" || console_rc=$?
kill "$agent" 2>/dev/null || true
wait "$agent" 2>/dev/null || true
if ((console_rc == 0)) && grep -qx 'arch: arm64' "$answer"; then
  echo "ok: $(tr '\n' ' ' <"$answer")"
else
  echo "aarch64.sh: the console's os-info failed (exit $console_rc):" >&2
  cat "$answer" >&2
  status=1
fi
rm -f "$answer"

echo "=== aarch64 end-to-end suite under qemu-user ==="
e2e_args=()
for name in "${excluded_e2e[@]}"; do e2e_args+=(--exclude "$name"); done
PYTHONDONTWRITEBYTECODE=1 "$python" tests/e2e/run_e2e.py --agent "$build/bin/hostagent" \
  --emulator "$emulator -L $sysroot" "${e2e_args[@]}" || status=1
exit "$status"
