"""Fixtures of the hostile-host tests: children whose names, command
lines and sockets are full of hostile bytes, and what the agent is documented to report for them,
worked out from the bytes of /proc read here."""

import os
import subprocess
import sys
import tempfile
import time

from harness import kill_and_reap

# The agent reads the first 1 MiB of a command line and no more.
CMDLINE_MAX = 1 << 20
CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host_child.py")
SLEEP = "/bin/sleep"
SHELL = "/bin/sh"
QUIET_ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
# Python children run under hostile first arguments, from which Python would otherwise look for
# its library.
PYTHON_ENV = dict(QUIET_ENV, PYTHONHOME="%s:%s" % (sys.prefix, sys.exec_prefix))


def documented_text(raw):
    """The text the agent sends for raw host bytes: valid UTF-8 unchanged, and every byte that
    does not start a valid sequence (stray continuation byte, overlong form, surrogate, code
    point past U+10FFFF, cut sequence) replaced by U+FFFD on its own."""
    out = []
    i = 0
    while i < len(raw):
        b = raw[i]
        n = 1 if b < 0x80 else 2 if 0xC2 <= b <= 0xDF else 3 if 0xE0 <= b <= 0xEF else \
            4 if 0xF0 <= b <= 0xF4 else 0
        if n:
            try:
                out.append(raw[i:i + n].decode("utf-8"))
                i += n
                continue
            except UnicodeDecodeError:
                pass
        out.append("\ufffd")
        i += 1
    return "".join(out)


def read_proc(pid, name, limit=None):
    with open("/proc/%d/%s" % (pid, name), "rb") as f:
        return f.read() if limit is None else f.read(limit)


def cmdline_of(raw):
    """The command line made of raw /proc/PID/cmdline bytes: the first 1 MiB, split at NUL bytes,
    empty pieces dropped, joined with single blanks."""
    return documented_text(b" ".join(p for p in raw[:CMDLINE_MAX].split(b"\0") if p))


def last_element(path):
    stripped = path.rstrip(b"/")
    if not stripped:
        return b"/" if path else b""
    return stripped.rsplit(b"/", 1)[-1]


def name_of(pid):
    """The name the agent reports for a live process: the Name line of its status (as the kernel
    writes it, newline and backslash escaped), completed from the first argument when it is
    15 bytes or longer, or the executable's last path element when it is empty."""
    name = b""
    for line in read_proc(pid, "status").split(b"\n"):
        if line.startswith(b"Name:"):
            name = line.partition(b"\t")[2].strip(b" \t")
            break
    if len(name) >= 15:
        args = read_proc(pid, "cmdline", CMDLINE_MAX)
        if args.endswith(b"\0"):
            args = args[:-1]
        first = args.split(b"\0")[0]
        tail = last_element(first)
        name = tail if tail.startswith(name) else first
    if not name:
        name = last_element(os.fsencode(os.readlink("/proc/%d/exe" % pid)))
    return documented_text(name)


class Expect:
    """What one child must look like in every scan that selects it.

    sockets: entries (dicts of the members to compare) that must all be in its connections;
    exact: then nothing else may be there. cmdline None: not compared (the child keeps
    changing it)."""

    def __init__(self, name, cmdline, sockets=(), exact=True, label=""):
        self.name = name
        self.cmdline = cmdline
        self.sockets = list(sockets)
        self.exact = exact
        self.label = label


def tcp_listener_entry(fd, port):
    return {"fd": fd, "family": 2, "type": 1, "status": "LISTEN", "localaddr": {"port": port},
            "remoteaddr": {"ip": "0.0.0.0", "port": 0}}


def unix_entry(fd, sock_type):
    return {"fd": fd, "family": 1, "type": sock_type, "status": "NONE", "localaddr": {"port": 0},
            "remoteaddr": {"ip": "", "port": 0}}


def entry_matches(entry, want):
    for key, value in want.items():
        if isinstance(value, dict):
            if not isinstance(entry.get(key), dict) or not entry_matches(entry[key], value):
                return False
        elif entry.get(key) != value:
            return False
    return True


class Children:
    """Starts the children of one test and kills them all at the end."""

    def __init__(self):
        self.procs = []
        self._dir = tempfile.TemporaryDirectory(prefix="hostile-host-")
        self.dir = os.fsencode(self._dir.name)

    def _start(self, argv, fds=(), executable=None, stdout=subprocess.DEVNULL, env=QUIET_ENV):
        proc = subprocess.Popen(argv, executable=executable, stdin=subprocess.PIPE,
                                stdout=stdout, stderr=subprocess.DEVNULL, pass_fds=fds, env=env)
        self.procs.append(proc)
        # The kernel sets the new argument list a moment after the old descriptors close, which
        # is when Popen returns: wait for it, so that what is read from /proc belongs to the
        # program started.
        deadline = time.monotonic() + 30
        while not read_proc(proc.pid, "cmdline", 1):
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError("child %d did not start %r" % (proc.pid, argv[:1]))
            time.sleep(0.001)
        return proc

    def sleeper(self, marker, fds=()):
        """A well-behaved child: /bin/sleep with a marked duration."""
        return self._start([SLEEP, "3600.%07d" % marker], fds=fds)

    def shell(self, args, fds=(), link_name=None):
        """/bin/sh waiting for its input, with args after its script; run through a symbolic link
        named link_name (bytes) when given, which the kernel then takes as its name."""
        path = os.fsencode(SHELL)
        if link_name is not None:
            path = os.path.join(self.dir, link_name)
            if not os.path.lexists(path):
                os.symlink(SHELL, path)
        return self._start([path, b"-c", b"read x"] + list(args), fds=fds)

    def named(self, name, argv0, args, fds=()):
        """A Python child that names itself `name` (bytes, set with prctl) and runs under the
        argument list argv0, ..., args."""
        proc = self._start([argv0, b"-S", os.fsencode(CHILD), b"name", name.hex().encode()]
                           + list(args), fds=fds, executable=sys.executable,
                           stdout=subprocess.PIPE, env=PYTHON_ENV)
        if proc.stdout.readline() != b"ready\n":
            raise RuntimeError("child %d could not take the name %r" % (proc.pid, name))
        return proc

    def churner(self, role, args):
        return self._start([os.fsencode(sys.executable), b"-S", os.fsencode(CHILD), role]
                           + list(args), env=PYTHON_ENV)

    @staticmethod
    def kill(proc):
        kill_and_reap(proc)
        for pipe in (proc.stdin, proc.stdout):
            if pipe is not None:
                pipe.close()

    def close(self):
        while self.procs:
            self.kill(self.procs.pop())
        self._dir.cleanup()


