#!/usr/bin/python3
"""socket.list against `ss -tanp` side by side on the same host.

  phase "conns"     one process holding C loopback TCP connections (connholder; its peer holds
                    the C accepted ends);
  phase "holders"   N socket-holding children (sockholder: a TCP listener, a UDP socket and an
                    abstract Unix-domain socket each).

In each phase, K timed calls of socket.list with no filter, K with {"protos":["tcp","tcp6"]} (the
sockets `ss -tanp` prints; request written -> answer read, the agent's CPU time from its threads'
schedstat) and K runs of `ss -tanp` (wall and CPU of the command), in turn, all on one CPU. Medians are printed; the answer's size is checked to hold
at least the phase's sockets.

Usage: socket_list_cost.py --agent build-bench/bin/hostagent --holder build-bench/bin/sockholder
                           --connholder build-bench/bin/connholder
                           [--conns 18000] [--children 1000] [--calls 7] [--json FILE]
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import time

from sockdiag_cost import call_timed, start_connections
from static_dynamic import Agent, start_holders


def ss_once():
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    out = subprocess.run(["taskset", "-c", "0", "ss", "-tanp"], stdout=subprocess.PIPE,
                         check=True).stdout
    wall = (time.perf_counter() - t0) * 1e3
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1e3
    return wall, cpu, out.count(b"\n")


TCP_ONLY = {"protos": ["tcp", "tcp6"]}


def phase(agent, calls, at_least):
    agent.pin(0)
    size = call_timed(agent.peer, "socket.list", {})  # untimed, warms the caches
    rows = {k: {"wall_ms": [], "cpu_ms": []} for k in ("socket.list", "socket.list tcp",
                                                        "ss -tanp")}
    for _ in range(calls):
        for name, params in (("socket.list", {}), ("socket.list tcp", TCP_ONLY)):
            c0 = agent.cpu_ns()
            t0 = time.perf_counter()
            got = call_timed(agent.peer, "socket.list", params)
            rows[name]["wall_ms"].append((time.perf_counter() - t0) * 1e3)
            rows[name]["cpu_ms"].append((agent.cpu_ns() - c0) / 1e6)
            if not params:
                size = got
        wall, cpu, lines = ss_once()
        rows["ss -tanp"]["wall_ms"].append(wall)
        rows["ss -tanp"]["cpu_ms"].append(cpu)
    if size < at_least * 100:
        raise RuntimeError("answer of %d bytes is too small for %d sockets" % (size, at_least))
    out = {k: {m: statistics.median(v) for m, v in r.items()} for k, r in rows.items()}
    out["answer_bytes"] = size
    out["ss_lines"] = lines
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--holder", required=True)
    ap.add_argument("--connholder", required=True)
    ap.add_argument("--conns", type=int, default=18000)
    ap.add_argument("--children", type=int, default=1000)
    ap.add_argument("--calls", type=int, default=7)
    ap.add_argument("--json")
    args = ap.parse_args()
    report = {"cpus": os.cpu_count(), "loadavg": os.getloadavg()}
    agent = Agent("socket.list", args.agent)
    try:
        conns, _ = start_connections(args.connholder, args.conns)
        try:
            report["conns"] = phase(agent, args.calls, args.conns)
        finally:
            conns.kill()
            conns.wait()
        holders = start_holders(args.holder, args.children)
        try:
            report["holders"] = phase(agent, args.calls, 3 * args.children)
        finally:
            holders.kill()
            holders.wait()
    finally:
        agent.stop()
    for name in ("conns", "holders"):
        r = report[name]
        print("%-8s socket.list %7.1f ms wall %7.1f ms cpu | tcp only %7.1f ms wall %7.1f ms cpu"
              " | ss -tanp %7.1f ms wall %7.1f ms cpu | answer %d B, ss %d lines"
              % (name, r["socket.list"]["wall_ms"], r["socket.list"]["cpu_ms"],
                 r["socket.list tcp"]["wall_ms"], r["socket.list tcp"]["cpu_ms"],
                 r["ss -tanp"]["wall_ms"], r["ss -tanp"]["cpu_ms"], r["answer_bytes"],
                 r["ss_lines"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
