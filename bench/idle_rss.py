#!/usr/bin/python3
"""Idle memory of agents on a plain link, side by side in one run on this machine.

Each agent dials its own loopback server, which reads and discards what the agent sends
(heartbeats). After --idle-seconds connected, the agent's /proc/PID/status (VmRSS, RssAnon,
RssFile) and /proc/PID/smaps_rollup (Pss) are read. Rounds alternate which agent starts first;
the table gives the median of the rounds in KiB.

Usage: idle_rss.py --agent LABEL=PATH [--agent LABEL=PATH ...] [--rounds 5] [--idle-seconds 5]
"""

import argparse
import os
import socket
import statistics
import subprocess
import threading
import time

FIELDS = ("VmRSS", "RssAnon", "RssFile", "Pss")


def serve(listener, stop):
    """Accepts one link and drains it until `stop` is set."""
    listener.settimeout(0.2)
    conn = None
    while not stop.is_set() and conn is None:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
    if conn is None:
        return
    conn.settimeout(0.2)
    while not stop.is_set():
        try:
            if not conn.recv(65536):
                break
        except socket.timeout:
            continue
    conn.close()


def memory(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in FIELDS:
                out[key] = int(value.split()[0])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key == "Pss":
                out[key] = int(value.split()[0])
    return out


def measure(path, idle):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    stop = threading.Event()
    server = threading.Thread(target=serve, args=(listener, stop))
    server.start()
    address = "127.0.0.1:%d" % listener.getsockname()[1]
    proc = subprocess.Popen([path, "-server", address], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(idle)
        if proc.poll() is not None:
            raise SystemExit("%s exited early with %d" % (path, proc.returncode))
        return memory(proc.pid)
    finally:
        proc.terminate()
        proc.wait()
        stop.set()
        server.join()
        listener.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", action="append", required=True, help="LABEL=PATH")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--idle-seconds", type=float, default=5)
    args = ap.parse_args()
    agents = [a.split("=", 1) for a in args.agent]
    results = {label: [] for label, _ in agents}
    for r in range(args.rounds):
        order = agents if r % 2 == 0 else list(reversed(agents))
        for label, path in order:
            results[label].append(measure(path, args.idle_seconds))
    print("median of %d rounds, %g s idle, KiB" % (args.rounds, args.idle_seconds))
    print("%-24s %10s" % ("agent", "file size") + "".join("%10s" % f for f in FIELDS))
    for label, path in agents:
        row = "%-24s %10d" % (label, os.path.getsize(path) // 1024)
        for field in FIELDS:
            row += "%10d" % statistics.median(m[field] for m in results[label])
        print(row)


if __name__ == "__main__":
    main()
