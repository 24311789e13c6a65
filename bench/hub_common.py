"""Small helpers the hub benchmarks share: the load, a process's status fields, a free loopback
port, the JSON-object lines of a command's output, and a framed JSON-RPC message."""

import json
import socket


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def status(pid, key):
    """A numeric field of /proc/PID/status (VmRSS, Threads, ...), or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        return None
    return None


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


def free_port(host="127.0.0.1"):
    s = socket.socket()
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def frame(obj):
    """`obj` as JSON behind its Content-Length header, as the agent frames a message."""
    body = json.dumps(obj, separators=(",", ":")).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body
