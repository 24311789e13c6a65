"""The hub's memory and a real agent's ping while the hub is pushed past two of its bounds:
watchers that read nothing while one agent sends large notifications, and a stranger that
connects and leaves as many agents. Loopback only, every case bounded in time and memory.

    python3 bench/hub_bounds.py --hostctl build/bin/hostctl --agent build/bin/hostagent \
        [--cases watch,lost] [--hold 11] [--note-size 1000000] [--watchers 2] \
        [--strangers 20000] [--addresses 40] [--rss-cap 2048]

Per case a fresh `hostctl serve` (its own control socket) and one real agent. While the case
runs, the serve's VmRSS is sampled every 0.1 s and a thread pings the real agent through the
control socket (a "call" request written here, timed from the request to the response) every
0.2 s; the table gives the peak RSS over the idle one, and the median and worst ping.

- watch: --watchers control clients send "watch" and never read; one agent sends notifications
  of --note-size bytes as fast as the serve reads them, for --hold seconds. Also told: whether
  the serve dropped the watchers ("it reads nothing").
- lost: --strangers connections, from --addresses source addresses (127.0.3.1, ...), each answer
  "system.os_info" and "system.identity" with an id of its own (so each is held as an agent),
  then close. Then: the lost rows listed, the size of `agents --json` and its time.

A case ends early when the serve's RSS passes --rss-cap MiB.
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from hub_common import end, frame, loadavg, long_serve, read_frame, status


def read_message(sock, buf):
    """The next message on `sock` (bytes already read in `buf`), or None at its end."""
    body = read_frame(sock, buf)
    return None if body is None else json.loads(body)


def answer_hello(sock, name, machine):
    """Answers the serve's two questions on `sock`; False when the link ended first."""
    buf = bytearray()
    for _ in range(2):
        m = read_message(sock, buf)
        if m is None:
            return False
        if m.get("method") == "system.os_info":
            result = {"hostname": name, "os": "linux", "arch": "amd64", "cpus": 1}
        else:
            result = {"machine_id": machine, "boot_id": "", "agent_version": "bench",
                      "kernel": "", "os_name": "", "boot_time": 0}
        sock.sendall(frame({"jsonrpc": "2.0", "id": m["id"], "result": result}))
    return True


class Case:
    def __init__(self, args, tmp, name):
        self.args = args
        self.served = long_serve(args.hostctl, os.path.join(tmp, name + ".sock"),
                                 os.path.join(tmp, name + ".log"), extra=["--stale-after", "1h"])
        self.serve, self.port = self.served.proc, self.served.port
        self.control = self.served.control
        deadline = time.monotonic() + 10
        self.agent = subprocess.Popen([args.agent, "-server", "127.0.0.1:%d" % self.port],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.host = socket.gethostname()
        while time.monotonic() < deadline and self.ping() is None:
            time.sleep(0.1)
        self.idle = status(self.serve.pid, "VmRSS")
        self.peak = self.idle
        self.pings = []
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._sample, daemon=True),
                        threading.Thread(target=self._pinger, daemon=True)]
        for t in self.threads:
            t.start()

    def ping(self):
        """Seconds from a "call" ping of the real agent to its response, or None."""
        req = frame({"jsonrpc": "2.0", "id": 1, "method": "call", "params": {
            "method": "ping", "agents": [self.host], "all": False, "timeout_ms": 10000}})
        start = time.monotonic()
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
                c.settimeout(15)
                c.connect(self.control)
                c.sendall(req)
                buf = bytearray()
                while True:
                    m = read_message(c, buf)
                    if m is None:
                        return None
                    if m.get("id") == 1:
                        ok = "result" in m and m["result"].get("answered") == 1
                        return time.monotonic() - start if ok else None
        except (OSError, ValueError):
            return None

    def _sample(self):
        while not self.stop.is_set():
            rss = status(self.serve.pid, "VmRSS")
            if rss:
                self.peak = max(self.peak, rss)
            time.sleep(0.1)

    def _pinger(self):
        while not self.stop.is_set():
            took = self.ping()
            self.pings.append(took if took is not None else float("inf"))
            time.sleep(0.2)

    def over_cap(self):
        return self.peak > self.args.rss_cap * 1024

    def logged(self, fragment):
        return len(self.served.logged(fragment))

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(20)
        alive = self.serve.poll() is None
        for p in (self.agent, self.serve):
            end(p, 20)
        pings = sorted(self.pings) or [float("inf")]
        return {"alive": alive, "idle_mib": self.idle / 1024, "peak_mib": self.peak / 1024,
                "pings": len(pings), "ping_median_ms": statistics.median(pings) * 1000,
                "ping_worst_ms": pings[-1] * 1000}


def run_watch(args, tmp):
    c = Case(args, tmp, "watch")
    watchers = []
    for _ in range(args.watchers):
        w = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        w.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        w.connect(c.control)
        w.sendall(frame({"jsonrpc": "2.0", "id": 1, "method": "watch"}))
        watchers.append(w)
    noisy = socket.create_connection(("127.0.0.1", c.port))
    answer_hello(noisy, "noisy", "ab" * 16)
    note = frame({"jsonrpc": "2.0", "method": "big.note",
                  "params": {"pad": "x" * (args.note_size - 64)}})
    noisy.settimeout(0.2)
    sent = 0
    end = time.monotonic() + args.hold
    while time.monotonic() < end and not c.over_cap():
        try:
            noisy.sendall(note)
            sent += 1
        except socket.timeout:
            continue
        except OSError:
            break
    out = c.finish()
    out.update(notes_sent=sent, watchers_dropped=c.logged("it reads nothing"),
               capped=c.over_cap())
    for s in watchers + [noisy]:
        s.close()
    return out


def run_lost(args, tmp):
    c = Case(args, tmp, "lost")
    counter = iter(range(args.strangers))
    lock = threading.Lock()

    def stranger(worker):
        done = 0
        while not c.over_cap():
            with lock:
                n = next(counter, None)
            if n is None:
                return done
            source = "127.0.3.%d" % (1 + n % args.addresses)
            try:
                s = socket.create_connection(("127.0.0.1", c.port), timeout=10,
                                             source_address=(source, 0))
                if answer_hello(s, "stranger-%d" % n, "%032x" % (n + 1)):
                    done += 1
                s.close()
            except OSError:
                pass
        return done

    start = time.monotonic()
    with ThreadPoolExecutor(16) as pool:
        held = sum(pool.map(stranger, range(16)))
    took = time.monotonic() - start
    time.sleep(1)
    t0 = time.monotonic()
    r = subprocess.run([args.hostctl, "--control", c.control, "agents", "--json"],
                       capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    list_s = time.monotonic() - t0
    lost = sum(b'"state":"lost"' in line for line in r.stdout.splitlines())
    out = c.finish()
    out.update(strangers=held, flood_s=took, lost_rows=lost, agents_json_bytes=len(r.stdout),
               agents_list_ms=list_s * 1000, trims_logged=c.logged("lost agents: the oldest"),
               capped=c.over_cap())
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--hostctl", default="build/bin/hostctl")
    p.add_argument("--agent", default="build/bin/hostagent")
    p.add_argument("--cases", default="watch,lost")
    p.add_argument("--hold", type=float, default=11)
    p.add_argument("--note-size", type=int, default=1000000)
    p.add_argument("--watchers", type=int, default=2)
    p.add_argument("--strangers", type=int, default=20000)
    p.add_argument("--addresses", type=int, default=40)
    p.add_argument("--rss-cap", type=int, default=2048, help="MiB")
    args = p.parse_args()
    runs = {"watch": run_watch, "lost": run_lost}
    print("load %s, %s" % (loadavg(), args.hostctl))
    with tempfile.TemporaryDirectory(prefix="hub_bounds_") as tmp:
        for name in args.cases.split(","):
            out = runs[name](args, tmp)
            print(name + ": " + json.dumps({k: round(v, 1) if isinstance(v, float) else v
                                            for k, v in out.items()}))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
