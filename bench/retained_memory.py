"""What the agent holds while it answers large scans and what it keeps after them: its resident
size idle, then for each of a few scans the peak while it answered (VmHWM, reset before each
scan) over its size just before, as a multiple of the answer's size, and its size after.

    python3 bench/retained_memory.py build/bin/hostagent [--children 10] [--scans 3]
    python3 bench/retained_memory.py build/bin/hostagent --children 3000 --arg-kb 0 --full

By default ten children carry 1.1 MB command lines and the scan names their PIDs (answers of
about 11 MB). With --arg-kb 0 the children are `sleep` processes with short command lines, and
--full scans every process on the host, as a console's full scan does.
"""

import argparse
import socket
import subprocess
import sys
import time

from framed_peer import Peer


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def reset_peak(pid):
    """Sets the process's VmHWM back to its current resident size."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def start_children(count, arg_kb):
    if arg_kb <= 0:
        return [subprocess.Popen(["sleep", "600"]) for _ in range(count)]
    # One argument may hold at most 128 KiB: the command line is made of 100 kB arguments.
    pieces = max(1, arg_kb * 1000 // 100000)
    return [subprocess.Popen([sys.executable, "-S", "-c", "import time; time.sleep(600)"]
                             + ["a" * 100000] * pieces) for _ in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("agent")
    parser.add_argument("--children", type=int, default=10)
    parser.add_argument("--arg-kb", type=int, default=1100,
                        help="size of each child's command line in kB; 0: `sleep 600`")
    parser.add_argument("--full", action="store_true", help="scan every process on the host")
    parser.add_argument("--scans", type=int, default=3)
    args = parser.parse_args()
    kids = start_children(args.children, args.arg_kb)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    agent = subprocess.Popen([args.agent, "-server", "127.0.0.1:%d" % listener.getsockname()[1]],
                             stderr=subprocess.DEVNULL)
    if args.full:
        rule = {"cmd_line_rules": [{"process_name": ""}]}
    else:
        rule = {"pids": [k.pid for k in kids]}
    try:
        link = Peer(listener.accept()[0])
        time.sleep(0.5 + args.children / 2000)  # the children are past exec
        link.call("ping")
        print("idle: %d KiB" % status_kib(agent.pid, "VmRSS"))
        for i in range(args.scans):
            before = status_kib(agent.pid, "VmRSS")
            reset_peak(agent.pid)
            msg, size = link.call("process.scan", {"rule": rule})
            peak = status_kib(agent.pid, "VmHWM")
            found = len((msg.get("result") or {}).get("processes") or [])
            print("scan %d: %d processes, answer %d bytes; peak %d KiB, %d KiB over the %d KiB "
                  "before (%.2fx the answer); after: %d KiB"
                  % (i + 1, found, size, peak, peak - before, before,
                     (peak - before) * 1024.0 / size, status_kib(agent.pid, "VmRSS")))
    finally:
        agent.kill()
        for k in kids:
            k.kill()
        for k in kids:
            k.wait()


if __name__ == "__main__":
    main()
