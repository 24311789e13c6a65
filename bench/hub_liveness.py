"""How a `hostctl serve` sees agents that stop answering: one stopped by SIGSTOP among many
real agents, and one whose packets are dropped in a network namespace.

    python3 bench/hub_liveness.py stopped --hostctl build/bin/hostctl \
        --hostagent build/bin/hostagent [--agents 1000] [--runs 3]
    python3 bench/hub_liveness.py blackhole --hostctl build/bin/hostctl \
        --hostagent build/bin/hostagent        # root: makes a namespace and a veth pair

`stopped`: a serve on 127.0.0.1, --agents real agents (`hostagent -server 127.0.0.1:PORT`, each
its own process, started at --ramp a second), waits until `agents --json` lists them all, then
stops one with SIGSTOP. From the stop on, `agents --json` is polled every second (the time the
stopped agent's row first reads "stale", and "lost" if it does), while `--all ping --json
--timeout T` runs --runs times: for each, the time of every streamed line from the command's
start, the last answer of the others, and the stopped agent's own row (its text and time).

`blackhole`: a namespace with a veth pair (10.77.0.1 on the host, 10.77.0.2 inside), the serve
listening on 10.77.0.1, one real agent inside the namespace. Once it is held, nftables inside
the namespace drops every packet in and out; `agents --json` is polled every second until the
agent's row reads "lost" (or --lost-timeout passes). The namespace is removed at the end.

Every process started is stopped at the end; the runs are bounded by their timeouts.
"""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from hub_common import (end, json_objects, loadavg, long_serve, print_rows, run_hostctl,
                        status)

NS = "ha_bench_bh"
HOST_IF, NS_IF = "habh0", "habh1"
HOST_IP, NS_IP = "10.77.0.1", "10.77.0.2"


class Serve:
    """A serve on `listen`'s address, its log in the run's folder."""

    def __init__(self, hostctl, listen, tmp, extra=()):
        self.s = long_serve(hostctl, os.path.join(tmp, "ctl.sock"),
                            os.path.join(tmp, "serve.log"), listen, extra)
        self.hostctl, self.control, self.p = hostctl, self.s.control, self.s.proc

    def cmd(self, *a, timeout=60):
        return run_hostctl(self.s, *a, timeout=timeout)

    def agents(self):
        try:
            r = self.cmd("agents", "--json", timeout=30)
        except subprocess.TimeoutExpired:
            return None
        rows = json_objects(r.stdout)
        return rows if (r.returncode in (0, 1) and (rows or r.returncode == 0)) else None

    def stop(self):
        return end(self.p)


def wait_listed(serve, n, timeout):
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        rows = serve.agents()
        if rows is not None and sum(1 for r in rows if r.get("state", "up") == "up") >= n:
            return time.monotonic() - t0
        time.sleep(0.5)
    return None


def local_address_of(pid, port):
    """The local address (ip:port) of the agent process pid's link to the serve's port."""
    out = subprocess.run(["ss", "-tnpH", "state", "established", "dport", "= :%d" % port],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "pid=%d," % pid in line:
            return line.split()[2]
    return None


class Poller:
    """Polls `agents --json` every second; records when the row of `address` first shows
    each state."""

    def __init__(self, serve, address, t0, limit):
        self.serve, self.address, self.t0, self.limit = serve, address, t0, limit
        self.first = {}
        self.stop_evt = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_evt.is_set() and time.monotonic() - self.t0 < self.limit:
            rows = self.serve.agents() or []
            now = time.monotonic() - self.t0
            for r in rows:
                if r.get("address") == self.address:
                    self.first.setdefault(r.get("state"), now)
            if "lost" in self.first:
                return
            self.stop_evt.wait(1.0)


def timed_ping(serve, timeout):
    """Runs `--all ping --json`; returns [(seconds from start, object)] and the exit status."""
    t0 = time.monotonic()
    p = subprocess.Popen([serve.hostctl, "--control", serve.control, "--timeout", timeout,
                          "--all", "ping", "--json"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = []
    for line in p.stdout:
        now = time.monotonic() - t0
        for obj in json_objects(line.decode("utf-8", "replace")):
            lines.append((now, obj))
    err = p.stderr.read().decode("utf-8", "replace").strip()
    return lines, p.wait(), err, time.monotonic() - t0


def stopped(args):
    tmp = tempfile.mkdtemp(prefix="hub_liveness_")
    serve = Serve(args.hostctl, "127.0.0.1:0", tmp, args.serve_args.split())
    port = serve.s.port
    agents = []
    rows = {}
    print("load at start: %s" % loadavg())
    try:
        for i in range(args.agents):
            agents.append(subprocess.Popen([args.hostagent, "-server", "127.0.0.1:%d" % port],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
            time.sleep(1.0 / args.ramp)
        took = wait_listed(serve, args.agents, args.hold_timeout)
        rows["agents listed up"] = ("%d after %.1f s" % (args.agents, took) if took is not None
                                    else "NOT all within %d s" % args.hold_timeout)
        time.sleep(args.settle)
        rss = sum_rss([a.pid for a in agents])
        rows["real agents' VmRSS, sum / each (median)"] = "%.0f MiB / %.2f MiB" % (
            sum(rss) / 1024, statistics.median(rss) / 1024)
        rows["serve: VmRSS / threads"] = "%s KiB / %s" % (status(serve.p.pid, "VmRSS"),
                                                         status(serve.p.pid, "Threads"))
        victim = agents[len(agents) // 2]
        address = local_address_of(victim.pid, port)
        rows["stopped agent"] = "pid %d, %s" % (victim.pid, address)
        os.kill(victim.pid, signal.SIGSTOP)
        t0 = time.monotonic()
        poller = Poller(serve, address, t0, args.stale_limit)
        last_others, own_rows, own_times, totals, counts, statuses = [], [], [], [], [], []
        for _ in range(args.runs):
            lines, rc, err, total = timed_ping(serve, args.ping_timeout)
            others = [t for t, o in lines if o.get("address") != address and
                      o.get("result") == "pong"]
            own = [(t, o) for t, o in lines if o.get("address") == address]
            if others:
                last_others.append(max(others))
            counts.append(len(others))
            if own:
                own_times.append(own[0][0])
                own_rows.append(json.dumps({k: v for k, v in own[0][1].items()
                                            if k not in ("id",)}))
            totals.append(total)
            statuses.append(rc)
            rows.setdefault("closing summary (stderr)", err.splitlines()[-1] if err else "")
        rows["`--all ping --json`: others' pongs per run"] = ", ".join(map(str, counts))
        rows["others' last answer, per run (median)"] = "%s (%s)" % (
            ", ".join("%.0f ms" % (t * 1000) for t in last_others),
            "%.0f ms" % (statistics.median(last_others) * 1000) if last_others else "-")
        rows["stopped agent's row: time, per run"] = ", ".join("%.2f s" % t for t in own_times)
        rows["stopped agent's row"] = own_rows[0] if own_rows else "(none)"
        rows["command's wall time, per run; exit status"] = "%s; %s" % (
            ", ".join("%.2f s" % t for t in totals), ", ".join(map(str, statuses)))
        poller.thread.join()
        rows["stopped agent shown `stale` after SIGSTOP"] = (
            "%.1f s" % poller.first["stale"] if "stale" in poller.first else
            "not within %d s (states seen: %s)" % (args.stale_limit, sorted(poller.first)))
        os.kill(victim.pid, signal.SIGCONT)
        rows["serve alive at the end"] = str(serve.p.poll() is None)
        rows["load at the end"] = loadavg()
    finally:
        for a in agents:
            try:
                os.kill(a.pid, signal.SIGCONT)
            except OSError:
                pass
            a.terminate()
        for a in agents:
            end(a, 10)
        rows["serve exit status on SIGTERM"] = str(serve.stop())
    print_rows(rows)


def sum_rss(pids):
    out = []
    for pid in pids:
        v = status(pid, "VmRSS")
        if v is not None:
            out.append(v)
    return out


def sh(*cmd, check=True):
    return subprocess.run(list(cmd), check=check, capture_output=True, text=True)


def blackhole(args):
    tmp = tempfile.mkdtemp(prefix="hub_liveness_")
    rows = {}
    print("load at start: %s" % loadavg())
    sh("ip", "netns", "del", NS, check=False)
    sh("ip", "link", "del", HOST_IF, check=False)
    serve = agent = None
    try:
        sh("ip", "netns", "add", NS)
        sh("ip", "link", "add", HOST_IF, "type", "veth", "peer", "name", NS_IF)
        sh("ip", "link", "set", NS_IF, "netns", NS)
        sh("ip", "addr", "add", HOST_IP + "/24", "dev", HOST_IF)
        sh("ip", "link", "set", HOST_IF, "up")
        sh("ip", "netns", "exec", NS, "ip", "addr", "add", NS_IP + "/24", "dev", NS_IF)
        sh("ip", "netns", "exec", NS, "ip", "link", "set", NS_IF, "up")
        sh("ip", "netns", "exec", NS, "ip", "link", "set", "lo", "up")
        serve = Serve(args.hostctl, HOST_IP + ":0", tmp, args.serve_args.split())
        port = serve.s.port
        agent = subprocess.Popen(["ip", "netns", "exec", NS, args.hostagent, "-server",
                                  "%s:%d" % (HOST_IP, port)], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        took = wait_listed(serve, 1, 30)
        if took is None:
            raise RuntimeError("the agent in the namespace was never held")
        time.sleep(args.settle)
        address = serve.agents()[0]["address"]
        rows["agent held"] = address
        sh("ip", "netns", "exec", NS, "nft", "add table inet bh ; "
           "add chain inet bh in { type filter hook input priority -300 ; policy drop ; } ; "
           "add chain inet bh out { type filter hook output priority -300 ; policy drop ; }")
        t0 = time.monotonic()
        poller = Poller(serve, address, t0, args.lost_timeout)
        poller.thread.join()
        for state in ("stale", "lost"):
            rows["shown `%s` after the drop" % state] = (
                "%.1f s" % poller.first[state] if state in poller.first else
                "not within %d s" % args.lost_timeout)
        rows["serve alive at the end"] = str(serve.p.poll() is None)
        rows["load at the end"] = loadavg()
    finally:
        if agent is not None:
            end(agent, 10)
        if serve is not None:
            rows["serve exit status on SIGTERM"] = str(serve.stop())
        sh("ip", "netns", "pids", NS, check=False)
        for pid in sh("ip", "netns", "pids", NS, check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        sh("ip", "link", "del", HOST_IF, check=False)
        sh("ip", "netns", "del", NS, check=False)
    print_rows(rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("case", choices=["stopped", "blackhole"])
    ap.add_argument("--hostctl", default="build/bin/hostctl")
    ap.add_argument("--hostagent", default="build/bin/hostagent")
    ap.add_argument("--agents", type=int, default=1000)
    ap.add_argument("--ramp", type=float, default=100, help="agents started a second")
    ap.add_argument("--hold-timeout", type=int, default=120)
    ap.add_argument("--settle", type=float, default=6,
                    help="seconds held before the stop (a heartbeat from each)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--ping-timeout", default="5s")
    ap.add_argument("--stale-limit", type=int, default=30)
    ap.add_argument("--lost-timeout", type=int, default=240)
    ap.add_argument("--serve-args", default="")
    args = ap.parse_args()
    stopped(args) if args.case == "stopped" else blackhole(args)


if __name__ == "__main__":
    main()
