#!/usr/bin/python3
"""The statically linked agent beside the dynamically linked one, in one run on this machine.

Both binaries must come from the same sources and compiler flags (the bench and bench-dynamic
presets); they differ only in how the C library, and with it the allocator, is linked. Measures:

  sizes    each file as built and after `strip`;
  memory   VmRSS, Pss and VmHWM of each agent connected and idle for a few seconds, and again
           after the timed scans (VmHWM: the peak);
  scans    "process.scan" answered over loopback, for every process of the host (with their
           sockets) and for one PID, N socket-holding children (sockholder) running beside the
           host's own processes. Rounds alternate which agent goes first; in a round each agent
           answers K scans of one kind, then the other agent K of the same kind. Per scan:
           wall time at this end (request written -> answer read), and the agent's CPU time
           (the sum of its threads' run time in /proc/PID/task/*/schedstat). In a round both
           agents are held to one CPU, the next CPU every second round. The ratio
           static / dynamic is taken round by round, so load changes between rounds cancel;
  callgrind  (with --callgrind-scans K > 0) both agents under `valgrind --tool=callgrind`;
           after a warm-up, K times: both counters zeroed, one scan by each agent, both dumped.
           The user-space instructions of a scan are the part that linking changes, and a count
           that machine load does not change. The kernel's share of a scan is not in it.

Usage: static_dynamic.py --static build-bench/bin/hostagent
                         --dynamic build-bench-dynamic/bin/hostagent
                         --holder build-bench/bin/sockholder
                         [--scales 100,1000] [--rounds 8] [--scans 5] [--idle-seconds 3]
                         [--callgrind-scans 5] [--json FILE]
"""

import argparse
import glob
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time

from framed_peer import Peer

HOLDER_NAME = "sockholder"
KINDS = ("all", "one-pid")


class Agent:
    def __init__(self, label, path, wrapper=()):
        self.label = label
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(120)
        port = listener.getsockname()[1]
        self.proc = subprocess.Popen(
            list(wrapper) + [path, "-server", "127.0.0.1:%d" % port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        conn, _ = listener.accept()
        listener.close()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.peer = Peer(conn)

    def status(self):
        out = {}
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads"):
                    out[key] = int(value.split()[0])  # kB, or a count
        # The proportional share: a page shared with other processes (the shared C library's)
        # counts divided by their number.
        with open("/proc/%d/smaps_rollup" % self.proc.pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key == "Pss":
                    out[key] = int(value.split()[0])
        return out

    def cpu_ns(self):
        total = 0
        for path in glob.glob("/proc/%d/task/*/schedstat" % self.proc.pid):
            try:
                with open(path) as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass  # a thread that ended between the listing and the read
        return total

    def pin(self, cpu):
        for tid in os.listdir("/proc/%d/task" % self.proc.pid):
            try:
                os.sched_setaffinity(int(tid), {cpu})
            except ProcessLookupError:
                pass  # a thread that ended

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def sizes(path):
    with tempfile.TemporaryDirectory() as tmp:
        stripped = os.path.join(tmp, "stripped")
        subprocess.run(["strip", "-o", stripped, path], check=True)
        return {"built": os.path.getsize(path), "stripped": os.path.getsize(stripped)}


def start_holders(path, n):
    proc = subprocess.Popen([path, str(n)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    line = proc.stdout.readline().strip()
    if line != "ready %d" % n:
        proc.kill()
        raise RuntimeError("sockholder did not start: %r" % line)
    return proc


def child_pids(parent):
    with open("/proc/%d/task/%d/children" % (parent, parent)) as f:
        return [int(p) for p in f.read().split()]


def rules(children):
    return {
        "all": {"rule": {"cmd_line_rules": [{"process_name": ""}]}},
        "one-pid": {"rule": {"pids": [children[len(children) // 2]]}},
    }


def check(kind, answer, children):
    procs = (answer.get("result") or {}).get("processes")
    if procs is None:
        raise RuntimeError("%s scan failed: %r" % (kind, answer.get("error")))
    by_pid = {p["pid"]: p for p in procs}
    want = children if kind == "all" else [children[len(children) // 2]]
    if kind == "one-pid" and len(procs) != 1:
        raise RuntimeError("one-pid scan listed %d processes" % len(procs))
    for pid in want:
        if len((by_pid.get(pid) or {}).get("connections") or []) != 3:
            raise RuntimeError("%s scan: child %d missing or without its 3 sockets" % (kind, pid))


def mib(kib):
    return "%.2f MiB" % (kib / 1024)


def spread(values, fmt, dash="-"):
    """The median of `values` and their range, each in `fmt`."""
    return "%s (%s%s%s)" % (fmt % statistics.median(values), fmt % min(values), dash,
                            fmt % max(values))


def print_pair(report, kind, width, by, shown, over, ratio):
    """Prints one kind's wall and CPU ms of two agents (`by` a label's figures; `shown` the two
    labels in their order) and the ratio of over[0]'s to over[1]'s, named `ratio`, taken round by
    round; keeps the ratios in report["ratios"][kind]."""
    top, bottom = by[over[0]], by[over[1]]
    ratios = {field: [a / b for a, b in zip(top[field], bottom[field])]
              for field in ("wall", "cpu")}
    report["ratios"][kind] = ratios
    print("  %-*s (answer %d bytes)" % (width, kind, report["answer_bytes"][kind]))
    for field, name in (("wall", "wall ms"), ("cpu", "cpu ms ")):
        print("    %s  %s %s  %s %s  %s %s"
              % (name, shown[0], spread(by[shown[0]][field], "%.3f"), shown[1],
                 spread(by[shown[1]][field], "%.3f"), ratio, spread(ratios[field], "%.3f")))


def round_order(agents, r, cpus):
    """Round r's order of the agents and its CPU, once every agent is pinned to that CPU: the
    order turns every round and the CPU changes every second round (on a virtual machine the
    CPUs need not run at the same speed)."""
    cpu = cpus[(r // 2) % len(cpus)]
    for agent in agents:
        agent.pin(cpu)
    return (agents if r % 2 == 0 else agents[::-1]), cpu


def timed_scans(agent, scans, scan):
    """Calls scan() `scans` times: the median wall ms of a call, the agent's mean CPU ms a
    call, and what the calls returned."""
    walls, got = [], []
    cpu0 = agent.cpu_ns()
    for _ in range(scans):
        t0 = time.perf_counter()
        value = scan()
        walls.append(time.perf_counter() - t0)
        got.append(value)
    return statistics.median(walls) * 1e3, (agent.cpu_ns() - cpu0) / scans / 1e6, got


def timed_rounds(agents, params, args, scan=None, after_round=None):
    """Per kind (the keys of `params`, a scan's parameters) and agent, per round: median wall ms
    of K scans and mean CPU ms per scan; and the largest answer of each kind, in bytes.
    scan(peer, params) makes a scan and gives its answer's size (by default the answer read
    whole); after_round(cpu), when given, ends each round, on the round's CPU."""
    scan = scan or (lambda peer, p: peer.call("process.scan", p)[1])
    res = {k: {a.label: {"wall": [], "cpu": []} for a in agents} for k in params}
    bytes_seen = {k: 0 for k in params}
    cpus = sorted(os.sched_getaffinity(0))
    for r in range(args.rounds):
        # Both agents on one CPU for the round.
        order, cpu = round_order(agents, r, cpus)
        for kind in params:
            for agent in order:
                wall, used, got = timed_scans(
                    agent, args.scans, lambda: scan(agent.peer, params[kind]))  # noqa: B023
                bytes_seen[kind] = max([bytes_seen[kind]] + got)
                res[kind][agent.label]["wall"].append(wall)
                res[kind][agent.label]["cpu"].append(used)
        if after_round is not None:
            after_round(cpu)
    return res, bytes_seen


def callgrind_totals(out_prefix, pid):
    """Instructions of the newest dump of one agent."""
    dumps = sorted(glob.glob("%s.%d.*" % (out_prefix, pid)),
                   key=lambda p: int(p.rsplit(".", 1)[1]))
    with open(dumps[-1]) as f:
        for line in f:
            if line.startswith(("totals:", "summary:")):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + dumps[-1])


def callgrind_control(command, agent):
    subprocess.run(["callgrind_control", command, str(agent.proc.pid)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def callgrind_run(args, params, children):
    tmp = tempfile.mkdtemp(prefix="cg-")
    prefix = os.path.join(tmp, "cg")
    wrapper = ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s.%%p" % prefix]
    agents = [Agent("static", args.static, wrapper), Agent("dynamic", args.dynamic, wrapper)]
    out = {}
    try:
        for agent in agents:
            for kind in KINDS:
                answer, _ = agent.peer.call("process.scan", params[kind])
                check(kind, answer, children)
        for kind in KINDS:
            out[kind] = {a.label: [] for a in agents}
            for i in range(args.callgrind_scans):
                # One scan each between a zeroing and a dump, back to back, so that both count
                # nearly the same host; which agent goes first alternates.
                order = agents if i % 2 == 0 else agents[::-1]
                for agent in order:
                    callgrind_control("-z", agent)
                for agent in order:
                    agent.peer.call("process.scan", params[kind])
                for agent in order:
                    callgrind_control("-d", agent)
                    out[kind][agent.label].append(callgrind_totals(prefix, agent.proc.pid))
    finally:
        for agent in agents:
            agent.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return out


def run_scale(args, n):
    """Memory, timed rounds and instruction counts with N socket-holding children running."""
    report = {"children": n}
    holders = start_holders(args.holder, n)
    agents = []
    try:
        children = child_pids(holders.pid)
        params = rules(children)
        agents = [Agent("static", args.static), Agent("dynamic", args.dynamic)]
        for agent in agents:
            agent.peer.call("ping")
        time.sleep(args.idle_seconds)
        report["idle"] = {a.label: a.status() for a in agents}
        for agent in agents:  # an untimed scan of each kind checks the answers
            for kind in KINDS:
                answer, _ = agent.peer.call("process.scan", params[kind])
                check(kind, answer, children)
        report["host_processes"] = sum(1 for e in os.listdir("/proc") if e.isdigit())
        report["load"] = [loadavg()]
        report["scans"], report["answer_bytes"] = timed_rounds(agents, params, args)
        report["load"].append(loadavg())
        report["after"] = {a.label: a.status() for a in agents}
        for agent in agents:
            agent.stop()
        agents = []
        if args.callgrind_scans > 0 and shutil.which("valgrind"):
            report["callgrind"] = callgrind_run(args, params, children)
    finally:
        for agent in agents:
            agent.stop()
        holders.stdin.close()
        holders.wait()
    return report


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def print_scale(args, report):
    print("\n== %d children, %d processes on the host"
          % (report["children"], report["host_processes"]))
    print("memory, idle %.0f s after connecting, and after the timed scans:" % args.idle_seconds)
    for label in ("static", "dynamic"):
        idle, after = report["idle"][label], report["after"][label]
        print("  %-8s idle VmRSS %s (anon %s, file %s), Pss %s, VmHWM %s; after VmRSS %s, "
              "Pss %s, VmHWM %s"
              % (label, mib(idle["VmRSS"]), mib(idle["RssAnon"]), mib(idle["RssFile"]),
                 mib(idle["Pss"]), mib(idle["VmHWM"]), mib(after["VmRSS"]), mib(after["Pss"]),
                 mib(after["VmHWM"])))
    print("scans: %d rounds x %d scans per agent and kind, load %s -> %s"
          % (args.rounds, args.scans, report["load"][0], report["load"][1]))
    print("medians over rounds (min-max); the ratio static/dynamic taken round by round")
    report["ratios"] = {}
    for kind in KINDS:
        print_pair(report, kind, 8, report["scans"][kind], ("static", "dynamic"),
                   ("static", "dynamic"), "ratio")
    if "callgrind" in report:
        print("callgrind, user-space instructions per scan, medians of %d (min-max); the ratio "
              "taken scan by scan:" % args.callgrind_scans)
        for kind in KINDS:
            st, dy = report["callgrind"][kind]["static"], report["callgrind"][kind]["dynamic"]
            print("  %-8s static %s  dynamic %s  ratio %s"
                  % (kind, spread([x / 1e6 for x in st], "%.2fM"),
                     spread([x / 1e6 for x in dy], "%.2fM"),
                     spread([a / b for a, b in zip(st, dy)], "%.4f")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--static", required=True)
    parser.add_argument("--dynamic", required=True)
    parser.add_argument("--holder", required=True)
    parser.add_argument("--scales", default="100", help="children per scale, comma-separated")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--scans", type=int, default=5, help="scans of one kind per agent a round")
    parser.add_argument("--idle-seconds", type=float, default=3.0)
    parser.add_argument("--callgrind-scans", type=int, default=5)
    parser.add_argument("--json")
    args = parser.parse_args()

    report = {"sizes": {"static": sizes(args.static), "dynamic": sizes(args.dynamic)},
              "scales": []}
    print("== binary sizes (bytes)")
    for label, size in report["sizes"].items():
        print("  %-8s built %9d  stripped %9d" % (label, size["built"], size["stripped"]))
    for n in [int(x) for x in args.scales.split(",")]:
        scale = run_scale(args, n)
        print_scale(args, scale)
        report["scales"].append(scale)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
