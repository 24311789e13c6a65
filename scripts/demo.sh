#!/usr/bin/env bash
# One-command demonstration: builds the agent and the console (installing what is missing),
# starts a small web server, then lets the console start the agent pointed at itself and show a
# scan of three processes that hold sockets: the agent (its link to the console), the console
# (its listening socket and that link's other end) and the web server (listening). Then the
# host's OS facts. The build prints one line per step; its full log is kept in
# $BUILD_DIR/demo-build.log and shown (the last lines) only when a step fails.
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

step "dependencies (apt-get)" bash scripts/deps.sh
step "configure (cmake)" cmake --preset release -B "$build"
step "build hostagent and hostctl" cmake --build "$build" -j"$(nproc)" --target hostagent hostctl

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

# A free port for the console: its number also picks out this demo's agent and console from
# any others on the host, as both carry it on their command lines.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
console=(
  "$build/bin/hostctl" --spawn-agent "$build/bin/hostagent" --listen "127.0.0.1:$port"
  --timeout 10s
)

# The console's progress lines and the agent's own log go to a file, shown if the run fails.
run() {
  if ! "${console[@]}" "$@" 2>"$tmp/console.err"; then
    cat "$tmp/console.err" >&2
    exit 1
  fi
}

echo
echo "== hostctl scan: the agent, the console and a web server (pid $web), with their sockets"
run scan --name hostagent --arg "127.0.0.1:$port" --name hostctl --arg "127.0.0.1:$port" --pid "$web"
echo
echo "== hostctl os-info"
run os-info
