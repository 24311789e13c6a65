"""hostctl serve holding several agents at once: real agents beside fake ones written here (one
that never answers a scan, one that floods notifications), commands through the serve, and a
control socket that refuses a second serve, replaces a stale socket and drops garbage.

    HOSTCTL_BIN=build/bin/hostctl HOSTAGENT_BIN=build/bin/hostagent \
        python3 tests/tools/hostctl/test_serve.py
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (AGENT, HOSTCTL, WAIT, FakeAgent, Serve, agents,
                     client_context, frame, hostctl, make_certificates, read_line, wait_for)


class ServeWithSeveralAgents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="hostctl_serve_")
        cls.control = os.path.join(cls.dir, "ctl.sock")
        # The fake agents send one heartbeat at most: they must not turn stale while the tests
        # run, however slow the machine.
        cls.serve = Serve(cls.control, limits=["--stale-after", "1h"])
        cls.real = [subprocess.Popen([AGENT, "-server", "127.0.0.1:%d" % cls.serve.port],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL) for _ in range(2)]
        cls.answering = FakeAgent(cls.serve.port, "fake-a", heartbeat=True,
                                  answers={"ping": "pong", "process.scan": {"processes": []}})
        cls.mute = FakeAgent(cls.serve.port, "mute", answers={"ping": "pong"})
        cls.host = socket.gethostname()
        wait_for(lambda: len(agents(cls.control)) == 4, "four agents")

    @classmethod
    def tearDownClass(cls):
        for p in cls.real:
            p.kill()
            p.wait(WAIT)
        cls.answering.close()
        cls.mute.close()
        cls.serve.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def held(self):
        return {(a["name"], a["address"]): a for a in agents(self.control)}

    def test_agents_lists_names_addresses_and_heartbeats(self):
        held = agents(self.control)
        names = sorted(a["name"] for a in held)
        self.assertEqual(names, sorted([self.host, self.host, "fake-a", "mute"]))
        fake = [a for a in held if a["name"] == "fake-a"][0]
        self.assertEqual(fake["address"], self.answering.address)
        self.assertEqual(fake["cpus"], 3)
        self.assertLessEqual(abs(fake["connected"] - time.time()), 60)
        # The heartbeat it sent after giving its name is what the serve last saw of it.
        wait_for(lambda: [a for a in agents(self.control)
                          if a["name"] == "fake-a" and a["last_heartbeat"]], "fake-a's heartbeat")
        # Every field, and the ages the console adds.
        for key in ("id", "verified", "conflict", "state", "last_seen", "heartbeat_age_s",
                    "link_age_s"):
            self.assertIn(key, fake)
        table = hostctl(self.control, "agents")
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertRegex(table.stdout.splitlines()[0],
                         r"^ID +NAME +ADDRESS +TRUST +STATE +HEARTBEAT +LINK +CPUS$")
        self.assertEqual(len(table.stdout.splitlines()), 5, table.stdout)
        self.assertIn(self.mute.address, table.stdout)
        # HOSTCTL_CONTROL names the serve as --control does.
        env = dict(os.environ, HOSTCTL_CONTROL=self.control)
        by_env = subprocess.run([HOSTCTL, "agents"], capture_output=True, text=True,
                                timeout=WAIT, stdin=subprocess.DEVNULL, env=env)
        self.assertEqual(by_env.returncode, 0, by_env.stderr)
        self.assertEqual(len(by_env.stdout.splitlines()), 5, by_env.stdout)

    def test_one_agent_picked_by_name_or_address_answers_as_a_row_of_many(self):
        by_name = hostctl(self.control, "--agent", "fake-a", "ping")
        self.assertEqual(by_name.returncode, 0, by_name.stderr)
        self.assertRegex(by_name.stdout, r"^HOST +ADDRESS +ANSWER\nfake-a +%s +pong \(\d+(\.\d+)?"
                         r"(µs|ms|s)\)\n$" % re.escape(self.answering.address))
        self.assertEqual(by_name.stderr, "hostctl: 1 agent: 1 answered, 0 errors, 0 timeouts\n")

        real = [a for a in agents(self.control) if a["name"] == self.host][0]
        scan = hostctl(self.control, "--agent", real["address"], "--json", "scan", "--pid",
                       str(os.getpid()))
        self.assertEqual(scan.returncode, 0, scan.stderr)
        # The same shape as for many agents: one line, the agent beside its result.
        line = json.loads(scan.stdout)
        self.assertEqual(sorted(line), ["address", "agent", "id", "result"])
        self.assertEqual((line["agent"], line["address"]), (self.host, real["address"]))
        self.assertEqual([p["pid"] for p in line["result"]["processes"]], [os.getpid()])

        info = hostctl(self.control, "--agent", self.mute.address, "os-info")
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertRegex(info.stdout, r"^HOST +ADDRESS +OS +ARCH +CPUS\nmute +%s +linux +amd64 +3\n$"
                         % re.escape(self.mute.address))

    def test_all_merges_answers_and_shows_the_agent_that_does_not_answer(self):
        pid = str(os.getpid())
        started = time.monotonic()
        r = hostctl(self.control, "--all", "--timeout", "1500ms", "scan", "--pid", pid)
        self.assertLess(time.monotonic() - started, 10)
        # One agent failed, so the status says so; the others still print.
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, "hostctl: 4 agents: 3 answered, 0 errors, 1 timeout\n")
        lines = r.stdout.splitlines()
        self.assertRegex(lines[0], r"^HOST +PID +NAME +CPU% +MEM% +STATE +STARTED +SOCKETS$")
        for real in [a for a in agents(self.control) if a["name"] == self.host]:
            # Two agents share the host name, so each row names its address too.
            label = "%s@%s" % (self.host, real["address"])
            self.assertTrue([line for line in lines if line.startswith(label) and pid in line],
                            r.stdout)
        self.assertTrue([line for line in lines
                         if re.match(r"^fake-a +no process matched$", line)], r.stdout)
        self.assertTrue([line for line in lines if re.match(
            r'^mute +no answer to "process.scan" within 1.5s$', line)], r.stdout)

        js = hostctl(self.control, "--all", "--json", "--timeout", "1500ms", "scan", "--pid", pid)
        self.assertEqual(js.returncode, 1, js.stderr)
        objects = [json.loads(line) for line in js.stdout.splitlines()]
        self.assertEqual(len(objects), 4, js.stdout)
        by_name = {}
        for o in objects:
            by_name.setdefault(o["agent"], []).append(o)
        self.assertEqual(by_name["fake-a"][0]["result"], {"processes": []})
        self.assertEqual(by_name["mute"][0]["address"], self.mute.address)
        self.assertIn("no answer", by_name["mute"][0]["error"]["message"])
        for o in by_name[self.host]:
            self.assertEqual([p["pid"] for p in o["result"]["processes"]], [os.getpid()])

        # The late agent's request was forgotten; it is still held and answers a ping.
        ping = hostctl(self.control, "--agent", "mute", "ping")
        self.assertEqual(ping.returncode, 0, ping.stderr)

    def test_ping_all_is_a_table_and_call_goes_to_every_agent(self):
        r = hostctl(self.control, "--all", "ping")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "hostctl: 4 agents: 4 answered, 0 errors, 0 timeouts\n")
        lines = r.stdout.splitlines()
        self.assertRegex(lines[0], r"^HOST +ADDRESS +ANSWER$")
        self.assertEqual(len(lines), 5, r.stdout)
        self.assertTrue(all(re.search(r"pong \(", line) for line in lines[1:]), r.stdout)

        # Both real agents run on this host: its name picks them only through --all-named.
        call = hostctl(self.control, "--agent", "fake-a", "--all-named", self.host, "--timeout",
                       "2s", "call", "ping")
        self.assertEqual(call.returncode, 0, call.stderr)
        self.assertEqual(sorted(call.stdout.splitlines()),
                         sorted(["fake-a (%s): \"pong\"" % self.answering.address] +
                                ["%s (%s): \"pong\"" % (self.host, a["address"])
                                 for a in agents(self.control) if a["name"] == self.host]))

    def test_unknown_agent_fails_with_the_known_names(self):
        for args in (["--agent", "no-such-host", "ping"],
                     ["--agent", "fake-a", "--agent", "127.0.0.1:1", "os-info"]):
            r = hostctl(self.control, *args)
            self.assertEqual(r.returncode, 1, args)
            self.assertEqual(r.stdout, "")
            self.assertIn("no agent", r.stderr)
            self.assertIn("known agents: ", r.stderr)
            for name in ("fake-a", "mute", self.host):
                self.assertIn(name, r.stderr)
        # Several agents and no pick is no guess either.
        r = hostctl(self.control, "ping")
        self.assertEqual(r.returncode, 1)
        self.assertIn("4 agents are connected", r.stderr)

    def test_second_serve_on_the_same_socket_is_refused(self):
        second = Serve(self.control, expect_start=False)
        self.assertEqual(second.proc.wait(WAIT), 1)
        second.wait_log("another hostctl serve is running on " + self.control)
        self.assertEqual(len(agents(self.control)), 4)

    def test_garbage_on_the_control_socket_is_dropped(self):
        payloads = [
            b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
            b"Content-Length: 99999999999\r\n\r\n",
            b"Content-Length: 5\r\n\r\n[1,2]",
            frame({"jsonrpc": "2.0", "method": "call", "params": {"method": "ping"}}),
            frame({"jsonrpc": "2.0", "id": 1, "method": "shutdown"}),
            frame({"jsonrpc": "2.0", "id": 1, "method": "call", "params": {"method": 5}}),
            b"\x00" * 70000,
        ]
        for payload in payloads:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(WAIT)
                s.connect(self.control)
                try:
                    s.sendall(payload)
                    s.shutdown(socket.SHUT_WR)
                    while s.recv(65536):
                        pass  # an error response at most, then the serve hangs up
                except ConnectionResetError:
                    pass
        # A client that connects and says nothing is dropped after the serve's read timeout,
        # and meanwhile the others are served.
        idle = socket.socket(socket.AF_UNIX)
        idle.settimeout(WAIT)
        idle.connect(self.control)
        self.assertEqual(len(agents(self.control)), 4)
        idle.close()
        self.assertIsNone(self.serve.proc.poll())
        self.serve.wait_log("control client dropped")
        r = hostctl(self.control, "--agent", "fake-a", "ping")
        self.assertEqual(r.returncode, 0, r.stderr)


class ServeLifecycle(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hostctl_serve_")
        self.control = os.path.join(self.dir, "ctl.sock")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_a_flooding_agent_does_not_stall_the_others(self):
        # A serve of its own, so that the flood's record, kept once it is lost, alarms no other
        # test's `agents`.
        serve = Serve(self.control)
        answering = FakeAgent(serve.port, "fake-a", answers={"ping": "pong"})
        flood = FakeAgent(serve.port, "flood", flood=True)
        try:
            wait_for(lambda: len(agents(self.control)) == 2, "both agents")
            time.sleep(0.5)  # its inbox is full by now
            started = time.monotonic()
            r = hostctl(self.control, "--agent", "fake-a", "--agent", "flood", "--timeout", "1s",
                        "ping")
            self.assertLess(time.monotonic() - started, 8)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertRegex(r.stdout, r"\nfake-a +%s +pong \(" % re.escape(answering.address))
            self.assertRegex(r.stdout, r"\nflood +\S+ +no answer to \"ping\" within 1s")
            self.assertEqual(r.stderr, "hostctl: 2 agents: 1 answered, 0 errors, 1 timeout\n")
            flood.close()
            # Gone, or listed as lost.
            wait_for(lambda: not [a for a in agents(self.control)
                                  if a["name"] == "flood" and a["state"] != "lost"],
                     "the flood agent to go")
            serve.wait_log("agent flood (%s) disconnected" % flood.address)
        finally:
            flood.close()
            answering.close()
            serve.stop()

    def test_stale_socket_of_a_killed_serve_is_replaced(self):
        first = Serve(self.control)
        self.assertEqual(first.stop(signal.SIGKILL), -signal.SIGKILL)
        self.assertTrue(os.path.exists(self.control))
        r = hostctl(self.control, "agents")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no serve answers on " + self.control, r.stderr)

        second = Serve(self.control)
        try:
            fake = FakeAgent(second.port, "after-restart")
            self.assertEqual([a["name"] for a in wait_for(lambda: agents(self.control),
                                                          "an agent")], ["after-restart"])
            fake.close()
        finally:
            self.assertEqual(second.stop(), 0)

    def test_sigterm_closes_agents_and_removes_the_socket(self):
        serve = Serve(self.control)
        fake = FakeAgent(serve.port, "held")
        serve.wait_log("agent held connected from " + fake.address)
        self.assertEqual(serve.stop(signal.SIGTERM), 0)
        self.assertFalse(os.path.exists(self.control))
        serve.wait_log("stopping: closing 1 agents")
        serve.wait_log("stopped")
        fake.thread.join(WAIT)
        self.assertFalse(fake.thread.is_alive(), "the serve left the agent's connection open")
        fake.close()

    def test_watch_shows_every_agent_by_name(self):
        serve = Serve(self.control)
        try:
            watch = subprocess.Popen([HOSTCTL, "--control", self.control, "--json", "watch"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            wait_for(lambda: "watching" in read_line(watch.stderr, "the watch's log"),
                     "the watch to start")
            time.sleep(0.3)  # the watch request reaches the serve
            one = FakeAgent(serve.port, "one", heartbeat=True)
            two = FakeAgent(serve.port, "two")
            serve.wait_log("agent one connected")
            serve.wait_log("agent two connected")
            events = []
            # One is closed only once its heartbeat has reached the watch, which a close right
            # after its connection could race.
            while len(events) < 3:
                events.append(json.loads(read_line(watch.stdout, "the watch's events")))
            one.close()
            serve.wait_log("agent one (%s) disconnected" % one.address)
            events.append(json.loads(read_line(watch.stdout, "the watch's events")))
            seen = sorted((e["agent"], e["event"], e.get("method", "")) for e in events)
            self.assertEqual(seen, [("one", "connected", ""), ("one", "disconnected", ""),
                                    ("one", "notification", "system.heartbeat"),
                                    ("two", "connected", "")])
            watch.send_signal(signal.SIGINT)
            self.assertEqual(watch.wait(WAIT), 0)
            two.close()
        finally:
            serve.stop()

    def test_without_a_serve_commands_listen_themselves(self):
        env = dict(os.environ, XDG_RUNTIME_DIR=self.dir)
        r = subprocess.run([HOSTCTL, "--timeout", "100ms", "--listen", "127.0.0.1:0", "ping"],
                           capture_output=True, text=True, timeout=WAIT, env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no agent connected", r.stderr)
        # No serve at the default path: the one-shot console, not an error about the serve
        # (a line says that none answered before it listens).
        r = subprocess.run([HOSTCTL, "--timeout", "100ms", "ping"], capture_output=True,
                           text=True, timeout=WAIT, env=env)
        self.assertEqual(r.returncode, 1)
        self.assertNotIn("serve", r.stderr.split("\n", 1)[1])
        self.assertTrue("no agent connected" in r.stderr or "cannot listen" in r.stderr, r.stderr)
        # --agent needs a serve.
        r = subprocess.run([HOSTCTL, "--agent", "x", "ping"], capture_output=True, text=True,
                           timeout=WAIT, env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no serve answers on " + os.path.join(self.dir, "hostctl.sock"), r.stderr)


def listed_socket(port, holders, state="LISTEN", ip="127.0.0.1"):
    return {"netns": 4026531840, "proto": "tcp", "type": "stream",
            "local": {"ip": ip, "port": port}, "remote": {"ip": "0.0.0.0", "port": 0},
            "path": "", "state": state, "inode": 1000 + port, "holders": holders}


class SocketsThroughAServe(unittest.TestCase):
    """sockets and who-listens through a serve: fake agents answer "socket.list" with canned
    sockets; a real agent answers it once it has the method (skipped before)."""

    PORT = 27556

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="hostctl_sockets_")
        cls.control = os.path.join(cls.dir, "ctl.sock")
        cls.serve = Serve(cls.control, limits=["--stale-after", "1h"])
        listing = {"sockets": [listed_socket(cls.PORT, [{"pid": 4242, "name": "demo", "fd": 3}]),
                               listed_socket(22, [{"pid": 812, "name": "sshd", "fd": 3}],
                                             ip="0.0.0.0")]}
        cls.holding = FakeAgent(cls.serve.port, "sock-a", answers={"socket.list": listing})
        cls.empty = FakeAgent(cls.serve.port, "sock-b", answers={"socket.list": {"sockets": []}})
        cls.old = FakeAgent(cls.serve.port, "sock-old", errors={"socket.list": {
            "code": -32601, "message": "method not found"}})
        wait_for(lambda: len(agents(cls.control)) == 3, "three agents")

    @classmethod
    def tearDownClass(cls):
        for a in (cls.holding, cls.empty, cls.old):
            a.close()
        cls.serve.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_exit_status_tells_match_no_match_usage_and_failure(self):
        port = str(self.PORT)
        # (case, arguments, status, a line of standard output that must be there)
        cases = [
            ("a match", ["--agent", "sock-a", "who-listens", port], 0,
             r"^sock-a +4242 +demo +tcp +127\.0\.0\.1:%s +0\.0\.0\.0:\* +LISTEN$" % port),
            ("no match", ["--agent", "sock-b", "who-listens", port], 1, r"^no socket matched$"),
            ("a bad port", ["--agent", "sock-a", "who-listens", "0"], 2, None),
            ("an unknown state", ["--all", "sockets", "--state", "OPEN"], 2, None),
            ("an agent fails, another matches", ["--all", "who-listens", port], 3,
             r"^sock-a +4242 +demo"),
            ("an agent fails, none matches", ["--agent", "sock-old", "sockets"], 3,
             r"^sock-old +error -32601: method not found$"),
            ("an unknown agent", ["--agent", "nobody", "sockets"], 3, None),
        ]
        for name, args, status, line in cases:
            with self.subTest(name):
                r = hostctl(self.control, *args)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                if line:
                    self.assertTrue([l for l in r.stdout.splitlines() if re.match(line, l)],
                                    r.stdout)

    def test_every_row_names_its_host_sorted_by_host_then_port(self):
        r = hostctl(self.control, "--all", "sockets")
        self.assertEqual(r.returncode, 3, r.stderr)  # sock-old has no socket.list
        lines = r.stdout.splitlines()
        self.assertRegex(lines[0], r"^HOST +PID +NAME +PROTO +LOCAL +REMOTE +STATE$")
        hosts = [l.split()[0] for l in lines[1:]]
        self.assertEqual(hosts, ["sock-a", "sock-a", "sock-old"], r.stdout)
        self.assertIn(":22 ", lines[1])
        self.assertIn(":%d " % self.PORT, lines[2])
        # grep ties a match to its host.
        grep = subprocess.run(["grep", "LISTEN"], input=r.stdout, capture_output=True,
                              text=True, timeout=WAIT)
        self.assertTrue(all(l.startswith("sock-a ") for l in grep.stdout.splitlines()), grep.stdout)

    def test_json_is_one_object_per_socket_with_its_host(self):
        r = hostctl(self.control, "--all", "--json", "sockets", "--port", str(self.PORT))
        self.assertEqual(r.returncode, 3, r.stderr)
        objects = [json.loads(l) for l in r.stdout.splitlines()]
        by_name = {}
        for o in objects:
            by_name.setdefault(o["agent"], []).append(o)
        self.assertEqual(sorted(by_name), ["sock-a", "sock-old"], r.stdout)
        # The fake agent does not filter: every socket it sent is a line, in port order.
        self.assertEqual([o["local"]["port"] for o in by_name["sock-a"]], [22, self.PORT])
        held = {a["name"]: a for a in agents(self.control)}
        for o in objects:
            self.assertEqual(o["id"], held[o["agent"]]["id"])
        self.assertEqual(by_name["sock-a"][1]["holders"], [{"pid": 4242, "name": "demo", "fd": 3}])
        self.assertEqual(by_name["sock-old"][0]["error"]["code"], -32601)

    def test_a_real_agent_finds_the_listener_and_its_holder(self):
        agent = subprocess.Popen([AGENT, "-server", "127.0.0.1:%d" % self.serve.port],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        listener = socket.socket()
        try:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            port = listener.getsockname()[1]
            host = socket.gethostname()
            real = wait_for(lambda: [a for a in agents(self.control) if a["name"] == host],
                            "the real agent")[0]
            probe = hostctl(self.control, "--agent", real["address"], "--json", "who-listens",
                            str(port))
            first = json.loads(probe.stdout.splitlines()[0]) if probe.stdout else {}
            if first.get("error", {}).get("code") == -32601:
                self.skipTest("the agent does not have \"socket.list\" yet")
            r = hostctl(self.control, "--agent", real["address"], "who-listens", str(port))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            rows = [l for l in r.stdout.splitlines()[1:] if ":%d " % port in l]
            self.assertTrue(rows, r.stdout)
            for row in rows:
                cells = row.split()
                self.assertEqual(cells[0], host, row)
                self.assertEqual(cells[1], str(os.getpid()), row)
                self.assertIn("127.0.0.1:%d" % port, cells, row)
                self.assertEqual(cells[-1], "LISTEN", row)
            listener.close()
            gone = hostctl(self.control, "--agent", real["address"], "who-listens", str(port))
            self.assertEqual(gone.returncode, 1, gone.stdout + gone.stderr)
        finally:
            listener.close()
            agent.kill()
            agent.wait(WAIT)


class VerifiedAgents(unittest.TestCase):
    """Agents that prove who they are with a client certificate."""

    def serve(self, *limits):
        """A serve that asks agents for a certificate; its control socket and an agent's TLS
        context."""
        d = tempfile.mkdtemp(prefix="hostctl_verified_")
        self.addCleanup(shutil.rmtree, d, True)
        path = make_certificates(d, {"hub": ("ca", "subjectAltName=IP:127.0.0.1\n"),
                                     "agent": ("agents-ca", "")})
        control = os.path.join(d, "ctl.sock")
        serve = Serve(control, limits=["--stale-after", "1h", "--tls-cert", path("hub.pem"),
                                       "--tls-key", path("hub.key"), "--tls-client-ca",
                                       path("agents-ca.pem")] + list(limits))
        self.addCleanup(serve.stop)
        ctx = client_context(path("ca.pem"), path("agent.pem"), path("agent.key"))
        return serve, control, ctx

    def test_a_verified_ids_newer_link_replaces_the_older_one(self):
        serve, control, ctx = self.serve()
        first = FakeAgent(serve.port, "first", tls=ctx)
        self.addCleanup(first.close)
        line = serve.wait_log("connected from %s (id " % first.address)
        subject = re.search(r"\(id (.+), verified; 1 held\)", line).group(1)
        self.assertIn("CN=agent", subject)
        # The same certificate again: the newer link keeps the id, the older one is let go.
        second = FakeAgent(serve.port, "second", tls=ctx)
        self.addCleanup(second.close)
        serve.wait_log("(%s) disconnected: replaced by a new connection of the same agent from %s"
                       % (first.address, second.address))
        self.assertTrue(first.closed_by_peer(), "the older link is still open")
        held = agents(control)
        self.assertEqual([(a["id"], a["verified"], a["name"], a["address"]) for a in held],
                         [(subject, True, "second", second.address)])

    def test_an_agent_that_waited_its_turn_makes_its_handshake_then(self):
        serve, control, ctx = self.serve("--max-unproven", "1", "--hello-timeout", "1s")
        stranger = socket.create_connection(("127.0.0.1", serve.port), timeout=WAIT)
        self.addCleanup(stranger.close)
        time.sleep(0.2)
        # Its handshake waits until the stranger, which never begins its own, is dropped.
        patient = FakeAgent(serve.port, "patient", tls=ctx)
        self.addCleanup(patient.close)
        serve.wait_log("waits its turn: 1 connections from that address have not answered yet")
        serve.wait_log("agent patient connected from %s (id " % patient.address)
        serve.wait_log("closed before it became an agent: no TLS handshake within 1s")


if __name__ == "__main__":
    unittest.main()
