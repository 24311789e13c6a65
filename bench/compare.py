#!/usr/bin/python3
"""Side-by-side comparison of a process scan by the agent with what users would run instead.

For each scale N (children holding a TCP listener, a UDP socket and a Unix-domain socket, started
by sockholder), in one run on this machine, measures as medians over several rounds:

  agent        the agent answering one "process.scan" that selects the sockholder processes,
               timed at this end of a loopback connection (request written -> response read);
  psutil       a python3-psutil script gathering the same fields (name, cmdline, cpu share over
               the life of the process, memory_percent, status, create_time, connections) for
               the same processes, with Process.connections() per process;
  psutil-net   the same with one psutil.net_connections() for the host instead;
  ps+ss        `ps -e -o ...` followed by `ss -tuapnx`, both run as commands.

Rounds interleave the four so that a change of machine load hits them alike. Also reported: the
agent's resident memory when idle and its peak after the scans (VmRSS/VmHWM of
/proc/PID/status), CPU time per scan, and ping round trips per second on one connection.

Usage: compare.py --agent build-bench/bin/hostagent --holder build-bench/bin/sockholder
                  [--scales 100,300,1000] [--rounds 5] [--ping-seconds 3] [--json FILE]
"""

import argparse
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import time

import psutil

from framed_peer import Peer
from static_dynamic import start_holders

HOLDER_NAME = "sockholder"
PS_COMMAND = ["ps", "-e", "-o", "pid=,pcpu=,pmem=,stat=,lstart=,comm=,args="]
SS_COMMAND = ["ss", "-tuapnx"]


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])  # kB
    return out


def proc_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick  # utime + stime


# --- the three peers ---------------------------------------------------------------------------


def psutil_scan(fragment, per_process_connections):
    by_pid = None
    if not per_process_connections:
        by_pid = {}
        for c in psutil.net_connections(kind="all"):
            by_pid.setdefault(c.pid, []).append(c)
    found = []
    for p in psutil.process_iter(["name"]):
        name = p.info["name"] or ""
        if fragment not in name.lower():
            continue
        try:
            with p.oneshot():
                created = p.create_time()
                times = p.cpu_times()
                elapsed = time.time() - created
                cpu = (times.user + times.system) * 100 / elapsed if elapsed > 0 else 0.0
                if per_process_connections:
                    conns = p.connections(kind="all")
                else:
                    conns = by_pid.get(p.pid, [])
                found.append(
                    {
                        "pid": p.pid,
                        "name": name,
                        "cmdline": " ".join(p.cmdline()),
                        "cpu_percent": cpu,
                        "memory_percent": p.memory_percent(),
                        "status": p.status(),
                        "create_time": created,
                        "connections": conns,
                    }
                )
        except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
            continue
    return found


def ps_ss_scan(fragment):
    ps = subprocess.run(PS_COMMAND, capture_output=True, text=True, check=True).stdout
    ss = subprocess.run(SS_COMMAND, capture_output=True, text=True, check=True).stdout
    procs = [line for line in ps.splitlines() if fragment in line]
    socks = [line for line in ss.splitlines() if '"%s"' % fragment in line]
    return procs, socks


def timed(fn):
    """Wall seconds and CPU seconds of this process and its reaped children."""
    self0 = time.process_time()
    kids0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    result = fn()
    wall = time.perf_counter() - t0
    kids1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = time.process_time() - self0
    cpu += (kids1.ru_utime - kids0.ru_utime) + (kids1.ru_stime - kids0.ru_stime)
    return wall, cpu, result


# --- one scale ---------------------------------------------------------------------------------


def start_agent(path):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    port = listener.getsockname()[1]
    agent = subprocess.Popen([path, "-server", "127.0.0.1:%d" % port], stderr=subprocess.DEVNULL)
    conn, _ = listener.accept()
    listener.close()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return agent, Peer(conn)


def check_agent_result(msg, n):
    procs = (msg.get("result") or {}).get("processes") or []
    if len(procs) != n + 1:
        raise RuntimeError("agent selected %d processes, expected %d" % (len(procs), n + 1))
    with_three = sum(1 for p in procs if len(p.get("connections") or []) == 3)
    if with_three != n:
        raise RuntimeError("agent found three sockets on %d of %d children" % (with_three, n))


def run_scale(args, n):
    holders = start_holders(args.holder, n)
    agent, peer = start_agent(args.agent)
    try:
        time.sleep(1.0)
        idle = proc_status(agent.pid)
        params = {"rule": {"cmd_line_rules": [{"process_name": HOLDER_NAME}]}}

        def agent_scan():
            body, msg = peer.call_raw("process.scan", params)
            return msg

        # One round untimed, to check every method finds the processes.
        check_agent_result(agent_scan(), n)
        if len(psutil_scan(HOLDER_NAME, True)) != n + 1:
            raise RuntimeError("psutil did not find %d processes" % (n + 1))
        procs, socks = ps_ss_scan(HOLDER_NAME)
        if len(procs) < n + 1 or len(socks) < 3 * n:
            raise RuntimeError("ps/ss found %d processes, %d sockets" % (len(procs), len(socks)))

        samples = {"agent": [], "psutil": [], "psutil-net": [], "ps+ss": []}
        agent_cpu = []
        for _ in range(args.rounds):
            cpu0 = proc_cpu_seconds(agent.pid)
            t0 = time.perf_counter()
            body, msg = peer.call_raw("process.scan", params)
            wall = time.perf_counter() - t0
            agent_cpu.append(proc_cpu_seconds(agent.pid) - cpu0)
            samples["agent"].append((wall, None))
            w, c, _ = timed(lambda: psutil_scan(HOLDER_NAME, True))
            samples["psutil"].append((w, c))
            w, c, _ = timed(lambda: psutil_scan(HOLDER_NAME, False))
            samples["psutil-net"].append((w, c))
            w, c, _ = timed(lambda: ps_ss_scan(HOLDER_NAME))
            samples["ps+ss"].append((w, c))
        peak = proc_status(agent.pid)

        # Ping rate in half-second windows; the median window is reported, so that a moment
        # when other work holds both CPUs does not decide the figure.
        rates = []
        end = time.perf_counter() + args.ping_seconds
        while time.perf_counter() < end:
            count = 0
            t0 = time.perf_counter()
            while time.perf_counter() - t0 < 0.5:
                peer.call_raw("ping")
                count += 1
            rates.append(count / (time.perf_counter() - t0))

        def med(name, i):
            vals = [s[i] for s in samples[name] if s[i] is not None]
            return statistics.median(vals) if vals else None

        out = {
            "children": n,
            "selected": n + 1,
            "response_bytes": len(body),
            "wall_s": {k: med(k, 0) for k in samples},
            "cpu_s": {k: med(k, 1) for k in samples},
            "idle_rss_kib": idle["VmRSS"],
            "idle_hwm_kib": idle["VmHWM"],
            "peak_hwm_kib": peak["VmHWM"],
            "rss_after_kib": peak["VmRSS"],
            "pings_per_s": statistics.median(rates),
            "pings_per_s_range": [min(rates), max(rates)],
            "samples": samples,
            "agent_cpu_samples": agent_cpu,
        }
        # The kernel counts a process's CPU time in 10 ms ticks: a mean over the rounds
        # resolves a scan of a few ms where a median of single readings cannot.
        out["cpu_s"]["agent"] = statistics.mean(agent_cpu)
        return out
    finally:
        agent.terminate()
        agent.wait(10)
        holders.stdin.close()
        holders.wait(30)


# --- report ------------------------------------------------------------------------------------


def ms(v):
    return "–" if v is None else "%.1f" % (v * 1000)


def report(results, rounds):
    lines = []
    lines.append("Medians of %d rounds; wall time in ms (CPU time in ms in brackets; for the "
                 "agent the mean over the rounds, counted in 10 ms ticks)." % rounds)
    lines.append("")
    lines.append("| children | selected | agent | psutil | psutil-net | ps+ss | "
                 "psutil ÷ agent | psutil-net ÷ agent | ps+ss ÷ agent |")
    lines.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in results:
        w, c = r["wall_s"], r["cpu_s"]
        cells = ["%s (%s)" % (ms(w[k]), ms(c[k])) for k in ("agent", "psutil", "psutil-net", "ps+ss")]
        ratios = ["%.1f×" % (w[k] / w["agent"]) for k in ("psutil", "psutil-net", "ps+ss")]
        lines.append("| %d | %d | %s | %s |" % (r["children"], r["selected"], " | ".join(cells),
                                                 " | ".join(ratios)))
    lines.append("")
    lines.append("| children | agent idle VmRSS | idle VmHWM | peak VmHWM after scans | "
                 "VmRSS after | response bytes | pings/s (range) |")
    lines.append("|---:|---:|---:|---:|---:|---:|---:|")
    for r in results:
        lines.append("| %d | %.2f MiB | %.2f MiB | %.2f MiB | %.2f MiB | %d | %.0f (%.0f–%.0f) |" % (
            r["children"], r["idle_rss_kib"] / 1024, r["idle_hwm_kib"] / 1024,
            r["peak_hwm_kib"] / 1024, r["rss_after_kib"] / 1024, r["response_bytes"],
            r["pings_per_s"], r["pings_per_s_range"][0], r["pings_per_s_range"][1]))
    if len(results) > 1:
        first = results[0]
        lines.append("")
        lines.append("Growth of the agent's scan against the smallest scale (%d children): " %
                     first["children"] + ", ".join(
                         "%d: %.1f× wall, %.1f× CPU for %.1f× processes" % (
                             r["children"], r["wall_s"]["agent"] / first["wall_s"]["agent"],
                             r["cpu_s"]["agent"] / first["cpu_s"]["agent"]
                             if first["cpu_s"]["agent"] else float("nan"),
                             r["selected"] / first["selected"]) for r in results[1:]) + ".")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--holder", required=True)
    ap.add_argument("--scales", default="100,300,1000")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--ping-seconds", type=float, default=3.0)
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    results = []
    for n in (int(s) for s in args.scales.split(",")):
        print("scale %d ..." % n, file=sys.stderr, flush=True)
        results.append(run_scale(args, n))
    text = report(results, args.rounds)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "load_average": os.getloadavg()}, f, indent=1)


if __name__ == "__main__":
    main()
