#!/usr/bin/python3
"""Sockets over sock_diag against sockets from the text tables: two agent binaries side by side
in one run, `--old` (built from a tree that reads every namespace's five text tables) and `--new`
(this tree, which reads them over sock_diag), each served by its own end in this script.

  phase 1  N socket-holding children (sockholder: a TCP listener, a UDP socket and an abstract
           Unix-domain socket each) beside the host's own processes;
  phase 2  the same, and two more processes joined by C TCP connections over loopback
           (connholder: the holder has C client ends, its peer the C accepted ones).

In each phase: memory (VmRSS, VmHWM) of each agent connected and idle, then an untimed scan of
each kind by both agents, whose socket lists must be equal (the wire must not show which source
served); then rounds. Kinds: "one-pid" (a holder child), "all" (every process, phase 1 only) and
"conn-holder" (the holder of the C connections, phase 2), plus `ss -tanp` timed as a user runs
it (phase 2). A round runs K scans of a kind on one agent, then on the other (which goes first
alternates), both held to one CPU (the next CPU every second round), and `ss -tanp` K times on
the same CPU. Per scan: wall time at this end (request written -> answer read) and the agent's
CPU time (its threads' schedstat); for ss the wall and CPU time of the command. Ratios are taken
round by round. Memory again after the rounds (VmHWM: the peak of the whole run).

Usage: sockdiag_cost.py --old OLD/bin/hostagent --new build-bench/bin/hostagent
                        --holder build-bench/bin/sockholder --connholder build-bench/bin/connholder
                        [--children 1000] [--conns 18000] [--rounds 8] [--scans 5]
                        [--idle-seconds 3] [--json FILE]
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import time

from static_dynamic import (Agent, child_pids, loadavg, mib, print_pair, spread, start_holders,
                            timed_rounds)


def start_connections(path, n):
    proc = subprocess.Popen([path, str(n)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    words = proc.stdout.readline().split()
    if len(words) != 4 or words[:2] != ["ready", str(n)]:
        proc.kill()
        raise RuntimeError("connholder did not start: %r" % words)
    return proc, int(words[2])


def connections_of(answer, pid):
    procs = (answer.get("result") or {}).get("processes") or []
    for p in procs:
        if p["pid"] == pid:
            return p.get("connections") or []
    raise RuntimeError("pid %d not in the answer: %r" % (pid, answer.get("error")))


def call_timed(peer, method, params):
    """A request and the size of its answer, found by its id without decoding the answer (an
    answer of 18 000 sockets takes Python longer to decode than the agent to make)."""
    want = peer.send(method, params)
    mark = b'"id":%d,' % want
    while True:
        body = peer.read_message()
        if mark in body[:64]:
            return len(body)


def time_ss(scans):
    """Median wall ms and mean CPU ms of `ss -tanp`, output thrown away."""
    walls, cpus = [], []
    for _ in range(scans):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        subprocess.run(["ss", "-tanp"], stdout=subprocess.DEVNULL, check=True)
        walls.append((time.perf_counter() - t0) * 1e3)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpus.append((after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1e3)
    return statistics.median(walls), statistics.mean(cpus)


def rounds(agents, params, args, with_ss):
    ss = {"wall": [], "cpu": []}
    me = os.sched_getaffinity(0)

    def time_ss_on(cpu):
        os.sched_setaffinity(0, {cpu})
        wall, used = time_ss(args.scans)
        os.sched_setaffinity(0, me)
        ss["wall"].append(wall)
        ss["cpu"].append(used)

    res, sizes = timed_rounds(
        agents, params, args,
        lambda peer, p: call_timed(peer, "process.scan", p), time_ss_on if with_ss else None)
    if with_ss:
        res["ss -tanp"] = {"ss": ss}
    return res, sizes


def run_phase(args, children, conns_pid):
    params = {"one-pid": {"rule": {"pids": [children[len(children) // 2]]}}}
    if conns_pid is None:
        params["all"] = {"rule": {"cmd_line_rules": [{"process_name": ""}]}}
    else:
        params["conn-holder"] = {"rule": {"pids": [conns_pid]}}
    report = {"host_processes": sum(1 for e in os.listdir("/proc") if e.isdigit())}
    agents = [Agent("old", args.old), Agent("new", args.new)]
    try:
        for agent in agents:
            agent.peer.call("ping")
        time.sleep(args.idle_seconds)
        report["idle"] = {a.label: a.status() for a in agents}
        # The two sources must agree on every socket list, in order.
        for kind, p in params.items():
            answers = [agent.peer.call("process.scan", p)[0] for agent in agents]
            pids = [children[len(children) // 2]] if kind == "one-pid" else (
                [conns_pid] if kind == "conn-holder" else children)
            for pid in pids:
                lists = [connections_of(a, pid) for a in answers]
                if lists[0] != lists[1]:
                    raise RuntimeError("%s: the agents disagree on the sockets of %d" % (kind, pid))
                want = args.conns if kind == "conn-holder" else 3
                if len(lists[1]) < want:
                    raise RuntimeError("%s: %d lists %d sockets" % (kind, pid, len(lists[1])))
        report["load"] = [loadavg()]
        report["scans"], report["answer_bytes"] = rounds(agents, params, args,
                                                         conns_pid is not None)
        report["load"].append(loadavg())
        report["after"] = {a.label: a.status() for a in agents}
    finally:
        for agent in agents:
            agent.stop()
    return report


def print_phase(title, args, report):
    print("\n== %s, %d processes on the host" % (title, report["host_processes"]))
    for label in ("old", "new"):
        idle, after = report["idle"][label], report["after"][label]
        print("  %-4s idle VmRSS %s (anon %s), VmHWM %s; after VmRSS %s, VmHWM %s"
              % (label, mib(idle["VmRSS"]), mib(idle["RssAnon"]), mib(idle["VmHWM"]),
                 mib(after["VmRSS"]), mib(after["VmHWM"])))
    print("  rounds %d x %d scans, load %s -> %s; medians over rounds (min-max), ratios round "
          "by round" % (args.rounds, args.scans, report["load"][0], report["load"][1]))
    report["ratios"] = {}
    scans = report["scans"]
    for kind, by in scans.items():
        if kind == "ss -tanp":
            continue
        print_pair(report, kind, 12, by, ("old", "new"), ("new", "old"), "new/old")
    if "ss -tanp" in scans:
        ss = scans["ss -tanp"]["ss"]
        new = scans["conn-holder"]["new"]
        wall_r = [n / s for n, s in zip(new["wall"], ss["wall"])]
        cpu_r = [n / s for n, s in zip(new["cpu"], ss["cpu"])]
        report["ratios"]["conn-holder/ss"] = {"wall": wall_r, "cpu": cpu_r}
        print("  ss -tanp")
        print("    wall ms  %s; conn-holder new/ss %s"
              % (spread(ss["wall"], "%.3f"), spread(wall_r, "%.3f")))
        print("    cpu ms   %s; conn-holder new/ss %s"
              % (spread(ss["cpu"], "%.3f"), spread(cpu_r, "%.3f")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--old", required=True)
    parser.add_argument("--new", required=True)
    parser.add_argument("--holder", required=True)
    parser.add_argument("--connholder", required=True)
    parser.add_argument("--children", type=int, default=1000)
    parser.add_argument("--conns", type=int, default=18000)
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--scans", type=int, default=5)
    parser.add_argument("--idle-seconds", type=float, default=3.0)
    parser.add_argument("--json")
    args = parser.parse_args()

    report = {"load": loadavg()}
    holders = start_holders(args.holder, args.children)
    try:
        children = child_pids(holders.pid)
        report["holders"] = run_phase(args, children, None)
        print_phase("%d holders" % args.children, args, report["holders"])
        conns, conns_pid = start_connections(args.connholder, args.conns)
        try:
            report["connections"] = run_phase(args, children, conns_pid)
            print_phase("%d holders and %d connections" % (args.children, args.conns), args,
                        report["connections"])
        finally:
            conns.stdin.close()
            conns.wait()
    finally:
        holders.stdin.close()
        holders.wait()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
