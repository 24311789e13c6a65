"""Drives the real agent binary over loopback: a listening server that the agent dials, framed
JSON-RPC links over the accepted sockets, and the agent process itself with its descriptor count,
thread count, resident size and exit status."""

import collections
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import threading
import time

# The long forms run when HOSTAGENT_LONG is set to anything but "" or "0".
LONG = os.environ.get("HOSTAGENT_LONG", "") not in ("", "0")

# The agent redials 1 s after a lost connection and 5 s after a failed dial; waits allow for a
# loaded machine and a sanitizer build.
REDIAL_TIMEOUT = 30.0
CALL_TIMEOUT = 60.0

SCAN_ALL = {"rule": {"cmd_line_rules": [{"process_name": ""}]}}


def _source_limit(name, header="pkg/rpc/stream.h"):
    """A size constant of the framing, read from its header so the tests follow it."""
    top = os.environ.get("HOSTAGENT_SOURCE_DIR") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..")
    with open(os.path.join(top, header)) as f:
        for line in f:
            m = re.match(r"inline constexpr \w+ %s = ([0-9 *]+);" % name, line.strip())
            if m:
                value = 1
                for factor in m.group(1).split("*"):
                    value *= int(factor)
                return value
    raise RuntimeError("%s not found in %s" % (name, header))


# Longest header line and largest body the agent reads.
MAX_HEADER_LINE = _source_limit("kMaxHeaderLine")
MAX_BODY = _source_limit("kMaxBody")


def kill_and_reap(proc):
    """SIGKILL for a child (already gone is fine), then waits for it."""
    try:
        proc.send_signal(signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def scale(quick, long):
    return long if LONG else quick


def _unique_members(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("repeated member in %r" % keys)
    return dict(pairs)


def _no_constant(name):
    raise ValueError("%s is not JSON" % name)


def strict_loads(body):
    """Parses one message body as strict JSON: UTF-8 without a bad byte, no raw control
    character in a string, no repeated member, no NaN or Infinity."""
    return json.loads(body.decode("utf-8"), object_pairs_hook=_unique_members,
                      parse_constant=_no_constant)


def frame(body):
    if isinstance(body, str):
        body = body.encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def encode(obj):
    return frame(json.dumps(obj, separators=(",", ":")))


class Listener:
    """The server socket the agent dials."""

    def __init__(self, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf is not None:
            # Inherited by accepted sockets, so a server that stops reading fills up quickly.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]

    def accept(self, timeout=REDIAL_TIMEOUT):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            raise TimeoutError("the agent did not dial within %.0f s" % timeout)
        conn, _ = self.sock.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return Link(conn)

    def close(self):
        self.sock.close()


class Link:
    """One accepted connection, speaking Content-Length framed JSON-RPC."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.heartbeats = 0
        self.next_id = 1
        self.last_body = b""  # the raw bytes of the last message read

    def send(self, data):
        if isinstance(data, dict):
            data = encode(data)
        self.sock.sendall(data)

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no message from the agent in time")
        ready, _, _ = select.select([self.sock], [], [], left)
        if not ready:
            raise TimeoutError("no message from the agent in time")
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError("the agent closed the connection")
        self.buf += chunk

    def read_message(self, timeout=CALL_TIMEOUT):
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buf:
            self._fill(deadline)
        head, _, _ = bytes(self.buf).partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        if len(lines) != 1 or not lines[0].startswith(b"Content-Length: "):
            raise AssertionError("unexpected header block from the agent: %r" % head)
        length = int(lines[0][16:])
        start = len(head) + 4
        while len(self.buf) < start + length:
            self._fill(deadline)
        body = bytes(self.buf[start:start + length])
        del self.buf[:start + length]
        self.last_body = body
        return strict_loads(body)

    def call(self, method, params=None, timeout=CALL_TIMEOUT):
        """Sends one request and returns its response, counting heartbeats met on the way."""
        rid = self.next_id
        self.next_id += 1
        req = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            req["params"] = params
        self.send(req)
        return self.wait_response(rid, timeout)

    def wait_response(self, rid, timeout=CALL_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            msg = self.read_message(max(0.0, deadline - time.monotonic()))
            if msg.get("method") == "system.heartbeat":
                self.heartbeats += 1
                continue
            if msg.get("id") != rid:
                raise AssertionError("response to %r while waiting for %r: %r"
                                     % (msg.get("id"), rid, msg))
            return msg

    def wait_closed(self, timeout=REDIAL_TIMEOUT):
        """True when the agent ends the connection (close or reset) within timeout."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                ready, _, _ = select.select([self.sock], [], [], left)
                if ready and not self.sock.recv(1 << 20):
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True

    def close(self):
        self.sock.close()

    def reset(self):
        """Closes with SO_LINGER 0, so the agent sees a reset instead of an orderly end."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


def agent_path():
    path = os.environ.get("HOSTAGENT_BIN", "")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("HOSTAGENT_BIN must name the built agent (got %r)" % path)
    return path


class Agent:
    """The agent binary as a child process, dialling `address`."""

    def __init__(self, address):
        env = dict(os.environ)
        # A sanitizer build reports leaks when it ends (exit status 23) and stops at the first
        # error; a plain build ignores these.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        self.proc = subprocess.Popen([agent_path(), "-server", address], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        self.pid = self.proc.pid
        # (number, arrival on the monotonic clock, text) of the latest lines on stderr.
        self._tail = collections.deque(maxlen=200)
        self._lines = 0
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()

    def _drain(self):
        for raw in self.proc.stderr:
            with self._cond:
                self._lines += 1
                self._tail.append((self._lines, time.monotonic(),
                                   raw.decode("utf-8", "replace").rstrip("\n")))
                self._cond.notify_all()

    def log_tail(self, n=40):
        with self._cond:
            return "\n".join(line for _, _, line in list(self._tail)[-n:])

    def log_mark(self):
        """The number of the latest line on stderr, for wait_log."""
        with self._cond:
            return self._lines

    def wait_log(self, text, after, timeout):
        """Waits for a line after line number `after` that contains `text`; returns its number
        and its arrival on the monotonic clock, or None on timeout."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for number, at, line in self._tail:
                    if number > after and text in line:
                        return number, at
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def alive(self):
        return self.proc.poll() is None

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def _status(self, key):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def rss_kib(self):
        return self._status("VmRSS")

    def threads(self):
        return self._status("Threads")

    def sanitized(self):
        """True for a sanitizer build, whose memory figures say nothing about leaks."""
        if os.environ.get("HOSTAGENT_SANITIZED"):
            return True
        try:
            with open("/proc/%d/maps" % self.pid) as f:
                maps = f.read()
        except OSError:
            return False
        return "libasan" in maps or "libtsan" in maps or "libubsan" in maps

    def resources(self):
        return {"fds": self.fd_count(), "threads": self.threads(), "rss_kib": self.rss_kib()}

    def terminate(self, timeout=1.0):
        """SIGTERM; returns (exit status or None if still running after timeout, seconds)."""
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            rc = None
        elapsed = time.monotonic() - start
        if rc is not None:
            self._reader.join(10)
        return rc, elapsed

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        self._reader.join(10)
        self.proc.stderr.close()
