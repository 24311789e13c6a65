"""Small helpers the hub benchmarks share: the load, the JSON-object lines of a command's
output, a table of measures, a serve for a long run, a hostctl command on its control socket, and the end of a
process. A framed JSON-RPC message, a free loopback port, a wait, a process's status fields, a
call on the control socket, the log follower, the serve and test certificates come from the
tests' harness (tests/tools/hostctl/harness.py), imported here by path."""

import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "tools", "hostctl"))
from harness import (LogFollower, Serve, control_call, frame, free_port,  # noqa: E402,F401
                     make_certificates, read_frame, status, wait_for)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def json_objects(text):
    """The lines of `text` that parse as JSON objects."""
    out = []
    for line in text.splitlines():
        try:
            v = json.loads(line)
        except ValueError:
            continue
        if isinstance(v, dict):
            out.append(v)
    return out


def print_rows(rows):
    """`rows` (a measure's name to its value) as a Markdown table."""
    print("| Measure | Value |")
    print("|---|---|")
    for k, v in rows.items():
        print("| %s | %s |" % (k, str(v).replace("|", "\\|")))


def long_serve(hostctl, control, log, listen="127.0.0.1:0", extra=()):
    """`hostctl serve` for a benchmark's run: its log in the file `log`, the serve's own call
    timeout, `extra` arguments after the control socket's."""
    return Serve(control, limits=list(extra), log=log, listen=listen, timeout=None,
                 binary=hostctl)


def run_hostctl(serve, *args, timeout=60):
    """A hostctl command on `serve`'s control socket, its output as text."""
    return subprocess.run([serve.binary, "--control", serve.control, *args],
                          capture_output=True, text=True, timeout=timeout)


def end(proc, wait=30, sig=signal.SIGTERM):
    """Ends `proc` if it still runs: `sig`, then SIGKILL after `wait` seconds. Its exit status."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        proc.wait(wait)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return proc.returncode
