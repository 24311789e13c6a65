"""A scan of known child processes, checked against psutil's independent reading of /proc."""

import collections
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import psutil

from agent_process import AgentProcess
from host_facts import (agent_status, first_ipv4, joined_cmdline, process_sockets,
                        unmapped)
from peer import Listener

HOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "socket_holder.py")
NO_SUCH_PID = 2147483647  # above any pid_max


def wait_until(check, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise TimeoutError("condition not reached")
        time.sleep(0.05)


def psutil_status(pid):
    try:
        return psutil.Process(pid).status()
    except psutil.NoSuchProcess:
        return None


class ScanOracleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.token = "e2e-" + uuid.uuid4().hex[:12]
        cls.tmp = tempfile.TemporaryDirectory(prefix="hostagent-e2e-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.children = []
        # A holder of every kind of socket, that burned some CPU and keeps empty and blank-holding
        # arguments in its command line.
        cls.holder = cls._start_holder(["--name", "e2e-sockets", "--burn", "0.4", "--unix-dir",
                                        cls.tmp.name, cls.token, "", "two words"])
        # A socket-less holder with a zombie child.
        cls.parent = cls._start_holder(["--name", "e2e-parent", "--zombie", cls.token])
        cls.zombie = cls.parent["zombie"]
        cls.sleeper = cls._start(["sleep", "300"])
        cls.stopped = cls._start(["sleep", "301"])
        os.kill(cls.stopped.pid, signal.SIGSTOP)
        wait_until(lambda: psutil_status(cls.stopped.pid) == psutil.STATUS_STOPPED)
        wait_until(lambda: psutil_status(cls.zombie) == psutil.STATUS_ZOMBIE)

        cls.listener = Listener()
        cls.addClassCleanup(cls.listener.close)
        cls.agent = AgentProcess(cls.listener.address)
        cls.addClassCleanup(cls.agent.stop)
        cls.link = cls.listener.accept()
        cls.addClassCleanup(cls.link.close)
        cls.host_ip = first_ipv4()

    @classmethod
    def _start(cls, argv, **kw):
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, **kw)
        cls.children.append(proc)
        if len(cls.children) == 1:
            cls.addClassCleanup(cls._stop_children)
        return proc

    @classmethod
    def _start_holder(cls, args):
        proc = cls._start([sys.executable, HOLDER] + args)
        line = proc.stdout.readline()
        if not line:
            raise RuntimeError("socket holder %r did not start" % args)
        report = json.loads(line)
        report["proc"] = proc
        return report

    @classmethod
    def _stop_children(cls):
        for proc in cls.children:
            if proc.poll() is None:
                proc.kill()
            proc.wait(10)
            proc.stdin.close()
            proc.stdout.close()

    def scan(self, rule):
        resp = self.link.call("process.scan", {"rule": rule}, timeout=60)
        self.assertNotIn("error", resp)
        return resp["result"]["processes"] or []

    def pids(self):
        return sorted([self.holder["pid"], self.parent["pid"], self.zombie, self.sleeper.pid,
                       self.stopped.pid])

    def test_facts_agree_with_psutil(self):
        asked = self.pids()
        before = time.time()
        procs = self.scan({"pids": [NO_SUCH_PID, asked[0]] + asked + [asked[-1]]})
        # Each process once, in ascending pid order, the missing pid left out.
        self.assertEqual([p["pid"] for p in procs], asked)
        for got in procs:
            with self.subTest(pid=got["pid"]):
                oracle = psutil.Process(got["pid"])
                self.assertEqual(got["name"], oracle.name())
                try:
                    args = oracle.cmdline()
                except psutil.ZombieProcess:
                    args = []
                self.assertEqual(got["cmdline"], joined_cmdline(args))
                self.assertEqual(got["status"], agent_status(oracle.status()))
                self.assertEqual(got["create_time"] % 1000, 0)
                self.assertLessEqual(abs(got["create_time"] / 1000 - oracle.create_time()), 1.0)
                self.assertAlmostEqual(got["memory_percent"], oracle.memory_percent(),
                                       delta=0.05 * oracle.memory_percent() + 1e-4)
                # The agent's share is the busy time over the life of the process, counted from
                # its whole-second create time at some instant during the scan: it lies between
                # the shares at the scan's start and at this reading (plus a tick of slack).
                times = oracle.cpu_times()
                busy = times.user + times.system + getattr(times, "iowait", 0.0)
                born = got["create_time"] / 1000
                low = max(busy - 0.02, 0) * 100 / (time.time() - born)
                high = (busy + 0.02) * 100 / (before - born)
                self.assertGreaterEqual(got["cpu_percent"], low * 0.95 - 0.01)
                self.assertLessEqual(got["cpu_percent"], high * 1.05 + 0.01)

    def test_known_names_states_and_arguments(self):
        procs = {p["pid"]: p for p in self.scan({"pids": self.pids()})}
        holder = procs[self.holder["pid"]]
        self.assertEqual(holder["name"], "e2e-sockets")
        self.assertTrue(holder["cmdline"].endswith(self.token + " two words"), holder["cmdline"])
        self.assertGreater(holder["cpu_percent"], 0)
        self.assertEqual(procs[self.parent["pid"]]["connections"], None)
        self.assertEqual(procs[self.sleeper.pid]["status"], "sleep")
        self.assertEqual(procs[self.sleeper.pid]["cmdline"], "sleep 300")
        self.assertEqual(procs[self.stopped.pid]["status"], "stop")
        self.assertEqual(procs[self.zombie]["status"], "zombie")
        self.assertEqual(procs[self.zombie]["cmdline"], "")
        self.assertEqual(procs[self.zombie]["connections"], None)

    def test_rules_select_what_psutil_finds(self):
        rules = [{"process_name": "E2E-", "arg_keyword": self.token}]
        expected = sorted(
            p.pid for p in psutil.process_iter()
            if self._matches(p, "e2e-", self.token))
        self.assertEqual([p["pid"] for p in self.scan({"cmd_line_rules": rules})], expected)
        self.assertEqual(expected, sorted([self.holder["pid"], self.parent["pid"]]))
        # A keyword spanning two arguments; the first matching rule wins, each process once.
        rules = [{"arg_keyword": self.token + " two"},
                 {"process_name": "e2e-sockets", "arg_keyword": self.token}]
        self.assertEqual([p["pid"] for p in self.scan({"cmd_line_rules": rules})],
                         [self.holder["pid"]])
        # The keyword is case-sensitive.
        rules = [{"arg_keyword": self.token.upper()}]
        self.assertEqual(self.scan({"cmd_line_rules": rules}), [])

    @staticmethod
    def _matches(proc, name_part, keyword):
        try:
            return (name_part in proc.name().lower()
                    and keyword in joined_cmdline(proc.cmdline()))
        except (psutil.NoSuchProcess, psutil.AccessDenied):
            return False

    def test_sockets_agree_with_psutil(self):
        pid = self.holder["pid"]
        (got,) = self.scan({"pids": [pid]})
        conns = got["connections"]
        oracle = process_sockets(psutil.Process(pid))

        # The one documented difference: every local address is the host's IPv4 address.
        self.assertEqual({c["localaddr"]["ip"] for c in conns}, {self.host_ip})

        inet = sorted(self._agent_key(c) for c in conns if c["family"] != socket.AF_UNIX)
        expected = sorted(self._psutil_key(c) for c in oracle if c.family != socket.AF_UNIX)
        self.assertEqual(inet, expected)
        kinds = collections.Counter((k[1], k[2], k[6]) for k in inet)
        want = {(socket.AF_INET, socket.SOCK_STREAM, "LISTEN"): 1,
                (socket.AF_INET, socket.SOCK_STREAM, "ESTABLISHED"): 2,
                (socket.AF_INET, socket.SOCK_DGRAM, "NONE"): 2}
        if self.holder["ipv6"]:
            want[(socket.AF_INET6, socket.SOCK_STREAM, "LISTEN")] = 2
            want[(socket.AF_INET6, socket.SOCK_STREAM, "ESTABLISHED")] = 1
            want[(socket.AF_INET6, socket.SOCK_DGRAM, "NONE")] = 1
            want[(socket.AF_INET, socket.SOCK_STREAM, "ESTABLISHED")] = 3
        self.assertEqual(dict(kinds), want)

        # Unix sockets: the agent lists one entry per distinct (type, path) and sends no path,
        # so compare the types of the distinct sockets.
        unix = sorted(c["type"] for c in conns if c["family"] == socket.AF_UNIX)
        distinct = {(int(c.type), c.laddr) for c in oracle if c.family == socket.AF_UNIX}
        self.assertEqual(unix, sorted(t for t, _ in distinct))
        self.assertEqual(unix, sorted([socket.SOCK_STREAM, socket.SOCK_STREAM, socket.SOCK_DGRAM,
                                       socket.SOCK_SEQPACKET]))
        for c in conns:
            if c["family"] == socket.AF_UNIX:
                self.assertEqual(c["localaddr"]["port"], 0)
                self.assertEqual(c["remoteaddr"], {"ip": "", "port": 0})
                self.assertEqual(c["status"], "NONE")

    @staticmethod
    def _agent_key(c):
        return (c["fd"], c["family"], c["type"], c["localaddr"]["port"], c["remoteaddr"]["ip"],
                c["remoteaddr"]["port"], c["status"])

    @staticmethod
    def _psutil_key(c):
        if c.raddr:
            rip, rport = unmapped(c.raddr.ip), c.raddr.port
        else:
            rip, rport = ("0.0.0.0" if c.family == socket.AF_INET else "::"), 0
        return (c.fd, int(c.family), int(c.type), c.laddr.port, rip, rport, c.status)


if __name__ == "__main__":
    unittest.main()
