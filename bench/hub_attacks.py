"""A `hostctl serve` met by one hostile agent's answers and notifications: the worst time of a
real agent's ping through the serve while each attack runs, and the serve's peak memory.
Loopback only; a fresh serve per case, with its default limits.

    python3 bench/hub_attacks.py --hostctl build/bin/hostctl --agent build/bin/hostagent \
        [--cases many,string,big,web,flood] [--flood-seconds 10]

The hostile agent answers the serve's "system.os_info" and "system.identity" (so it is held),
then, per case:

- many: "socket.list" asked through the control socket (as `--all who-listens` does) answered
  with 32 MiB of 16 Mi values ({"sockets":[0,0,...]});
- string: "process.scan" answered with one string of 48 MiB;
- big: "process.scan" answered with one string of 250 MiB (over the default --max-reply);
- web: the web console's socket search (/api/sockets) answered as in `many`;
- flood: notifications of 1 MB sent as fast as the serve reads them for --flood-seconds, with no
  watcher; the serve's CPU time over that span is given too.

A pinger (a process of its own) calls "ping" on the real agent through the control socket, one
call after another 20 ms apart, from the attack's start to its end; the table gives the number of pings, the
slowest and the median, the serve's VmHWM (peak RSS) at the end and the attack's own time.
"""

import argparse
import http.client
import json
import multiprocessing
import os
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

from hub_common import (Serve, control_call, end, frame, loadavg, read_frame, run_hostctl,
                        status, wait_for)

MIB = 1024 * 1024


def answer_bytes(control, method, agent, timeout_ms=60000):
    """A "call" on the control socket; the number of bytes of its answers."""
    return sum(len(a) for a in control_call(control, method, agent, timeout_ms=timeout_ms,
                                            wait=120))


class Hostile:
    """Answers who it is, then `raw` (method -> result bytes); with `flood`, sends 1 MiB
    notifications without pause once held."""

    def __init__(self, port, raw=None, flood=None):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.raw = raw or {}
        self.flood = flood  # a threading.Event that ends the flood
        threading.Thread(target=self.run, daemon=True).start()

    def send(self, mid, result_bytes):
        body = b'{"jsonrpc":"2.0","id":%d,"result":%s}' % (mid, result_bytes)
        self.sock.sendall(b"Content-Length: %d\r\n\r\n" % len(body))
        self.sock.sendall(body)

    def run(self):
        buf = bytearray()
        try:
            while True:
                body = read_frame(self.sock, buf)
                if body is None:
                    return
                msg = json.loads(body)
                m = msg.get("method")
                if m == "system.os_info":
                    self.send(msg["id"], b'{"hostname":"hostile","os":"linux","cpus":1}')
                elif m == "system.identity":
                    self.send(msg["id"], b'{"machine_id":"%s","boot_id":""}' % (b"f" * 32))
                    if self.flood is not None:
                        note = frame({"jsonrpc": "2.0", "method": "flood.note",
                                      "params": {"pad": "x" * 1000000}})
                        while not self.flood.is_set():
                            self.sock.sendall(note)
                        return
                elif m in self.raw:
                    self.send(msg["id"], self.raw[m])
        except OSError:
            pass


def ping_loop(control, agent, stop, out):
    times = []
    while not stop.is_set():
        t = time.monotonic()
        answer_bytes(control, "ping", agent, timeout_ms=30000)
        times.append(time.monotonic() - t)
        time.sleep(0.02)
    out.send(times)


class Pinger:
    """The pinger in a process of its own: the attacker's copies of tens of MiB in this one
    would hold its interpreter lock and be counted as the serve's delay."""

    def __init__(self, control, agent):
        self.stop = multiprocessing.Event()
        self.recv, send = multiprocessing.Pipe(duplex=False)
        self.proc = multiprocessing.Process(target=ping_loop,
                                            args=(control, agent, self.stop, send), daemon=True)
        self.times = []

    def start(self):
        self.proc.start()

    def join(self, within):
        self.stop.set()
        if self.recv.poll(within):
            self.times = self.recv.recv()
        self.proc.join(within)


def agents(served):
    return [json.loads(line) for line in
            run_hostctl(served, "agents", "--json", timeout=30).stdout.splitlines()]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_case(args, case):
    d = tempfile.mkdtemp(prefix="hub_attacks_")
    control = os.path.join(d, "ctl.sock")
    served = Serve(control, limits=["--stale-after", "1h"] +
                   (["--http", "127.0.0.1:0"] if case == "web" else []),
                   timeout=None, binary=args.hostctl)
    serve, port, web = served.proc, served.port, None
    if case == "web":
        web = int(re.search(r"web console on https?://127\.0\.0\.1:(\d+)",
                            served.wait_log("web console on")).group(1))
    real = subprocess.Popen([args.agent, "-server", "127.0.0.1:%d" % port],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    host = socket.gethostname()
    stop_flood = threading.Event()
    many = b'{"sockets":[' + b"0," * (16 * MIB - 1) + b"0]}"
    raw = {"many": {"socket.list": many}, "web": {"socket.list": many},
           "string": {"process.scan": b'{"processes":[],"s":"' + b"a" * (48 * MIB) + b'"}'},
           "big": {"process.scan": b'{"processes":[],"s":"' + b"a" * (250 * MIB) + b'"}'}}
    try:
        wait_for(lambda: any(a["name"] == host for a in agents(served)), "agent",
                 30)
        Hostile(port, raw=raw.get(case), flood=stop_flood if case == "flood" else None)
        wait_for(lambda: any(a["name"] == "hostile" for a in agents(served)),
                 "the hostile agent", 30)
        pinger = Pinger(control, host)
        pinger.start()
        time.sleep(0.3)
        t = time.monotonic()
        cpu = None
        if case in ("many", "string", "big"):
            method = "socket.list" if case == "many" else "process.scan"
            got = answer_bytes(control, method, "hostile")
            what = "%d bytes answered" % got
        elif case == "web":
            conn = http.client.HTTPConnection("127.0.0.1", web, timeout=120)
            conn.request("GET", "/api/sockets?port=1&listening=1&timeout_ms=60000")
            try:
                body = conn.getresponse().read()
                what = "%d bytes answered" % len(body)
            except http.client.IncompleteRead as e:
                what = "stream closed by the serve after %d bytes" % len(e.partial)
            conn.close()
        else:
            c0 = cpu_seconds(serve.pid)
            time.sleep(args.flood_seconds)
            cpu = (cpu_seconds(serve.pid) - c0) / args.flood_seconds
            stop_flood.set()
            what = "serve CPU %.0f%% of a core" % (100 * cpu)
        took = time.monotonic() - t
        time.sleep(0.3)
        pinger.join(120)
        times = pinger.times
        return [case, len(times), "%.1f" % (1000 * max(times)),
                "%.1f" % (1000 * statistics.median(times)),
                "%.0f" % (status(serve.pid, "VmHWM") / 1024), "%.2f" % took, what]
    finally:
        stop_flood.set()
        real.kill()
        real.wait()
        end(served.proc, 30)
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--hostctl", default="build/bin/hostctl")
    ap.add_argument("--agent", default="build/bin/hostagent")
    ap.add_argument("--cases", default="many,string,big,web,flood")
    ap.add_argument("--flood-seconds", type=float, default=10)
    args = ap.parse_args()
    print("load average before: %s" % loadavg())
    print("| attack | pings | worst ping ms | median ms | serve peak RSS MiB | attack s | |")
    print("|---|---|---|---|---|---|---|")
    for case in args.cases.split(","):
        print("| " + " | ".join(str(x) for x in run_case(args, case)) + " |", flush=True)
    print("load average after: %s" % loadavg())


if __name__ == "__main__":
    main()
