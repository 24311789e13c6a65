#!/bin/bash
# N simulated agents, all dialling from 127.0.0.1 as agents behind one gateway do, against a
# fresh serve with its default limits: how long until all are held, and how many links the
# serve turned away on the way.
#   bench/one_address.sh HOSTCTL AGENT_SIM [AGENTS=10000] [SECONDS=40] [RAMP=0]
set -euo pipefail
HC=${1:?hostctl binary}
SIM=${2:?agent_sim binary}
AGENTS=${3:-10000}
DUR=${4:-40}
RAMP=${5:-0}
ulimit -n "$(ulimit -Hn)"
DIR=$(mktemp -d /tmp/one_address.XXXXXX)
trap 'rm -rf "$DIR"' EXIT
PORT=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
"$HC" serve --listen 127.0.0.1:"$PORT" --control "$DIR/ctl.sock" --stale-after 1h >"$DIR/hub.log" 2>&1 &
HUB=$!
until grep -q "serving agents" "$DIR/hub.log"; do sleep 0.05; done
T0=$(date +%s.%N)
"$SIM" --server 127.0.0.1:"$PORT" --agents "$AGENTS" --ramp "$RAMP/s" --duration "${DUR}s" \
  2>"$DIR/sim.log" &
SIMPID=$!
ALL=""
while kill -0 "$SIMPID" 2>/dev/null; do
  HELD=$(grep -o '[0-9]* held)' "$DIR/hub.log" | tail -1 | cut -d' ' -f1 || true)
  if [ -z "$ALL" ] && [ "${HELD:-0}" -ge "$AGENTS" ]; then
    ALL=$(python3 -c "print(round($(date +%s.%N) - $T0, 1))")
  fi
  sleep 0.1
done
wait "$SIMPID" || true
kill "$HUB"
wait "$HUB" || true
echo "agents=$AGENTS ramp=$RAMP/s all_held_after_s=${ALL:-never}" \
  "refusal_lines=$(grep -c 'not agents yet\|wait their turn, half' "$DIR/hub.log" || true)"
grep "agent_sim: exit" "$DIR/sim.log" | grep -o "up=[0-9]* connects=[0-9]* disconnects=[0-9]*"
