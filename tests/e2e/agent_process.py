"""Starts the agent binary as a child process and follows its standard error."""

import os
import re
import shlex
import signal
import struct
import subprocess
import threading
import time

LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+$")


def agent_path():
    path = os.environ.get("HOSTAGENT_BIN", "")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("HOSTAGENT_BIN must name the built agent (got %r)" % path)
    return path


def env_wrapper():
    """The words of HOSTAGENT_WRAP: a command that runs the agent by exec'ing it, so the agent
    keeps the wrapper's pid (for example the kernel floor launcher); empty when unset."""
    return shlex.split(os.environ.get("HOSTAGENT_WRAP", ""))


def emulator():
    """The command that runs the agent when it is built for another machine, from
    HOSTAGENT_EMULATOR (for example "qemu-aarch64-static"); empty for a native agent."""
    return shlex.split(os.environ.get("HOSTAGENT_EMULATOR", ""))


# ELF machine numbers (byte order, word size) and the names "system.os_info" gives them.
ELF_ARCH = {
    (62, 2): "amd64",
    (183, 2): "arm64",
    (3, 1): "386",
    (40, 1): "arm",
    (243, 2): "riscv64",
    (22, 2): "s390x",
}


def build_arch(path):
    """The architecture the binary at `path` was built for, read from its ELF header."""
    with open(path, "rb") as f:
        header = f.read(20)
    if len(header) < 20 or header[:4] != b"\x7fELF":
        raise ValueError("%s is not an ELF file" % path)
    order = "<" if header[5] == 1 else ">"
    machine = struct.unpack(order + "H", header[18:20])[0]
    key = (machine, header[4])
    if key not in ELF_ARCH:
        raise ValueError("%s: no architecture name for ELF machine %d, class %d"
                         % (path, machine, header[4]))
    return ELF_ARCH[key]


def project_version():
    """The version in the project() line of the source tree's CMakeLists.txt."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    with open(top, encoding="utf-8") as f:
        found = re.search(r"^project\(hostagent VERSION (\S+)", f.read(), re.MULTILINE)
    if not found:
        raise ValueError("no project version in %s" % top)
    return found.group(1)


class AgentProcess:
    def __init__(self, server_address, program=None, wrapper=(), env=None):
        """Runs `program` (the agent under test by default) with -server `server_address`, through
        `wrapper` (by default the words of HOSTAGENT_WRAP), a command that ends by executing the
        rest of its arguments in its place, and under the emulator when there is one; `env` adds
        to (or, with None values, removes from) this process's environment."""
        self.argv = emulator() + [program or agent_path(), "-server", server_address]
        self._cond = threading.Condition()
        self._lines = []
        self.started = time.monotonic()
        child_env = dict(os.environ)
        for key, value in (env or {}).items():
            if value is None:
                child_env.pop(key, None)
            else:
                child_env[key] = value
        self.proc = subprocess.Popen(list(wrapper or env_wrapper()) + self.argv,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=child_env)
        self.pid = self.proc.pid
        self._thread = threading.Thread(target=self._follow, daemon=True)
        self._thread.start()

    def _follow(self):
        for raw in self.proc.stderr:
            with self._cond:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    def lines(self):
        with self._cond:
            return list(self._lines)

    def wait_log(self, fragment, timeout=20.0):
        """Returns the first stderr line that contains `fragment`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self._lines:
                    if fragment in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no log line with %r; got %r" % (fragment, self._lines))
                self._cond.wait(left)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout):
        """The exit status, or None if the agent still runs after `timeout` seconds."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self._thread.join(5)
        return rc

    def stop(self):
        """Kills the agent if it still runs; fails if a sanitizer reported on its stderr."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        self._thread.join(5)
        self.proc.stderr.close()
        reports = [line for line in self.lines()
                   if "Sanitizer" in line or "runtime error:" in line]
        if reports:
            raise AssertionError("the agent's sanitizer reported:\n" + "\n".join(self.lines()))
