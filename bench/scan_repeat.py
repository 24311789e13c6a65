"""Starts the agent against this script as its server, asks it for a full scan of the host N
times over loopback and prints the median time of one answer and the agent's CPU time; meant to
be run whole under a process timer (/usr/bin/time, or A against B) with sleeping processes
(`sleepers` or `sockholder`) already running, so that it times the agent and not their start.

    python3 bench/scan_repeat.py build/bin/hostagent [--scans 20] [--pids]
"""

import argparse
import os
import socket
import statistics
import subprocess
import time

from framed_peer import Peer


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("agent")
    parser.add_argument("--scans", type=int, default=20)
    args = parser.parse_args()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    agent = subprocess.Popen([args.agent, "-server", "127.0.0.1:%d" % listener.getsockname()[1]],
                             stderr=subprocess.DEVNULL)
    try:
        link = Peer(listener.accept()[0])
        link.call("ping")
        rule = {"rule": {"cmd_line_rules": [{"process_name": ""}]}}
        times, size = [], 0
        for _ in range(args.scans):
            start = time.monotonic()
            _, size = link.call("process.scan", rule)
            times.append(time.monotonic() - start)
        print("%d scans, answer %d bytes: median %.1f ms; agent CPU %.3f s"
              % (args.scans, size, statistics.median(times) * 1000, cpu_seconds(agent.pid)))
    finally:
        agent.kill()
        agent.wait()


if __name__ == "__main__":
    main()
