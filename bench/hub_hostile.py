"""A `hostctl serve` holding simulated agents, met by strangers that never become agents, an
agent that floods notifications and slow control clients: whether it stays up, how much memory
it takes, and whether the held agents still answer meanwhile. Loopback only, every case bounded.

    python3 bench/hub_hostile.py --hostctl build/bin/hostctl --sim build-bench/bin/agent_sim \
        [--agents 200] [--cases idle,half,bodies,flood,control] [--hold 15]

Per case a fresh serve (`hostctl serve --listen 127.0.0.1:PORT --control SOCK`) and agent_sim
with --agents plain agents; once `agents --json` lists them all, the case runs for --hold
seconds while the serve's VmRSS is sampled every 0.1 s, and `--all ping --json --timeout 10s`
runs --ping-delay seconds in (the held agents' pongs and the time of the last one):

- idle: --idle-conns TCP connections that send nothing, from --addresses source addresses
  127.0.1.1, 127.0.1.2, ... (the serve lets 64 per address be "not agents yet");
- half: --half connections that send "Content-Length: 1" and no line ending;
- bodies: --bodies connections that send "Content-Length: 16777216" and a blank line, then
  4 KiB of a body, then nothing;
- flood: one connection that answers the serve's "system.os_info" and "system.identity" (so it
  is held as an agent), answers pings, and otherwise writes "system.heartbeat" notifications
  as fast as the serve takes them;
- control: --slow-control clients on the control socket, each sending one byte of a request
  every 3 s; which of them are told "busy" at once, when the others are dropped, and the time
  of `hostctl agents` at 1 s (while they hold the slots) and after they are dropped.

For the connections the table gives how many the serve accepted, refused (closed at once, within
0.5 s) and dropped later (with the median time of the drop), as seen from this end.
"""

import argparse
import json
import os
import resource
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from hub_common import (end, frame, json_objects, loadavg, long_serve, print_rows, run_hostctl,
                        status)


class Setup:
    def __init__(self, args, tmp, name):
        self.args = args
        self.served = long_serve(args.hostctl, os.path.join(tmp, name + ".sock"),
                                 os.path.join(tmp, name + ".log"),
                                 extra=args.serve_args.split())
        self.serve, self.port = self.served.proc, self.served.port
        self.control = self.served.control
        self.sim = subprocess.Popen([args.sim, "--server", "127.0.0.1:%d" % self.port,
                                     "--agents", str(args.agents), "--ramp", "500/s"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if len(self.agents()) >= args.agents:
                break
            time.sleep(0.3)
        else:
            raise RuntimeError("the agents were not all held")
        self.peak = status(self.serve.pid, "VmRSS") or 0
        self.base = self.peak
        self.fds = 0
        self.sampling = True
        self.sampler = threading.Thread(target=self.sample, daemon=True)
        self.sampler.start()

    def sample(self):
        while self.sampling and self.serve.poll() is None:
            v = status(self.serve.pid, "VmRSS")
            if v:
                self.peak = max(self.peak, v)
            try:
                self.fds = max(self.fds, len(os.listdir("/proc/%d/fd" % self.serve.pid)))
            except OSError:
                pass
            time.sleep(0.1)

    def hostctl(self, *a, timeout=30):
        return run_hostctl(self.served, *a, timeout=timeout)

    def agents(self):
        r = self.hostctl("agents", "--json")
        return json_objects(r.stdout) if r.returncode in (0, 1) else []

    def ping(self):
        t0 = time.monotonic()
        p = subprocess.Popen([self.args.hostctl, "--control", self.control, "--timeout", "10s",
                              "--all", "ping", "--json"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        pongs, last = 0, None
        for line in p.stdout:
            for o in json_objects(line.decode("utf-8", "replace")):
                if o.get("result") == "pong" and str(o.get("agent", "")).startswith("sim-"):
                    pongs += 1
                    last = time.monotonic() - t0
        err = p.stderr.read().decode("utf-8", "replace").strip().splitlines()
        p.wait()
        return pongs, last, (err[-1] if err else "")

    def stop(self, rows):
        self.sampling = False
        rows["serve alive after the case"] = str(self.serve.poll() is None)
        rows["serve's descriptors, most seen during the case"] = str(self.fds)
        rows["serve VmRSS: held / peak during the case / after"] = "%.1f / %.1f / %.1f MiB" % (
            self.base / 1024, self.peak / 1024, (status(self.serve.pid, "VmRSS") or 0) / 1024)
        end(self.sim, 10)
        rows["serve exit status"] = str(end(self.serve, 30))
        lines = self.served.logged("")
        rows["serve log lines (sample)"] = " / ".join(
            sorted({l[20:].split(" from ")[0][:90] for l in lines if "refused" in l or
                    "dropped" in l or "closed" in l or "busy" in l or "limit" in l})[:4])


class Strangers:
    """Many connections from several source addresses; watches each for its close."""

    def __init__(self, port, count, addresses, first_bytes, later=b""):
        self.t0 = time.monotonic()
        self.socks = []
        self.refused = 0
        self.failed = 0
        self.closed_at = {}
        # Non-blocking connects, all at once: a dropped SYN (a full accept queue) costs one
        # socket its retransmission, not the whole run a second.
        pending = {}
        for i in range(count):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.bind(("127.0.1.%d" % (1 + i % addresses), 0))
                s.connect_ex(("127.0.0.1", port))
            except OSError:
                self.failed += 1
                s.close()
                continue
            pending[s.fileno()] = s
        ep = select.epoll()
        for fd in pending:
            ep.register(fd, select.EPOLLOUT)
        deadline = time.monotonic() + 20
        while pending and time.monotonic() < deadline:
            for fd, ev in ep.poll(0.2):
                s = pending.pop(fd)
                ep.unregister(fd)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    self.failed += 1
                    s.close()
                    continue
                try:
                    if first_bytes:
                        s.send(first_bytes)
                    if later:
                        s.send(later)
                except OSError:
                    pass
                self.socks.append(s)
        ep.close()
        for s in pending.values():
            self.failed += 1
            s.close()
        self.opened = time.monotonic() - self.t0
        self.stop = False
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        ep = select.epoll()
        by_fd = {s.fileno(): s for s in self.socks}
        for fd in by_fd:
            ep.register(fd, select.EPOLLIN | select.EPOLLRDHUP)
        while not self.stop and len(self.closed_at) < len(by_fd):
            for fd, ev in ep.poll(0.2):
                s = by_fd[fd]
                try:
                    while True:
                        d = s.recv(65536)
                        if not d:
                            raise ConnectionResetError
                except BlockingIOError:
                    continue
                except OSError:
                    self.closed_at[fd] = time.monotonic() - self.t0
                    ep.unregister(fd)
        ep.close()

    def close(self, rows, label):
        self.stop = True
        self.thread.join(5)
        early = [t for t in self.closed_at.values() if t <= self.opened + 0.5]
        later = [t for t in self.closed_at.values() if t > self.opened + 0.5]
        rows[label + ": opened (connect failed) in"] = "%d (%d) in %.1f s" % (
            len(self.socks), self.failed, self.opened)
        rows[label + ": closed by the serve at once / later (median time) / still open"] = (
            "%d / %d (%s) / %d" % (len(early), len(later),
                                   "%.1f s" % statistics.median(later) if later else "-",
                                   len(self.socks) - len(self.closed_at)))
        for s in self.socks:
            s.close()


def flooder(port, seconds, out):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    hb = frame({"jsonrpc": "2.0", "method": "system.heartbeat",
                "params": {"timestamp": 1700000000, "client_id": "flood", "load": 0}})
    chunk = hb * max(1, 65536 // len(hb))
    inbuf = b""
    pending = b""
    sent = answered = 0
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        r, w, _ = select.select([s], [s], [], 0.5)
        if r:
            try:
                d = s.recv(65536)
            except BlockingIOError:
                d = None
            except OSError:
                out["ended"] = "reset after %.1f s" % (time.monotonic() - t0)
                break
            if d == b"":
                out["ended"] = "closed by the serve after %.1f s" % (time.monotonic() - t0)
                break
            if d:
                inbuf += d
            while b"\r\n\r\n" in inbuf:
                head, rest = inbuf.split(b"\r\n\r\n", 1)
                n = int(head.split(b":")[1])
                if len(rest) < n:
                    break
                body, inbuf = rest[:n], rest[n:]
                req = json.loads(body)
                m = req.get("method")
                if m == "system.os_info":
                    res = {"hostname": "flooder", "os": "linux", "arch": "amd64", "cpus": 1}
                elif m == "system.identity":
                    res = {"machine_id": "f" * 32, "boot_id": "00000000-0000-4000-8000-"
                           "000000000000", "agent_version": "0.1.0", "kernel": "x",
                           "os_name": "x", "boot_time": 1700000000}
                else:
                    res = "pong"
                pending += frame({"jsonrpc": "2.0", "id": req.get("id"), "result": res})
                answered += 1
        if w:
            data = pending if pending else chunk
            try:
                n = s.send(data)
            except BlockingIOError:
                n = 0
            except OSError:
                out["ended"] = "write failed after %.1f s" % (time.monotonic() - t0)
                break
            if pending:
                pending = pending[n:]
            else:
                sent += n
    out["heartbeats"] = sent // len(hb)
    out["rate"] = sent / len(hb) / max(0.001, time.monotonic() - t0)
    out["answered"] = answered
    out.setdefault("ended", "still open after %d s" % seconds)
    s.close()


def slow_control(path, count, seconds):
    """count clients, each sending a byte of a request every 3 s."""
    req = frame({"jsonrpc": "2.0", "id": 1, "method": "agents"})
    clients = []
    t0 = time.monotonic()
    for i in range(count):
        c = socket.socket(socket.AF_UNIX)
        c.connect(path)
        c.setblocking(False)
        clients.append({"s": c, "i": i, "sent": 0, "busy": False, "closed": None, "got": b""})
        time.sleep(0.005)
    next_byte = time.monotonic()
    while time.monotonic() - t0 < seconds:
        now = time.monotonic()
        if now >= next_byte:
            for c in clients:
                if c["closed"] is None and c["sent"] < len(req):
                    try:
                        c["s"].send(req[c["sent"]:c["sent"] + 1])
                        c["sent"] += 1
                    except OSError:
                        pass
            next_byte = now + 3
        for c in clients:
            if c["closed"] is not None:
                continue
            try:
                d = c["s"].recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                d = b""
            if d:
                c["got"] += d
                if b"busy" in c["got"]:
                    c["busy"] = True
            else:
                c["closed"] = time.monotonic() - t0
        time.sleep(0.05)
    for c in clients:
        c["s"].close()
    return clients


def run_case(args, tmp, case):
    rows = {"load at the start": loadavg()}
    st = Setup(args, tmp, case)
    result = {}
    try:
        strangers = None
        pinger_out = {}

        def pinger():
            time.sleep(args.ping_delay)
            pinger_out["ping"] = st.ping()
        if case == "idle":
            strangers = Strangers(st.port, args.idle_conns, args.addresses, b"")
        elif case == "half":
            strangers = Strangers(st.port, args.half, max(6, args.addresses // 16),
                                  b"Content-Length: 1")
        elif case == "bodies":
            strangers = Strangers(st.port, args.bodies, 4,
                                  b"Content-Length: 16777216\r\n\r\n", b"{" + b" " * 4095)
        pt = threading.Thread(target=pinger, daemon=True)
        pt.start()
        if case == "flood":
            flooder(st.port, args.hold, result)
        elif case == "control":
            ctl = {}

            def later_agents():
                time.sleep(1)
                t = time.monotonic()
                r = st.hostctl("agents", "--json")
                ctl["during"] = (time.monotonic() - t, r.returncode,
                                 (r.stderr.strip().splitlines() or [""])[-1][:100])
            ct = threading.Thread(target=later_agents, daemon=True)
            ct.start()
            clients = slow_control(st.control, args.slow_control, 7)
            ct.join()
            t = time.monotonic()
            r = st.hostctl("agents", "--json")
            ctl["after"] = (time.monotonic() - t, r.returncode, len(json_objects(r.stdout)))
            busy = [c["i"] + 1 for c in clients if c["busy"]]
            dropped = [c["closed"] for c in clients if not c["busy"] and c["closed"] is not None]
            rows["slow control clients told busy (their order of arrival)"] = (
                "%d: %s" % (len(busy), "%d-%d" % (min(busy), max(busy)) if busy else "-"))
            rows["the others dropped: count, median time from the first connect"] = (
                "%d, %s" % (len(dropped), "%.1f s" % statistics.median(dropped)
                            if dropped else "-"))
            rows["`agents` at 1 s, while slots are held: time, exit, stderr"] = (
                "%.0f ms, %d, %s" % (ctl["during"][0] * 1000, ctl["during"][1],
                                     ctl["during"][2]))
            rows["`agents` after they are dropped (7 s): time, exit, rows"] = (
                "%.0f ms, %d, %d" % (ctl["after"][0] * 1000, ctl["after"][1], ctl["after"][2]))
        else:
            time.sleep(args.hold)
        pt.join(30)
        if strangers is not None:
            strangers.close(rows, case)
        if case == "flood":
            rows["flooder: heartbeats sent, rate, requests answered, its end"] = (
                "%d, %.0f/s, %d, %s" % (result["heartbeats"], result["rate"], result["answered"],
                                        result["ended"]))
        p = pinger_out.get("ping")
        rows["`--all ping` at %g s: held agents' pongs, last at" % args.ping_delay] = (
            "%d of %d, %s" % (p[0], args.agents, "%.0f ms" % (p[1] * 1000) if p[1] else "-")
            if p else "did not finish")
        rows["`--all ping` summary"] = p[2] if p else ""
    finally:
        st.stop(rows)
    rows["load at the end"] = loadavg()
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hostctl", default="build/bin/hostctl")
    ap.add_argument("--sim", default="build-bench/bin/agent_sim")
    ap.add_argument("--agents", type=int, default=200)
    ap.add_argument("--cases", default="idle,half,bodies,flood,control")
    ap.add_argument("--hold", type=float, default=15)
    ap.add_argument("--ping-delay", type=float, default=3)
    ap.add_argument("--idle-conns", type=int, default=5000)
    ap.add_argument("--addresses", type=int, default=100)
    ap.add_argument("--half", type=int, default=300)
    ap.add_argument("--bodies", type=int, default=40)
    ap.add_argument("--slow-control", type=int, default=70)
    ap.add_argument("--serve-args", default="")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tmp = tempfile.mkdtemp(prefix="hub_hostile_")
    for case in args.cases.split(","):
        sys.stderr.write("hub_hostile: %s ...\n" % case)
        try:
            rows = run_case(args, tmp, case)
        except Exception as e:
            rows = {"ERROR": repr(e)}
        print("\n### %s\n" % case)
        print_rows(rows)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
