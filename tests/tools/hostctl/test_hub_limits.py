"""The hub against hostile and broken peers: strangers that hold connections, stop inside a
message or flood; control clients that trickle; agents that lie about their name, claim one
another's id, stop answering or stop reading. Each case runs against the real `hostctl serve`
with small configured limits, and checks that the peer at fault is cut off with a line in the
log while the agents held go on being served.

    HOSTCTL_BIN=build/bin/hostctl HOSTAGENT_BIN=build/bin/hostagent \
        python3 tests/tools/hostctl/test_hub_limits.py
"""

import json
import os
import resource
import select
import selectors
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (AGENT, WAIT, FakeAgent, Serve, agents, frame, hostctl, read_line, status,
                     wait_for)

MACHINE_A = "a" * 32
MACHINE_B = "b" * 32


def cpu_seconds(pid):
    """User and system time the process has used, all its threads together."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def dial(port, source="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(WAIT)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def closed_by_peer(s, within=WAIT):
    """True once the peer has closed `s` (reads end or fail), within `within` seconds however
    much the peer sends before."""
    deadline = time.monotonic() + within
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            s.settimeout(left)
            chunk = s.recv(65536)
            if not chunk:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def identity(machine_id):
    return {"machine_id": machine_id, "boot_id": "", "agent_version": "0.1.0", "kernel": "6.1",
            "os_name": "Test", "boot_time": 1700000000}


class Crowd:
    """`count` fake agents dialling from one `source` address, as agents behind a gateway do,
    served by one thread: each answers the hub's first requests with a name and a machine id of
    its own, and redials `redial` seconds after its link ends. `refused` counts the links that
    ended before they were asked anything."""

    def __init__(self, port, source, count, redial):
        self.port, self.source, self.redial = port, source, redial
        self.refused = 0
        self.sel = selectors.DefaultSelector()
        self.due = [(0.0, i) for i in range(count)]  # (when, agent) to dial
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _dial(self, i):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((self.source, 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        self.sel.register(s, selectors.EVENT_READ, {"agent": i, "buf": b"", "asked": False})

    def _answer(self, s, i, msg):
        result = {"system.os_info": {"hostname": "crowd-%d" % i, "os": "linux", "cpus": 1},
                  "system.identity": identity("c%031x" % i)}.get(msg.get("method"))
        if result is not None:
            s.setblocking(True)
            s.sendall(frame({"jsonrpc": "2.0", "id": msg["id"], "result": result}))
            s.setblocking(False)

    def _read(self, s, state):
        try:
            chunk = s.recv(65536)
        except BlockingIOError:
            return True
        except OSError:
            chunk = b""
        if not chunk:
            return False
        state["buf"] += chunk
        while b"\r\n\r\n" in state["buf"]:
            head, rest = state["buf"].split(b"\r\n\r\n", 1)
            length = int(head.split(b":", 1)[1])
            if len(rest) < length:
                break
            state["buf"] = rest[length:]
            state["asked"] = True
            self._answer(s, state["agent"], json.loads(rest[:length]))
        return True

    def _run(self):
        while not self.stopped.is_set():
            now = time.monotonic()
            for when, i in [d for d in self.due if d[0] <= now]:
                self.due.remove((when, i))
                self._dial(i)
            for key, _ in self.sel.select(0.05):
                if self._read(key.fileobj, key.data):
                    continue
                self.sel.unregister(key.fileobj)
                key.fileobj.close()
                if not key.data["asked"]:
                    self.refused += 1
                self.due.append((time.monotonic() + self.redial, key.data["agent"]))

    def close(self):
        self.stopped.set()
        self.thread.join(WAIT)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


class HubCase(unittest.TestCase):
    """A serve of the case's own, and the peers the case started, ended with it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hostctl_hub_")
        self.control = os.path.join(self.dir, "ctl.sock")
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            if isinstance(p, subprocess.Popen):
                p.kill()
                p.wait(WAIT)
            else:
                p.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def serve(self, *limits):
        s = Serve(self.control, limits=["--stale-after", "1h"] + list(limits))
        self.addCleanup(s.stop)
        return s

    def real_agent(self, serve):
        p = subprocess.Popen([AGENT, "-server", "127.0.0.1:%d" % serve.port],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.peers.append(p)
        wait_for(lambda: any(a["state"] == "up" and a["name"] == socket.gethostname()
                             for a in agents(self.control)), "the real agent")
        return p


class HubLimits(HubCase):
    def assert_served(self, serve):
        """The real agent still answers through the hub, and the hub runs on few threads."""
        r = hostctl(self.control, "--agent", socket.gethostname(), "--json", "ping")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["result"], "pong")
        self.assertIsNone(serve.proc.poll(), "the serve ended")
        self.assertLessEqual(status(serve.proc.pid, "Threads"), 4)

    def test_strangers_are_cut_off_by_their_limits(self):
        serve = self.serve("--max-unproven", "4", "--hello-timeout", "1s", "--message-timeout",
                           "1s", "--max-input", "64K")
        self.real_agent(serve)
        # Each from an address of its own: the lines about one address are held back for 10 s.
        cases = [
            # (what, source address, bytes sent, log fragment)
            ("a body over --max-input", "127.0.0.2", b"Content-Length: 16777216\r\n\r\n{",
             "exceeds the limit of 65536 bytes"),
            ("too many header lines", "127.0.0.3", b"X: y\r\n" * 40, "more than 32 header lines"),
            ("a header line without its end", "127.0.0.4", b"C" * 9000,
             "header line longer than 8192 bytes"),
            ("a bad length", "127.0.0.5", b"Content-Length: -1\r\n\r\n",
             "invalid Content-Length value"),
            ("a half header", "127.0.0.6", b"Content-Length: 1", "no answer as an agent within 1s"),
            ("an unfinished body", "127.0.0.7", b"Content-Length: 60000\r\n\r\n" + b"x" * 4000,
             "no answer as an agent within 1s"),
            ("an idle connection", "127.0.0.8", b"", "no answer as an agent within 1s"),
        ]
        for what, source, data, fragment in cases:
            with self.subTest(what):
                s = dial(serve.port, source)
                if data:
                    s.sendall(data)
                self.assertTrue(closed_by_peer(s), what + ": still open")
                s.close()
                serve.wait_log(fragment)
        # An agent held is cut off too once a message of its own stops coming.
        stalled = FakeAgent(serve.port, "stalled",
                            answers={"system.identity": identity(MACHINE_A)})
        self.peers.append(stalled)
        wait_for(lambda: any(a["name"] == "stalled" for a in agents(self.control)), "stalled")
        stalled.sock.sendall(b"Content-Length: 60000\r\n\r\n" + b"x" * 4000)
        serve.wait_log("(%s) disconnected: a message stopped coming: not whole within 1s"
                       % stalled.address)
        self.assert_served(serve)

    def test_one_address_holds_few_strangers_and_their_number_makes_no_threads(self):
        serve = self.serve("--max-unproven", "4", "--max-queued", "1", "--hello-timeout", "3s")
        self.real_agent(serve)
        held = [dial(serve.port, "127.0.1.6") for _ in range(5)]  # the fifth waits its turn
        self.peers.extend(held)
        time.sleep(0.3)
        refused = dial(serve.port, "127.0.1.6")
        self.assertTrue(closed_by_peer(refused, 2), "a sixth stranger was held")
        refused.close()
        serve.wait_log("4 connections from that address are not agents yet")
        self.assertFalse(closed_by_peer(held[4], 0.5), "the one waiting its turn was closed")
        # Another address has its own allowance; hundreds of connections cost no thread.
        crowd = [dial(serve.port, "127.0.%d.%d" % (2 + i // 4, 10 + i % 4)) for i in range(200)]
        self.peers.extend(crowd)
        time.sleep(0.3)
        self.assertGreaterEqual(status(serve.proc.pid, "FDSize"), 200)
        self.assert_served(serve)

    def test_agents_behind_one_address_all_pass_and_idle_strangers_hold_up_no_other(self):
        serve = self.serve("--max-unproven", "16", "--hello-timeout", "2s")
        strangers = [dial(serve.port, "127.0.0.2") for _ in range(100)]  # they never answer
        self.peers.extend(strangers)
        crowd = Crowd(serve.port, "127.0.0.1", 300, redial=0.2)
        self.peers.append(crowd)
        # An agent from a third address is held at once, the crowd and the strangers arriving.
        started = time.monotonic()
        third = FakeAgent(serve.port, "third", source="127.0.0.3",
                          answers={"system.identity": identity(MACHINE_A)})
        self.peers.append(third)
        serve.wait_log("agent third connected", wait=1)
        self.assertLess(time.monotonic() - started, 1)

        def crowd_held():
            return sum(1 for a in agents(self.control)
                       if a["name"].startswith("crowd-") and a["state"] == "up")
        wait_for(lambda: crowd_held() == 300, "300 agents behind one address held", wait=10)
        # None was turned away on the way: each waited its turn on its first link.
        self.assertEqual(crowd.refused, 0)
        self.assertFalse(serve.logged("not agents yet"))
        # The strangers that never answer are dropped on time, waiting or not.
        serve.wait_log("no answer as an agent within 2s", wait=WAIT)

    def test_out_of_descriptors_the_hub_idles_and_serves_a_control_client_once_one_frees(self):
        serve = self.serve("--hello-timeout", "30s")
        resource.prlimit(serve.proc.pid, resource.RLIMIT_NOFILE, (24, 24))
        # Strangers take every descriptor; those past the last are taken and closed at once.
        strangers = [dial(serve.port, "127.0.4.%d" % (1 + i % 50)) for i in range(60)]
        self.peers.extend(strangers)
        serve.wait_log("connection refused: out of file descriptors")
        client = subprocess.Popen(
            [os.environ.get("HOSTCTL_BIN", "build/bin/hostctl"), "--control", self.control,
             "agents", "--json"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        self.peers.append(client)
        self.addCleanup(client.communicate)  # after tearDown's kill: closes its pipes
        time.sleep(0.3)
        # The waiting control client must not keep the loop awake.
        before = cpu_seconds(serve.proc.pid)
        time.sleep(2)
        spent = cpu_seconds(serve.proc.pid) - before
        self.assertLess(spent, 0.3, "the serve spun while out of descriptors")
        self.assertIsNone(client.poll(), "the control client was answered with no descriptor")
        # Once the strangers leave, the client that waited is served.
        for s in strangers:
            s.close()
        out, err = client.communicate(timeout=WAIT)
        self.assertEqual((client.returncode, out), (0, ""), err)
        self.assertIsNone(serve.proc.poll(), "the serve ended")

    def test_a_busy_control_socket_says_so_and_a_trickling_client_is_dropped(self):
        serve = self.serve("--max-control", "3")
        slow = []
        for _ in range(3):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.settimeout(WAIT)
            c.connect(self.control)
            c.sendall(b"C")
            slow.append(c)
        self.peers.extend(slow)
        time.sleep(0.3)
        r = hostctl(self.control, "agents")
        self.assertEqual(r.returncode, 1)
        self.assertIn("the serve is busy: 3 control clients are served at once", r.stderr)
        # A byte now and then does not keep a slot: the whole request has 5 s.
        for c in slow:
            c.sendall(b"o")
        for c in slow:
            self.assertTrue(closed_by_peer(c, 8), "a trickling control client kept its slot")
        serve.wait_log("no whole request within 5s")
        r = hostctl(self.control, "agents")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_lies_and_stray_answers_are_logged_and_the_rest_is_kept(self):
        serve = self.serve()
        self.real_agent(serve)
        long_name = FakeAgent(serve.port, "x" * 1000000)
        bell = FakeAgent(serve.port, "evil\x1b[31m\nname")
        self.peers += [long_name, bell]
        serve.wait_log("gave a host name of 1000000 bytes")
        serve.wait_log("gave a host name of 14 bytes with control characters")
        names = [a["name"] for a in agents(self.control)]
        self.assertIn("x" * 64, names)
        self.assertIn("evil?[31m?name", names)
        # An answer to a question nobody asked is dropped, once noted, and the link stays.
        bell.sock.sendall(frame({"jsonrpc": "2.0", "id": 4242, "result": "surprise"}) * 3)
        serve.wait_log("sent a response that nobody awaits")
        time.sleep(0.2)
        self.assertEqual(len([a for a in agents(self.control) if a["state"] == "up"]), 3)
        self.assert_served(serve)

    def test_an_unverified_id_claimed_twice_keeps_both_marked_and_picks_neither(self):
        serve = self.serve()
        first = FakeAgent(serve.port, "web", answers={"system.identity": identity(MACHINE_A),
                                                      "ping": "pong"})
        second = FakeAgent(serve.port, "web", answers={"system.identity": identity(MACHINE_A),
                                                       "ping": "pong"})
        other = FakeAgent(serve.port, "db", answers={"system.identity": identity(MACHINE_B),
                                                     "ping": "pong"})
        self.peers += [first, second, other]
        serve.wait_log("2 connections claim this unverified id")
        listed = {a["address"]: a for a in agents(self.control)}
        self.assertTrue(listed[first.address]["conflict"] and listed[second.address]["conflict"])
        self.assertFalse(listed[other.address]["conflict"] or listed[other.address]["verified"])
        self.assertEqual(listed[other.address]["id"], MACHINE_B)
        for wanted in (MACHINE_A, "web"):
            r = hostctl(self.control, "--agent", wanted, "ping")
            self.assertEqual(r.returncode, 1)
            self.assertIn("matches 2 agents", r.stderr)
        r = hostctl(self.control, "--agent", MACHINE_B, "--json", "ping")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["id"], MACHINE_B)
        # One claimant leaves: the other is no longer in conflict.
        first.close()
        wait_for(lambda: not {a["address"]: a for a in agents(self.control)}[second.address]
                 ["conflict"], "the conflict to end")

    def test_a_silent_agent_turns_stale_then_lost_and_stays_listed(self):
        serve = Serve(self.control, limits=["--stale-after", "1s", "--keep-lost", "1h"])
        self.addCleanup(serve.stop)
        quiet = FakeAgent(serve.port, "quiet", answers={"system.identity": identity(MACHINE_A)})
        self.peers.append(quiet)
        wait_for(lambda: [a for a in agents(self.control) if a["state"] == "stale"], "stale")
        r = hostctl(self.control, "agents")
        self.assertEqual(r.returncode, 1, "a stale agent must fail `agents`")
        quiet.close()
        lost = wait_for(lambda: [a for a in agents(self.control) if a["state"] == "lost"], "lost")
        self.assertEqual(lost[0]["id"], MACHINE_A)
        # Asked by its id, the lost agent fails in a row of its own.
        r = hostctl(self.control, "--agent", MACHINE_A, "--json", "ping")
        self.assertEqual(r.returncode, 1)
        self.assertIn("lost", json.loads(r.stdout)["error"]["message"])

    def test_an_agent_that_reads_nothing_is_dropped_and_the_others_are_not_held_up(self):
        serve = self.serve()
        self.real_agent(serve)
        deaf = FakeAgent(serve.port, "deaf", answers={"system.identity": identity(MACHINE_A)})
        self.peers.append(deaf)
        wait_for(lambda: any(a["name"] == "deaf" for a in agents(self.control)), "deaf agent")
        deaf.stopped.set()  # its reader stops at the next message and never reads again
        # Calls of nearly 1 MiB each, sent straight to the control socket, fill its socket.
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call", "params": {
            "method": "echo", "params": {"pad": "p" * 1000000}, "agents": ["deaf"],
            "all": False, "timeout_ms": 30000}}).encode()
        start = time.monotonic()
        for _ in range(40):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.settimeout(WAIT)
            c.connect(self.control)
            c.sendall(b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            self.peers.append(c)
            if any("it reads nothing" in line for line in serve.lines if line):
                break
            time.sleep(0.05)
        serve.wait_log("it reads nothing: a write made no progress for 2s")
        self.assertLess(time.monotonic() - start, WAIT)
        self.assert_served(serve)

    def test_a_watcher_that_reads_nothing_holds_its_bound_in_bytes_and_is_dropped(self):
        serve = self.serve("--watch-backlog", "1M", "--control-stall", "2s")
        self.real_agent(serve)
        noisy = FakeAgent(serve.port, "noisy", answers={"system.identity": identity(MACHINE_A)})
        self.peers.append(noisy)
        serve.wait_log("agent noisy connected")
        deaf = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        deaf.settimeout(WAIT)
        deaf.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        deaf.connect(self.control)
        self.peers.append(deaf)
        deaf.sendall(frame({"jsonrpc": "2.0", "id": 1, "method": "watch"}))
        time.sleep(0.3)
        base = status(serve.proc.pid, "VmRSS")
        # Notifications of 256 KiB, as fast as the hub reads them, for 2.5 s: kept without a
        # bound in bytes, 4096 of them would be 1 GiB.
        note = frame({"jsonrpc": "2.0", "method": "big.note", "params": {"pad": "x" * 262144}})
        stop = threading.Event()

        def flood():
            noisy.sock.settimeout(0.2)
            while not stop.is_set():
                try:
                    noisy.sock.sendall(note)
                except socket.timeout:
                    continue
                except OSError:
                    return
        sender = threading.Thread(target=flood, daemon=True)
        sender.start()
        self.addCleanup(stop.set)
        peak = base
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline and peak - base < 96 * 1024:
            peak = max(peak, status(serve.proc.pid, "VmRSS"))
            time.sleep(0.05)
        self.assertLess(peak - base, 96 * 1024, "the hub grew by %d KiB" % (peak - base))
        # It reads nothing: dropped as a control client whose writes stall.
        serve.wait_log("control client dropped: it reads nothing: a write made no progress for 2s")
        self.assertTrue(closed_by_peer(deaf, WAIT))
        stop.set()
        sender.join(WAIT)
        self.assert_served(serve)

    def test_a_stranger_leaving_as_many_agents_leaves_few_lost_rows(self):
        serve = self.serve("--keep-lost", "1h", "--brief-link", "1s", "--max-lost-brief", "6",
                           "--max-lost-per-addr", "4")
        real = self.real_agent(serve)
        time.sleep(1.5)  # held past --brief-link: its lost row is not one a stranger can push out
        real.kill()
        real.wait(WAIT)
        host = socket.gethostname()
        wait_for(lambda: any(a["name"] == host and a["state"] == "lost"
                             for a in agents(self.control)), "the real agent's lost row")
        # Strangers, each with an id of its own, come and go: 30 from the real agent's address,
        # then 5 from another.
        n = 0
        for source, count in (("127.0.0.1", 30), ("127.0.0.9", 5)):
            for _ in range(count):
                n += 1
                f = FakeAgent(serve.port, "stranger-%d" % n, source=source,
                              answers={"system.identity": identity("%032x" % n)})
                serve.wait_log("agent stranger-%d connected" % n)
                f.close()
        serve.wait_log("(id %032x; " % n)  # the last one's disconnection
        serve.wait_log("lost agents: the oldest forgotten")
        lost = [a for a in agents(self.control) if a["state"] == "lost"]
        by_source = {}
        for a in lost:
            if a["name"].startswith("stranger-"):
                source = a["address"].rsplit(":", 1)[0]
                by_source.setdefault(source, []).append(a["name"])
        # 4 at most per address, 6 in all, the newest kept.
        self.assertEqual(by_source, {"127.0.0.1": ["stranger-29", "stranger-30"],
                                     "127.0.0.9": ["stranger-%d" % i for i in range(32, 36)]})
        self.assertIn(host, [a["name"] for a in lost], "the real agent's row was pushed out")

    def test_a_watch_whose_reader_has_gone_ends(self):
        serve = self.serve()
        hostctl_bin = os.environ.get("HOSTCTL_BIN", "build/bin/hostctl")
        for args in (["watch"], ["watch", "--json"]):
            with self.subTest(args=args):
                w = subprocess.Popen([hostctl_bin, "--control", self.control] + args,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                self.peers.append(w)
                # `hostctl watch | head -1`: one line read, then the pipe closed. Agents come
                # until one is told (the first may come before the watch has begun).
                deadline = time.monotonic() + WAIT
                while not select.select([w.stdout], [], [], 0.3)[0]:
                    self.assertLess(time.monotonic(), deadline, "the watch printed nothing")
                    self.peers.append(FakeAgent(serve.port, "first"))
                self.assertTrue(read_line(w.stdout, "the watch's first event"))
                w.stdout.close()
                # The next event finds nobody to read it: the watch ends with status 1.
                deadline = time.monotonic() + WAIT
                while w.poll() is None and time.monotonic() < deadline:
                    self.peers.append(FakeAgent(serve.port, "next"))
                    time.sleep(0.2)
                self.assertEqual(w.wait(WAIT), 1)
                self.assertIn(b"cannot write to standard output", w.stderr.read())
                w.stderr.close()

    def test_a_control_client_of_another_user_is_dropped(self):
        if os.getuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to act as another user")
        os.chmod(self.dir, 0o755)
        serve = self.serve()
        os.chmod(self.control, 0o666)  # even a socket anyone may open serves its owner only
        r = self.as_user(["--regid=65534", "--clear-groups"], "agents")
        self.assertNotEqual(r.returncode, 0, r.stdout)
        serve.wait_log("control client dropped: it runs as another user (uid 65534)")

    def as_user(self, credentials, *args):
        """hostctl run as uid 65534 with the given setpriv group arguments."""
        return subprocess.run(["setpriv", "--reuid=65534"] + credentials +
                              [os.path.abspath(os.environ.get("HOSTCTL_BIN", "build/bin/hostctl")),
                               "--control", self.control] + list(args),
                              capture_output=True, text=True, timeout=WAIT,
                              stdin=subprocess.DEVNULL)

    def test_members_of_the_control_group_are_served(self):
        if os.getuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to act as another user")
        group = 4242
        os.chmod(self.dir, 0o755)
        serve = self.serve("--control-group", str(group))
        st = os.stat(self.control)
        self.assertEqual((st.st_mode & 0o777, st.st_gid), (0o660, group))
        os.chmod(self.control, 0o666)  # the socket's mode aside, the peer's groups decide
        # (case, setpriv's group arguments, served)
        cases = [
            ("primary group", ["--regid=%d" % group, "--clear-groups"], True),
            ("supplementary group", ["--regid=65534", "--groups=100,%d" % group], True),
            ("other groups only", ["--regid=65534", "--groups=100,4243"], False),
        ]
        dropped = 0
        for name, credentials, served in cases:
            with self.subTest(case=name):
                r = self.as_user(credentials, "agents", "--json")
                if served:
                    self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
                else:
                    dropped += 1
                    self.assertNotEqual(r.returncode, 0, r.stdout)
                    serve.wait_log("control client dropped: it runs as another user (uid 65534)",
                                   count=dropped)

if __name__ == "__main__":
    unittest.main()
