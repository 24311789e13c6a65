#!/usr/bin/python3
"""What the TLS link costs: one agent binary, two processes side by side in one run, one on a
plain address and one on a tls:// address, each served by its own end in this script.

  memory   VmRSS (anonymous + file-backed) of each agent connected and idle for a few seconds;
  pings    round trips per second, "ping" after "ping" for --ping-seconds per agent per round;
  scans    "process.scan" of every process (N socket-holding children beside the host's own,
           checked to carry their sockets) and of one PID, K per agent per round: wall time at
           this end and the agent's own CPU time (schedstat of its threads).

Rounds alternate which agent goes first, and both agents are held to one CPU in a round (the CPU
changing every second round); ratios TLS / plain are taken round by round, so load changes
between rounds cancel. The TLS end is Python's ssl module (OpenSSL underneath), with a
certificate for 127.0.0.1 from a CA made here with the openssl command, which the TLS agent
trusts through HOSTAGENT_TLS_CA; TLS 1.3 is what the two agree on.

Usage: tls_cost.py --agent build-bench/bin/hostagent --holder build-bench/bin/sockholder
                   [--children 1000] [--rounds 8] [--scans 5] [--ping-seconds 1]
                   [--idle-seconds 3] [--json FILE]
"""

import argparse
import json
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from framed_peer import Peer  # noqa: E402
from static_dynamic import (Agent, check, child_pids, mib, round_order, rules,  # noqa: E402
                            sizes, start_holders, timed_scans)
from static_dynamic import spread as shared_spread  # noqa: E402
from tls_certs import TestCertificates  # noqa: E402


class TLSAgent(Agent):
    """The agent dialling tls://127.0.0.1:PORT, verified against the test CA."""

    def __init__(self, label, path, certs):
        self.label = label
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certs.path("server.pem"), certs.path("server.key"))
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(120)
        port = listener.getsockname()[1]
        env = dict(os.environ, HOSTAGENT_TLS_CA=certs.path("ca.pem"))
        self.proc = subprocess.Popen([path, "-server", "tls://127.0.0.1:%d" % port], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        conn, _ = listener.accept()
        listener.close()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = ctx.wrap_socket(conn, server_side=True)
        self.version = conn.version()
        self.cipher = conn.cipher()[0]
        self.peer = Peer(conn)


def pings_per_second(agent, seconds):
    n = 0
    cpu0 = agent.cpu_ns()
    own0 = time.thread_time()
    end = time.perf_counter() + seconds
    t0 = time.perf_counter()
    while time.perf_counter() < end:
        msg, _ = agent.peer.call("ping")
        if msg.get("result") != "pong":
            raise RuntimeError("ping answered %r" % msg)
        n += 1
    wall = time.perf_counter() - t0
    own = (time.thread_time() - own0) / n * 1e6
    # per second; CPU µs per ping of the agent and of this end
    return n / wall, (agent.cpu_ns() - cpu0) / n / 1e3, own


def run_rounds(agents, params, children, args):
    res = {"ping": {}, "all": {}, "one-pid": {}}
    for kind in res:
        for a in agents:
            res[kind][a.label] = {"value": [], "cpu": [], "peer": []}
    cpus = sorted(os.sched_getaffinity(0))
    for r in range(args.rounds):
        order, cpu = round_order(agents, r, cpus)
        os.sched_setaffinity(0, {cpu})
        for agent in order:
            rate, cpu, peer = pings_per_second(agent, args.ping_seconds)
            res["ping"][agent.label]["value"].append(rate)
            res["ping"][agent.label]["cpu"].append(cpu)
            res["ping"][agent.label]["peer"].append(peer)
        for kind in ("all", "one-pid"):
            for agent in order:
                wall, cpu, got = timed_scans(
                    agent, args.scans,
                    lambda: agent.peer.call("process.scan", params[kind]))  # noqa: B023
                for msg, _ in got:
                    check(kind, msg, children)
                res[kind][agent.label]["value"].append(wall)
                res[kind][agent.label]["cpu"].append(cpu)
    os.sched_setaffinity(0, set(cpus))
    return res


def ratios(res, kind, field):
    tls, plain = res[kind]["tls"][field], res[kind]["plain"][field]
    return [t / p for t, p in zip(tls, plain)]


def spread(values, fmt):
    return shared_spread(values, fmt, "–")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--holder", required=True)
    ap.add_argument("--children", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--scans", type=int, default=5)
    ap.add_argument("--ping-seconds", type=float, default=1.0)
    ap.add_argument("--idle-seconds", type=float, default=3.0)
    ap.add_argument("--json")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="tls-cost-")
    certs = TestCertificates(tmp)
    holders = start_holders(args.holder, args.children)
    agents = []
    try:
        children = child_pids(holders.pid)
        plain = Agent("plain", args.agent)
        tls = TLSAgent("tls", args.agent, certs)
        agents = [plain, tls]
        plain.peer.call("ping")
        tls.peer.call("ping")
        time.sleep(args.idle_seconds)
        idle = {a.label: a.status() for a in agents}
        res = run_rounds(agents, rules(children), children, args)
        after = {a.label: a.status() for a in agents}
    finally:
        for a in agents:
            a.stop()
        holders.stdin.close()
        holders.wait()

    print("agent %s, %s, %s; %d children, load average %s" % (
        args.agent, tls.version, tls.cipher, args.children,
        open("/proc/loadavg").read().split()[0]))
    print("size: %s" % sizes(args.agent))
    for label in ("plain", "tls"):
        s = idle[label]
        print("idle %-5s VmRSS %s (anon %s + file %s), Pss %s; after the rounds VmRSS %s, VmHWM %s"
              % (label, mib(s["VmRSS"]), mib(s["RssAnon"]), mib(s["RssFile"]), mib(s["Pss"]),
                 mib(after[label]["VmRSS"]), mib(after[label]["VmHWM"])))
    units = {"ping": ("pings/s", "%.0f", "µs CPU/ping"), "all": ("ms", "%.1f", "ms CPU"),
             "one-pid": ("ms", "%.2f", "ms CPU")}
    for kind in ("ping", "all", "one-pid"):
        unit, fmt, cpu_unit = units[kind]
        print("%-7s plain %s %s, tls %s %s, ratio tls/plain %s; CPU plain %s, tls %s %s, ratio %s"
              % (kind, spread(res[kind]["plain"]["value"], fmt), unit,
                 spread(res[kind]["tls"]["value"], fmt), unit,
                 spread(ratios(res, kind, "value"), "%.3f"),
                 spread(res[kind]["plain"]["cpu"], "%.3f"), spread(res[kind]["tls"]["cpu"], "%.3f"),
                 cpu_unit, spread(ratios(res, kind, "cpu"), "%.3f")))
    print("ping    this end's CPU per ping: plain %s µs, tls %s µs" % (
        spread(res["ping"]["plain"]["peer"], "%.1f"), spread(res["ping"]["tls"]["peer"], "%.1f")))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"idle": idle, "after": after, "rounds": res}, f, indent=1)


if __name__ == "__main__":
    main()
