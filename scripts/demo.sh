#!/usr/bin/env bash
# One-command demonstration: builds the agent and the console (installing what is missing),
# starts a small web server, then lets the console start the agent pointed at itself and show a
# scan of three processes that hold sockets: the agent (its link to the console), the console
# (its listening socket and that link's other end) and the web server (listening). Then the
# host's OS facts. The build prints one line per step; its full log is kept in
# $BUILD_DIR/demo-build.log and shown (the last lines) only when a step fails.
#
# It exits 0 once the scan has shown all three processes and the OS facts have come, and
# otherwise 1 with the reason on standard error. Two settings serve its test:
#   DEMO_BIN_DIR=DIR   use the hostagent and hostctl already built in DIR; no build steps
#   DEMO_PORT=N        the console's port on 127.0.0.1 (default: a free one)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
mkdir -p "$build"
log="$(cd "$build" && pwd)/demo-build.log"
: >"$log"

# Runs a build step with its output in the log, on one line: "NAME ... ok (Ns)".
step() {
  local name=$1
  shift
  printf '%-34s' "$name ..."
  local start=$SECONDS
  echo "== $name: $*" >>"$log"
  if "$@" >>"$log" 2>&1; then
    echo " ok ($((SECONDS - start))s)"
  else
    echo " FAILED"
    echo
    tail -n 40 "$log"
    echo
    echo "demo: $name failed; the full log is $log" >&2
    exit 1
  fi
}

if [[ -n "${DEMO_BIN_DIR:-}" ]]; then
  bin=$DEMO_BIN_DIR
  for program in hostagent hostctl; do
    [[ -x "$bin/$program" ]] || {
      echo "demo: no $program in DEMO_BIN_DIR=$bin" >&2
      exit 1
    }
  done
else
  step "dependencies (apt-get)" bash scripts/deps.sh
  step "configure (cmake)" cmake --preset release -B "$build"
  step "build hostagent and hostctl" cmake --build "$build" -j"$(nproc)" --target hostagent hostctl
  bin=$build/bin
fi

tmp=$(mktemp -d)
web=""
# Stops the web server and keeps the script's own exit status: the status of `wait` on the
# server it killed (143) must not become the demo's.
cleanup() {
  local status=$?
  if [[ -n "$web" ]]; then
    kill "$web" 2>/dev/null || true
    wait "$web" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

# A listener to look at: a web server on a free loopback port, serving an empty directory.
python3 -u -m http.server --bind 127.0.0.1 --directory "$tmp" 0 >"$tmp/web.out" 2>&1 &
web=$!
for _ in $(seq 100); do
  grep -q '^Serving HTTP' "$tmp/web.out" 2>/dev/null && break
  sleep 0.05
done
grep -q '^Serving HTTP' "$tmp/web.out" || {
  cat "$tmp/web.out" >&2
  echo "demo: the web server did not start" >&2
  exit 1
}

# The console's port: a free one, whose number also picks out this demo's agent and console from
# any others on the host, as both carry it on their command lines.
if [[ -n "${DEMO_PORT:-}" ]]; then
  port=$DEMO_PORT
else
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi
# A port taken by another program is said plainly, before anything is started on it.
if ! python3 -c 'import socket, sys; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1])))' \
  "$port" 2>/dev/null; then
  echo "demo: port $port on 127.0.0.1 is taken by another program; free it, or run with" \
    "DEMO_PORT set to a free port (unset: the demo picks one)" >&2
  exit 1
fi
console=(
  "$bin/hostctl" --spawn-agent "$bin/hostagent" --listen "127.0.0.1:$port" --timeout 10s
)

# The console's progress lines and the agent's own log go to a file, shown if the run fails.
# Standard output goes to the terminal and to a file that the checks below read.
run() {
  if ! "${console[@]}" "$@" 2>"$tmp/console.err" | tee "$tmp/out"; then
    cat "$tmp/console.err" >&2
    echo "demo: hostctl $1 failed (above: what it said)" >&2
    exit 1
  fi
}

echo
echo "== hostctl scan: the agent, the console and a web server (pid $web), with their sockets"
run scan --name hostagent --arg "127.0.0.1:$port" --name hostctl --arg "127.0.0.1:$port" --pid "$web"
# Each of the three, with a listening socket for the console and the web server.
for shown in "^ *$web +python3 " " hostagent " " hostctl " "LISTEN"; do
  grep -Eq -- "$shown" "$tmp/out" || {
    echo "demo: the scan does not show what it should (no line matches '$shown')" >&2
    exit 1
  }
done
echo
echo "== hostctl os-info"
run os-info
grep -q '^hostname: ' "$tmp/out" || {
  echo "demo: os-info does not show the host name" >&2
  exit 1
}
