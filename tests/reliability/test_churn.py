"""A churning host: scans of every process run back to back while thousands of short-lived
processes, some of them holding sockets, are started and killed. Every scan must answer, every
process in it must be internally consistent, the long-lived children must be in every scan with
their sockets, and the agent must come through it unharmed."""

import collections
import os
import random
import re
import socket
import subprocess
import sys
import threading

from agent_case import AgentCase
from harness import SCAN_ALL, kill_and_reap, scale

SLEEP = "/bin/sleep"
# Children run "sleep <seconds>.<id>": the fraction carries an id unique to each child, so a
# command line names exactly one spawn and thus one PID.
MARKED = re.compile(r"^sleep (\d+)\.(\d{7})$")
TCP_STATES = {"", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
              "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING"}


class Children:
    """Children started with a marker; remembers which PID each marker got."""

    def __init__(self):
        self.pid_of = {}
        self.next_id = 1
        self.live = collections.deque()

    def spawn(self, seconds, fds=()):
        cid = self.next_id
        self.next_id += 1
        proc = subprocess.Popen([SLEEP, "%d.%07d" % (seconds, cid)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                pass_fds=fds)
        self.pid_of[cid] = proc.pid
        return cid, proc

    kill = staticmethod(kill_and_reap)


class ChurnTest(AgentCase):

    def setUp(self):
        super().setUp()
        self.children = Children()
        self.sockets = []
        self.sentinels = []  # (id, proc, fd, port)
        self.addCleanup(self._stop_children)
        for _ in range(3):
            lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            lst.bind(("127.0.0.1", 0))
            lst.listen(1)
            self.sockets.append(lst)
            cid, proc = self.children.spawn(3600, fds=(lst.fileno(),))
            self.sentinels.append((cid, proc, lst.fileno(), lst.getsockname()[1]))
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        tcp6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.sockets += [udp, unix, tcp6]
        self.pool = [s.fileno() for s in self.sockets]

    def _stop_children(self):
        for _, proc, _, _ in self.sentinels:
            Children.kill(proc)
        while self.children.live:
            Children.kill(self.children.live.popleft())
        for s in self.sockets:
            s.close()

    def check_scan(self, resp, problems):
        if "result" not in resp or not isinstance(resp["result"], dict):
            problems.append("scan without a result: %r" % (resp,))
            return
        procs = resp["result"].get("processes") or []
        pids = [p.get("pid") for p in procs]
        if pids != sorted(set(pids)):
            problems.append("processes not in ascending, unique PID order")
        seen = {}
        for p in procs:
            seen[p["pid"]] = p
            self.check_process(p, problems)
        for cid, _, fd, port in self.sentinels:
            p = seen.get(self.children.pid_of[cid])
            if p is None:
                problems.append("long-lived child %d missing from a scan" % cid)
                continue
            listening = [c for c in p.get("connections") or []
                         if c["fd"] == fd and c["family"] == 2 and c["type"] == 1
                         and c["status"] == "LISTEN" and c["localaddr"]["port"] == port]
            if not listening:
                problems.append("long-lived child %d lost its listener: %r"
                                % (cid, p.get("connections")))

    def check_process(self, p, problems):
        if not isinstance(p.get("pid"), int) or p["pid"] <= 0:
            problems.append("bad pid in %r" % (p,))
            return
        if p["create_time"] % 1000 != 0 or p["create_time"] < 0:
            problems.append("bad create_time in %r" % (p,))
        m = MARKED.match(p.get("cmdline", ""))
        if m:
            cid = int(m.group(2))
            want = self.children.pid_of.get(cid)
            if want != p["pid"]:
                problems.append("command line of child %d (PID %r) reported under PID %d"
                                % (cid, want, p["pid"]))
            if p["name"] != "sleep":
                problems.append("child %d reported with name %r" % (cid, p["name"]))
        for c in p.get("connections") or []:
            if c["family"] not in (1, 2, 10) or c["type"] not in (1, 2, 5):
                problems.append("bad socket kind %r" % (c,))
            if not 0 <= c["localaddr"]["port"] <= 65535 or not 0 <= c["remoteaddr"]["port"] <= 65535:
                problems.append("bad port %r" % (c,))
            if c["family"] == 2 and c["type"] == 1 and c["status"] not in TCP_STATES:
                problems.append("bad TCP state %r" % (c,))
            if c["type"] == 2 or c["family"] == 1:
                if c["status"] != "NONE":
                    problems.append("bad state for UDP/Unix socket %r" % (c,))

    def test_scans_during_process_churn(self):
        total = scale(600 if self.sanitized else 1000, 20000)
        rng = random.Random(5)
        problems = []
        scans = []
        done = threading.Event()

        def scanner():
            try:
                while True:
                    last = done.is_set()
                    resp = self.link.call("process.scan", SCAN_ALL)
                    scans.append(len((resp.get("result") or {}).get("processes") or []))
                    self.check_scan(resp, problems)
                    if last:
                        return
            except Exception as err:  # reported below with the agent's log
                problems.append("scan failed: %r" % (err,))

        thread = threading.Thread(target=scanner)
        thread.start()
        try:
            for i in range(total):
                fds = (self.pool[rng.randrange(len(self.pool))],) if i % 2 == 0 else ()
                _, proc = self.children.spawn(rng.choice((0, 1, 30)), fds=fds)
                self.children.live.append(proc)
                while len(self.children.live) > 40:
                    Children.kill(self.children.live.popleft())
                if problems and i % 50 == 0:
                    break
        finally:
            done.set()
            thread.join(300)
        self.assertFalse(thread.is_alive(), "the last scan never answered")
        if problems:
            self.fail_with_log("%d problems in %d scans, first: %s"
                               % (len(problems), len(scans), "\n".join(problems[:10])))
        self.assertGreaterEqual(len(scans), 2)
        sys.stderr.write("\n  %d children started, %d scans of %d to %d processes\n"
                         % (self.children.next_id - 1, len(scans), min(scans), max(scans)))
        self.assert_recovered()
        self.assert_terminates()
