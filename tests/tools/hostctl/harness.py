"""The fixtures the console's tests and the hub benchmarks share: a framed JSON-RPC message, a free
port, a wait for a condition, a process's status fields, a follower of a process's log lines, a
`hostctl serve` (alone or linked to NATS), a fake agent, nats-server, and a call straight on the
control socket. Every read here has a time bound.

The tests import it from beside them; a benchmark imports it by path (bench/hub_common.py)."""

import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time

HOSTCTL = os.environ.get("HOSTCTL_BIN", "build/bin/hostctl")
AGENT = os.environ.get("HOSTAGENT_BIN", "build/bin/hostagent")
NATS_SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"

# The bound of every wait, in seconds.
WAIT = 20


def frame(obj):
    """`obj` as JSON behind its Content-Length header, as the agent frames a message."""
    body = json.dumps(obj, separators=(",", ":")).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(predicate, what, wait=WAIT):
    """The first true value of predicate(), asked every 50 ms for at most `wait` seconds."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def status(pid, key):
    """A numeric field of /proc/PID/status (VmRSS, VmHWM, Threads, FDSize, ...), or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        return None
    return None


def read_frame(sock, buf):
    """One framed body from `sock` (bytes already read in `buf`, a bytearray): the body, or None
    at the end of the stream. Each read is bound by the socket's timeout."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return None
        buf += chunk
    head, _, rest = bytes(buf[:buf.index(b"\r\n\r\n") + 4]).partition(b"\r\n\r\n")
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    start = len(head) + 4
    while len(buf) < start + length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return None
        buf += chunk
    body = bytes(buf[start:start + length])
    del buf[:start + length]
    return body


def control_call(control, method, agent, params=None, timeout_ms=15000, wait=WAIT):
    """A "call" straight on the control socket: the bodies of its "answer" notifications, as
    sent, once the call has ended. Each read waits `wait` seconds at most."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(wait)
    s.connect(control)
    try:
        call = {"method": method, "agents": [agent], "all": False, "timeout_ms": timeout_ms}
        if params is not None:
            call["params"] = params
        s.sendall(frame({"jsonrpc": "2.0", "id": 1, "method": "call", "params": call}))
        buf = bytearray()
        answers = []
        while True:
            body = read_frame(s, buf)
            if body is None:
                raise AssertionError("the serve closed the call before its end")
            if body.startswith(b'{"jsonrpc":"2.0","method":"answer"'):
                answers.append(body)
            elif b'"id":1' in body:
                return answers
    finally:
        s.close()


def read_line(pipe, what, wait=WAIT):
    """The next line of a child's output pipe, read within `wait` seconds; fails the test
    otherwise. A reader thread holds the pipe so that a line that never comes cannot hang the
    suite; it is left to end with the pipe."""
    got = []
    done = threading.Event()

    def read():
        try:
            got.append(pipe.readline())
        finally:
            done.set()

    threading.Thread(target=read, daemon=True).start()
    if not done.wait(wait):
        raise AssertionError("%s: no line within %ss" % (what, wait))
    return got[0]


class LogFollower:
    """The lines a process writes to its standard error (a text pipe), read as they come, in
    `lines`; None ends them once the process has closed it. With `log`, the path of the file the
    process writes them to instead (a long run's log, kept out of this process), they are read
    from that file whenever asked for."""

    def __init__(self, proc, who, log=None):
        self.proc = proc
        self.who = who
        self.log = log
        self.lines = []
        self.cond = threading.Condition()
        if log is None:
            threading.Thread(target=self._follow, daemon=True).start()

    def _read_log(self):
        """With a log file: `lines` as the file holds them now, whole lines only, with None at
        the end once the process has ended. Called with `cond` held."""
        ended = self.proc.poll() is not None
        with open(self.log, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        self.lines = text.split("\n")[:-1] + ([None] if ended else [])

    def _follow(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_log(self, fragment, count=1, wait=WAIT):
        """The count-th line that holds `fragment`, once logged, within `wait` seconds."""
        deadline = time.monotonic() + wait
        with self.cond:
            while True:
                if self.log is not None:
                    self._read_log()
                found = [line for line in self.lines if line and fragment in line]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0 or None in self.lines:
                    raise AssertionError("%s never logged %r; it logged:\n%s"
                                         % (self.who, fragment,
                                            "\n".join(filter(None, self.lines))))
                self.cond.wait(left if self.log is None else min(left, 0.05))

    def logged(self, fragment):
        with self.cond:
            if self.log is not None:
                self._read_log()
            return [line for line in self.lines if line and fragment in line]

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(WAIT)


class FakeAgent:
    """Dials the serve and answers "system.os_info" with its own host name. `answers` maps a
    method to its result; a method missing from it is read and left unanswered. With `flood`
    it sends notifications without pause and never reads again after it has given its name.
    `raw` maps a method to the bytes of its result, sent as they are (a hostile agent's text).
    With `tls` (an ssl.SSLContext) it speaks TLS, with the context's certificate when it has
    one."""

    def __init__(self, port, name, answers=None, flood=False, heartbeat=False, errors=None,
                 source=None, raw=None, tls=None):
        self.name = name
        self.answers = answers or {}
        self.raw = raw or {}
        self.errors = errors or {}
        self.flood = flood
        self.heartbeat = heartbeat
        self.seen = []
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT,
                                             source_address=(source, 0) if source else None)
        self.address = "%s:%d" % self.sock.getsockname()
        if tls is not None:
            self.sock = tls.wrap_socket(self.sock, server_hostname="127.0.0.1")
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _read(self, f):
        length = None
        while True:
            line = f.readline()
            if not line:
                return None
            if line in (b"\r\n", b"\n"):
                break
            key, _, value = line.decode().partition(":")
            if key.strip().lower() == "content-length":
                length = int(value)
        return json.loads(f.read(length))

    def _run(self):
        f = self.sock.makefile("rb")
        try:
            while not self.stopped.is_set():
                msg = self._read(f)
                if msg is None:
                    return
                self.seen.append(msg.get("method"))
                if msg.get("method") == "system.os_info":
                    self.sock.sendall(frame({"jsonrpc": "2.0", "id": msg["id"], "result": {
                        "hostname": self.name, "os": "linux", "arch": "amd64", "cpus": 3}}))
                elif msg.get("method") in self.raw:
                    body = b'{"jsonrpc":"2.0","id":%d,"result":%s}' % (
                        msg["id"], self.raw[msg["method"]])
                    self.sock.sendall(b"Content-Length: %d\r\n\r\n" % len(body))
                    self.sock.sendall(body)
                elif msg.get("method") in self.answers:
                    self.sock.sendall(frame({"jsonrpc": "2.0", "id": msg["id"],
                                             "result": self.answers[msg["method"]]}))
                elif msg.get("method") in self.errors:
                    self.sock.sendall(frame({"jsonrpc": "2.0", "id": msg["id"],
                                             "error": self.errors[msg["method"]]}))
                elif msg.get("method") == "system.identity":
                    # As an agent older than that method answers it.
                    self.sock.sendall(frame({"jsonrpc": "2.0", "id": msg["id"], "error": {
                        "code": -32601, "message": "method not found"}}))
                if msg.get("method") == "system.identity":
                    # The serve asks who it is with two requests; after both, it is held.
                    if self.heartbeat:
                        self.sock.sendall(frame({"jsonrpc": "2.0", "method": "system.heartbeat",
                                                 "params": {"timestamp": int(time.time()),
                                                            "client_id": self.name, "load": 0}}))
                    if self.flood:
                        self._flood()
                        return
        except (OSError, ValueError):
            pass

    def _flood(self):
        note = frame({"jsonrpc": "2.0", "method": "flood.note", "params": {"pad": "x" * 200}})
        self.sock.settimeout(0.2)
        while not self.stopped.is_set():
            try:
                self.sock.sendall(note * 50)
            except socket.timeout:
                continue  # the serve's inbox is full: it reads no more from us, as it should
            except OSError:
                return

    def closed_by_peer(self, within=WAIT):
        """True once the serve has ended the link (the agent's reader has stopped), within
        `within` seconds."""
        self.thread.join(within)
        return not self.thread.is_alive()

    def close(self):
        self.stopped.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(WAIT)


class Serve(LogFollower):
    """A running `hostctl serve` on a free port of `listen`'s address (loopback unless told)
    with its control socket at `control`, and `timeout` as its calls' timeout (None: the
    serve's own). With `log`, a file's path, its log goes to that file (see LogFollower).
    `binary` is the hostctl to run, HOSTCTL unless told."""

    def __init__(self, control, expect_start=True, limits=(), log=None, listen="127.0.0.1:0",
                 timeout="5s", binary=None):
        self.control = control
        self.binary = binary or HOSTCTL
        args = [self.binary, "serve", "--listen", listen]
        if timeout is not None:
            args += ["--timeout", timeout]
        args += ["--control", control] + list(limits)
        stderr = open(log, "w") if log is not None else subprocess.PIPE
        try:
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=stderr, text=True)
        finally:
            if log is not None:
                stderr.close()
        super().__init__(proc, "serve", log)
        self.port = None
        if expect_start:
            line = self.wait_log("serving agents on")
            self.port = int(re.search(r"[\d.]+:(\d+) ?[;(]", line).group(1))


def hostctl(control, *args, timeout=WAIT):
    return subprocess.run([HOSTCTL, "--control", control] + list(args), capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def agents(control):
    r = hostctl(control, "agents", "--json")
    held = [json.loads(line) for line in r.stdout.splitlines()]
    # 1 says that an agent is stale or lost, and only that.
    alarmed = any(a.get("state") in ("stale", "lost") for a in held)
    assert r.returncode == (1 if alarmed else 0), r.stderr
    return held


class NatsServer:
    """nats-server from its Debian package on a free port, with a config of its own; messages
    up to 16 MB pass, so that a hub has to drop a large one itself."""

    def __init__(self, directory, max_payload=16777216, extra=""):
        self.port = free_port()
        self.config = os.path.join(directory, "nats-%d.conf" % self.port)
        with open(self.config, "w") as f:
            f.write("listen: 127.0.0.1:%d\nmax_payload: %d\n%s\n" % (self.port, max_payload,
                                                                     extra))
        self.url = "nats://127.0.0.1:%d" % self.port
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen([NATS_SERVER, "-c", self.config], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._answers, "nats-server on port %d" % self.port)

    def _answers(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(WAIT)


class FleetHub(LogFollower):
    """`hostctl serve --nats` on a free loopback port, with its own control socket, announcing
    itself every `announce`."""

    def __init__(self, directory, name, nats_url, announce="1s"):
        self.control = os.path.join(directory, name + ".sock")
        proc = subprocess.Popen(
            [HOSTCTL, "serve", "--listen", "127.0.0.1:0", "--control", self.control,
             "--stale-after", "1h", "--nats", nats_url, "--nats-announce", announce],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)
        super().__init__(proc, "hub")
        line = self.wait_log("serving agents on")
        self.port = int(re.search(r"127\.0\.0\.1:(\d+);", line).group(1))
        self.id = re.search(r"as hub (\S+)$", self.wait_log("fleet: linked to NATS")).group(1)

    def held(self):
        r = subprocess.run([HOSTCTL, "--control", self.control, "agents", "--json"],
                           capture_output=True, text=True, timeout=WAIT,
                           stdin=subprocess.DEVNULL)
        return [json.loads(line) for line in r.stdout.splitlines()]


def make_certificates(directory, names):
    """A CA for each of `names`' CAs and a certificate from it for each name, with the openssl
    command, in `directory`: names maps a certificate's name to (its CA's name, its extension
    lines or ""). Each key is readable by its owner only. Returns path(name)."""
    def openssl(*args):
        r = subprocess.run(["openssl"] + list(args), capture_output=True, timeout=60,
                           cwd=directory)
        if r.returncode != 0:
            raise AssertionError("openssl %s: %s" % (args[0], r.stderr))

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for ca in sorted({ca for ca, _ in names.values()}):
        openssl("req", "-x509", *ec, "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2",
                "-subj", "/CN=test " + ca)
    for name, (ca, ext) in names.items():
        extra = []
        if ext:
            with open(os.path.join(directory, name + ".ext"), "w") as f:
                f.write(ext)
            extra = ["-extfile", name + ".ext"]
        openssl("req", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                "/CN=" + name)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                "-CAcreateserial", "-out", name + ".pem", "-days", "2", *extra)
        os.chmod(os.path.join(directory, name + ".key"), 0o600)
    return lambda name: os.path.join(directory, name)


def client_context(ca, cert=None, key=None):
    """A TLS client's context that trusts `ca`, with a certificate of its own when given."""
    ctx = ssl.create_default_context(cafile=ca)
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx
