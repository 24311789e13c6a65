"""What the agent keeps after large scan answers: its resident size idle, then after each of a
few scans whose answer runs to megabytes (children with 1.1 MB command lines).

    python3 bench/retained_memory.py build/bin/hostagent [--children 10] [--scans 3]
"""

import argparse
import socket
import subprocess
import sys
import time

from framed_peer import Peer


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("agent")
    parser.add_argument("--children", type=int, default=10)
    parser.add_argument("--scans", type=int, default=3)
    args = parser.parse_args()
    # One argument may hold at most 128 KiB: eleven of 100 kB make a 1.1 MB command line.
    kids = [subprocess.Popen([sys.executable, "-S", "-c", "import time; time.sleep(600)"]
                             + ["a" * 100000] * 11) for _ in range(args.children)]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    agent = subprocess.Popen([args.agent, "-server", "127.0.0.1:%d" % listener.getsockname()[1]],
                             stderr=subprocess.DEVNULL)
    try:
        link = Peer(listener.accept()[0])
        time.sleep(0.5)  # the children are past exec
        link.call("ping")
        print("idle: %d KiB" % rss_kib(agent.pid))
        for i in range(args.scans):
            _, size = link.call("process.scan", {"rule": {"pids": [k.pid for k in kids]}})
            print("after scan %d (answer %d bytes): %d KiB" % (i + 1, size, rss_kib(agent.pid)))
    finally:
        agent.kill()
        for k in kids:
            k.kill()


if __name__ == "__main__":
    main()
