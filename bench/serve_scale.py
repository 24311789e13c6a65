"""One `hostctl serve` holding many real agents: how long it takes to hold them all, what a
scan of every agent costs, and whether the serve's descriptors come back after agents go.

    python3 bench/serve_scale.py --hostctl build/bin/hostctl --agent build/bin/hostagent \
        [--agents 200] [--replace 50]

Prints a Markdown table of the figures (bench/RESULTS.md keeps one run).
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from hub_common import Serve, end, status


def descriptors(pid):
    # A control connection is closed when the serve reaps its thread, within 200 ms of its end.
    time.sleep(0.5)
    return len(os.listdir("/proc/%d/fd" % pid))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hostctl", default="build/bin/hostctl")
    ap.add_argument("--agent", default="build/bin/hostagent")
    ap.add_argument("--agents", type=int, default=200)
    ap.add_argument("--replace", type=int, default=50)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="serve_scale_")
    control = os.path.join(tmp, "ctl.sock")
    # Its log is followed, so that it never blocks on a full pipe.
    serve = Serve(control, timeout=None, binary=args.hostctl)
    pid = serve.proc.pid

    def hostctl(*a):
        return subprocess.run([args.hostctl, "--control", control] + list(a),
                              capture_output=True, text=True, timeout=120)

    def held():
        # Lost agents stay listed (and make `agents` exit 1): count the live ones.
        r = hostctl("agents", "--json")
        if r.returncode not in (0, 1):
            return []
        listed = [json.loads(line) for line in r.stdout.splitlines()]
        return [a for a in listed if a.get("state", "up") != "lost"]

    def wait_held(n, what):
        started = time.monotonic()
        while time.monotonic() - started < 120:
            got = held()
            if len(got) == n:
                return time.monotonic() - started, got
            time.sleep(0.1)
        raise RuntimeError("the serve never held %d agents (%s); it holds %d"
                           % (n, what, len(held())))

    def start_agent():
        return subprocess.Popen([args.agent, "-server", "127.0.0.1:%d" % serve.port],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    rows = []
    agents = []
    try:
        base_fds = descriptors(pid)
        rows.append(("serve alone: descriptors / threads / VmRSS",
                     "%d / %s / %s kB" % (base_fds, status(pid, "Threads"),
                                          status(pid, "VmRSS"))))
        started = time.monotonic()
        agents = [start_agent() for _ in range(args.agents)]
        wait_held(args.agents, "at start")
        rows.append(("%d agents started until `agents` lists all" % args.agents,
                     "%.2f s" % (time.monotonic() - started)))
        listing = hostctl("agents")
        assert listing.returncode in (0, 1) and len(held()) == args.agents
        full_fds = descriptors(pid)
        rows.append(("%d held: descriptors / threads / VmRSS" % args.agents,
                     "%d / %s / %s kB" % (full_fds, status(pid, "Threads"),
                                          status(pid, "VmRSS"))))

        times = []
        for _ in range(args.runs):
            t0 = time.monotonic()
            r = hostctl("--all", "--json", "scan", "--pid", str(pid))
            times.append(time.monotonic() - t0)
            answers = [json.loads(line) for line in r.stdout.splitlines()]
            ok = [a for a in answers
                  if [p["pid"] for p in a.get("result", {}).get("processes", [])] == [pid]]
            if r.returncode != 0 or len(ok) != args.agents:
                raise RuntimeError("scan --all: status %d, %d good answers of %d\n%s"
                                   % (r.returncode, len(ok), len(answers), r.stderr))
        rows.append(("`scan --all --pid SERVE --json`, %d answers: wall time, median of %d "
                     "(min-max)" % (args.agents, args.runs),
                     "%.0f ms (%.0f-%.0f)" % (statistics.median(times) * 1000,
                                              min(times) * 1000, max(times) * 1000)))
        t0 = time.monotonic()
        table = hostctl("--all", "scan", "--pid", str(pid))
        rows.append(("`scan --all --pid SERVE` as a table (%d lines)"
                     % len(table.stdout.splitlines()),
                     "%.0f ms" % ((time.monotonic() - t0) * 1000)))
        rows.append(("after the scans: descriptors / VmRSS",
                     "%d / %s kB" % (descriptors(pid), status(pid, "VmRSS"))))

        for p in agents[:args.replace]:
            p.send_signal(signal.SIGKILL)
        for p in agents[:args.replace]:
            p.wait()
        waited, _ = wait_held(args.agents - args.replace, "after the kill")
        rows.append(("%d agents killed: list follows within" % args.replace, "%.2f s" % waited))
        rows.append(("%d held: descriptors / threads"
                     % (args.agents - args.replace),
                     "%d / %s" % (descriptors(pid), status(pid, "Threads"))))
        agents = agents[args.replace:] + [start_agent() for _ in range(args.replace)]
        waited, _ = wait_held(args.agents, "after the restart")
        rows.append(("%d started again: list follows within" % args.replace, "%.2f s" % waited))
        # Threads of agents that went are joined at the serve's next accept round.
        time.sleep(0.5)
        again_fds = descriptors(pid)
        rows.append(("%d held again: descriptors / threads / VmRSS" % args.agents,
                     "%d / %s / %s kB" % (again_fds, status(pid, "Threads"),
                                          status(pid, "VmRSS"))))
        if again_fds != full_fds:
            rows.append(("DESCRIPTOR LEAK", "%d before, %d after" % (full_fds, again_fds)))
    finally:
        for p in agents:
            p.kill()
        for p in agents:
            p.wait()
        rc = end(serve.proc, 30)
        rows.append(("serve on SIGTERM: exit status, control socket removed",
                     "%d, %s" % (rc, "yes" if not os.path.exists(control) else "NO")))

    print("| Measure | Value |")
    print("|---|---|")
    for name, value in rows:
        print("| %s | %s |" % (name, value))
    return 0 if all(name != "DESCRIPTOR LEAK" for name, _ in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
