"""The web console under the attacks its doors are bounded against: a real agent's worst ping
through the hub and the hub's peak resident memory while (8) another local user holds and
reopens hundreds of idle connections, (9) many loopback addresses ask for /api/agents at once,
and (6) event streams are read slower than the fleet changes. Prints one Markdown table row per
attack; see bench/README.md.

    HOSTCTL_BIN=build/bin/hostctl HOSTAGENT_BIN=build/bin/hostagent \
        python3 bench/web_doors.py [--sims 1000] [--seconds 8]

Needs root (the attacker of (8) runs as uid 65534 through setpriv).
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "tools", "hostctl"))
from harness import AGENT, HOSTCTL, Serve, agents, wait_for  # noqa: E402
from web_fleet import SimAgent, SimFleet  # noqa: E402
from hub_common import loadavg, status  # noqa: E402

HOG = r"""
import socket, sys, time
port, count, until = int(sys.argv[1]), int(sys.argv[2]), time.monotonic() + float(sys.argv[3])
conns, opened = [], 0
while time.monotonic() < until:
    alive = []
    for s in conns:
        try:
            s.setblocking(False)
            if s.recv(1, socket.MSG_PEEK) == b"":
                s.close()
                continue
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            continue
        alive.append(s)
    conns = alive
    while len(conns) < count:
        try:
            conns.append(socket.create_connection(("127.0.0.1", port), timeout=2))
            opened += 1
        except OSError:
            break
    time.sleep(0.02)
print(opened)
"""


class Pinger:
    """A real agent's ping through the control socket, again and again: the worst round trip."""

    def __init__(self, control):
        self.control = control
        self.worst = 0.0
        self.count = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        host = socket.gethostname()
        while not self.stop.is_set():
            began = time.monotonic()
            subprocess.run([HOSTCTL, "--control", self.control, "--agent", host, "--timeout",
                            "10s", "ping"], capture_output=True, stdin=subprocess.DEVNULL)
            self.worst = max(self.worst, time.monotonic() - began)
            self.count += 1
            time.sleep(0.05)

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.worst, self.count


def get(port, path, source="127.0.0.1"):
    s = socket.socket()
    s.settimeout(10)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                   % path).encode())
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return int(got.split(b" ", 2)[1]) if got else None, len(got)
    except (OSError, ValueError, IndexError):
        return None, 0
    finally:
        s.close()


def held_connections(port, seconds):
    hog = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            sys.executable, "-c", HOG, str(port), "300", str(seconds)],
                           stdout=subprocess.PIPE, text=True)
    time.sleep(1)
    ok = tries = 0
    while hog.poll() is None:
        tries += 1
        ok += get(port, "/api/agents")[0] == 200
        time.sleep(0.05)
    return "normal client answered %d of %d; attacker opened %s" % (ok, tries,
                                                                   hog.stdout.read().strip())


def many_addresses(port, seconds):
    statuses = []
    sent = [0]
    lock = threading.Lock()
    until = time.monotonic() + seconds

    def worker(first):
        while time.monotonic() < until:
            for i in range(first, first + 10):
                for _ in range(3):
                    st, n = get(port, "/api/agents", "127.0.%d.%d" % (i // 250, 2 + i % 250))
                    with lock:
                        statuses.append(st)
                        sent[0] += n

    threads = [threading.Thread(target=worker, args=(10 * t,)) for t in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return "%d requests: %d answered 200, %d refused; %.1f MB sent" % (
        len(statuses), statuses.count(200), len(statuses) - statuses.count(200), sent[0] / 1e6)


def slow_streams(port, seconds):
    time.sleep(3)  # the rate of this user's client refills after (9)
    streams = []
    for _ in range(10):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        streams.append(s)
    taken = 0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        for s in streams:
            try:
                taken += len(s.recv(2048))
            except OSError:
                pass
        time.sleep(0.1)
    for s in streams:
        s.close()
    return "10 streams read %.1f kB in all" % (taken / 1e3)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sims", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=8)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="web_doors_")
    control = os.path.join(work, "ctl.sock")
    web = socket.socket()
    web.bind(("127.0.0.1", 0))
    port = web.getsockname()[1]
    web.close()
    serve = Serve(control, limits=["--stale-after", "1h", "--http", "127.0.0.1:%d" % port])
    agent = subprocess.Popen([AGENT, "-server", "127.0.0.1:%d" % serve.port],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    wait_for(lambda: any(a["state"] == "up" for a in agents(control)), "the agent")
    fleet = SimFleet(serve.port, [SimAgent("sim-%05d" % i) for i in range(args.sims)])
    print("hub %s, %d simulated agents, load %s" % (HOSTCTL, args.sims, loadavg()))
    print("| attack | worst ping | pings | hub RSS before → peak | what happened |")
    print("|---|---:|---:|---:|---|")
    for name, attack in (("(8) another user holds 300 connections", held_connections),
                         ("(9) 200 loopback addresses x 3 /api/agents", many_addresses),
                         ("(6) 10 event streams read at 20 kB/s", slow_streams)):
        before = status(serve.proc.pid, "VmRSS")
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], status(serve.proc.pid, "VmRSS") or 0)
                time.sleep(0.05)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        pinger = Pinger(control)
        what = attack(port, args.seconds)
        worst, count = pinger.end()
        done.set()
        sampler.join()
        print("| %s | %.0f ms | %d | %.1f → %.1f MiB | %s |" % (
            name, worst * 1000, count, before / 1024, peak[0] / 1024, what), flush=True)
    fleet.stop()
    agent.kill()
    agent.wait()
    serve.stop()


if __name__ == "__main__":
    main()
