"""Small helpers the hub benchmarks share: the load and the JSON-object lines of a command's
output. A framed JSON-RPC message, a free loopback port, a wait, a process's status fields, a
call on the control socket, the log follower and test certificates come from the tests' harness
(tests/tools/hostctl/harness.py), imported here by path."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "tools", "hostctl"))
from harness import (LogFollower, control_call, frame, free_port,  # noqa: E402,F401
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
