"""Several `hostctl serve` hubs sharing one fleet through a real nats-server: real agents and fake
ones on different hubs, console commands with --nats that reach every hub, a killed hub named by
the console, a NATS outage the hubs ride out, and hostile messages on the fleet's subjects.

    HOSTCTL_BIN=build/bin/hostctl HOSTAGENT_BIN=build/bin/hostagent \
        python3 tests/tools/hostctl/test_fleet.py
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (AGENT, HOSTCTL, WAIT, FakeAgent, FleetHub, NatsServer,  # noqa: E402
                     free_port, read_line, wait_for)

# How often each hub announces itself: a hub is "heard of lately" for three of these.
ANNOUNCE = "1s"


class RawNats:
    """A bare NATS connection written here, for messages no console would send."""

    def __init__(self, port, user=None, password=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.f = self.sock.makefile("rb")
        assert self.f.readline().startswith(b"INFO ")
        connect = {"verbose": False, "pedantic": False, "headers": True}
        if user:
            connect.update(user=user, **{"pass": password})
        self.sock.sendall(b"CONNECT %s\r\n" % json.dumps(connect).encode())

    def pub(self, subject, payload, reply=""):
        self.sock.sendall(b"PUB %s %s %d\r\n%s\r\n" % (subject.encode(), reply.encode(),
                                                       len(payload), payload))

    def sub(self, subject, sid):
        self.sock.sendall(b"SUB %s %d\r\n" % (subject.encode(), sid))

    def flush(self):
        """Waits until the server has handled everything sent so far; a message that comes
        first is lost, so this goes before any reply is due."""
        self.sock.sendall(b"PING\r\n")
        while True:
            line = self.f.readline()
            assert line, "nats-server hung up"
            if line.startswith(b"PONG"):
                return

    def next_msg(self):
        """The next MSG or HMSG's payload (headers dropped)."""
        while True:
            line = self.f.readline()
            assert line, "nats-server hung up"
            if line.startswith(b"PING"):
                self.sock.sendall(b"PONG\r\n")
            elif line.startswith(b"MSG "):
                size = int(line.split()[-1])
                return self.f.read(size + 2)[:-2]
            elif line.startswith(b"HMSG "):
                parts = line.split()
                head, total = int(parts[-2]), int(parts[-1])
                return self.f.read(total + 2)[head:-2]

    def next_message(self):
        """The next message as (subject, reply, payload), or (None, error, b"") for an -ERR line;
        headers dropped."""
        while True:
            line = self.f.readline()
            assert line, "nats-server hung up"
            parts = line.split()
            if line.startswith(b"PING"):
                self.sock.sendall(b"PONG\r\n")
            elif line.startswith(b"-ERR"):
                return None, line.decode(errors="replace").strip(), b""
            elif parts[0] in (b"MSG", b"HMSG"):
                head = int(parts[-2]) if parts[0] == b"HMSG" else 0
                total = int(parts[-1])
                fixed = 4 if parts[0] == b"HMSG" else 3
                reply = parts[3].decode() if len(parts) > fixed + 1 else ""
                return parts[1].decode(), reply, self.f.read(total + 2)[head:-2]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # a reader in another thread returns at once
        except OSError:
            pass
        self.sock.close()


def Hub(directory, name, nats_url):
    return FleetHub(directory, name, nats_url, announce=ANNOUNCE)


def documented_accounts():
    """The accounts and permissions of docs/nats.md, as an operator would copy them."""
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    with open(os.path.join(source, "docs", "nats.md")) as f:
        text = f.read()
    section = text[text.index("## Accounts and permissions"):]
    return re.search(r"```\n(accounts \{.*?)```", section, re.S).group(1)


def fleet(url, *args, env=None, timeout=WAIT):
    return subprocess.run([HOSTCTL, "--nats", url] + list(args), capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL, env=env)


def fake(hub, name, machine, **answers):
    identity = {"machine_id": machine, "boot_id": "", "agent_version": "test", "kernel": "",
                "os_name": "", "boot_time": 0}
    answers = dict(answers, **{"system.identity": identity})
    return FakeAgent(hub.port, name, answers=answers)


class FleetOfHubs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="hostctl_fleet_")
        cls.nats = NatsServer(cls.dir)
        cls.hubs = [Hub(cls.dir, n, cls.nats.url) for n in ("a", "b", "c")]
        a, b, c = cls.hubs
        # Two real agents of this machine on two hubs: one machine id claimed twice.
        cls.real = [subprocess.Popen([AGENT, "-server", "127.0.0.1:%d" % h.port],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL) for h in (a, b)]
        cls.fakes = [
            fake(b, "fake-b1", "b1" * 16, ping="pong"),
            fake(c, "fake-c1", "c1" * 16, ping="pong"),
            fake(c, "fake-c2", "c2" * 16, ping="pong"),
        ]
        cls.mute = fake(a, "mute", "ee" * 16)  # answers no ping
        for hub, n in ((a, 2), (b, 2), (c, 2)):
            wait_for(lambda: len(hub.held()) == n, "%d agents at a hub" % n)
        cls.host = socket.gethostname()

    @classmethod
    def tearDownClass(cls):
        for p in cls.real:
            p.kill()
            p.wait(WAIT)
        for f in cls.fakes + [cls.mute]:
            f.close()
        for h in cls.hubs:
            h.stop()
        cls.nats.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def hub_names(self):
        return {h.id: h for h in self.hubs}

    def fleet_agents(self):
        r = fleet(self.nats.url, "agents", "--json")
        return r, [json.loads(line) for line in r.stdout.splitlines()]

    def test_1_agents_lists_every_hubs_agents_once_with_its_hub(self):
        r, listed = self.fleet_agents()
        self.assertEqual(r.returncode, 0, r.stderr)
        by_name = {}
        for a in listed:
            by_name.setdefault(a["name"], []).append(a)
        self.assertEqual(sorted(by_name), sorted(["fake-b1", "fake-c1", "fake-c2", "mute",
                                                  self.host]))
        ids = self.hub_names()
        a, b, c = self.hubs
        self.assertEqual(by_name["fake-b1"][0]["hub_id"], b.id)
        self.assertEqual([x["hub_id"] for x in by_name["fake-c1"] + by_name["fake-c2"]],
                         [c.id, c.id])
        self.assertEqual(by_name["mute"][0]["hub_id"], a.id)
        # The machine id both real agents report: shown once, as a conflict of two hubs.
        self.assertEqual(len(by_name[self.host]), 1, listed)
        real = by_name[self.host][0]
        self.assertTrue(real["conflict"])
        self.assertIn(real["hub_id"], (a.id, b.id))
        self.assertIn("conflict: agent %s is held by hubs " % real["id"], r.stderr)
        self.assertIn(a.id, r.stderr)
        self.assertIn(b.id, r.stderr)
        for x in listed:
            self.assertEqual(x["hub"], ids[x["hub_id"]].id.split("-", 1)[1])

        table = fleet(self.nats.url, "agents")
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertRegex(table.stdout.splitlines()[0], r"^ID +NAME +ADDRESS .* CPUS +HUB$")
        self.assertEqual(len(table.stdout.splitlines()), 6, table.stdout + table.stderr)
        # HOSTCTL_NATS stands for --nats.
        env = dict(os.environ, HOSTCTL_NATS=self.nats.url)
        by_env = subprocess.run([HOSTCTL, "agents", "--json"], capture_output=True, text=True,
                                timeout=WAIT, stdin=subprocess.DEVNULL, env=env)
        self.assertEqual(by_env.returncode, 0, by_env.stderr)
        self.assertEqual(len(by_env.stdout.splitlines()), 5, by_env.stdout)

    def test_2_all_ping_answers_from_every_hub(self):
        r = fleet(self.nats.url, "--all", "--json", "--timeout", "2s", "ping")
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        got = {(x["agent"], x["hub"]): x for x in lines}
        self.assertEqual(len(lines), 5, r.stdout)
        self.assertEqual(sorted(name for name, _ in got),
                         sorted(["fake-b1", "fake-c1", "fake-c2", "mute", self.host]))
        for name in ("fake-b1", "fake-c1", "fake-c2", self.host):
            self.assertEqual([x["result"] for x in lines if x["agent"] == name], ["pong"], name)
        mute = [x for x in lines if x["agent"] == "mute"][0]
        self.assertIn("no answer", mute["error"]["message"])
        # The mute agent's timeout is an agent's failure, not a missing hub's.
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("5 agents: 4 answered, 0 errors, 1 timeout", r.stderr)
        self.assertNotIn("did not answer", r.stderr)

    def test_3_answers_stream_before_the_slowest_agent(self):
        started = time.monotonic()
        p = subprocess.Popen([HOSTCTL, "--nats", self.nats.url, "--agent", "fake-c1", "--agent",
                              "mute", "--timeout", "3s", "--json", "ping"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             stdin=subprocess.DEVNULL)
        try:
            first = json.loads(read_line(p.stdout, "the first answer"))
            first_at = time.monotonic() - started
            self.assertEqual((first["agent"], first["result"]), ("fake-c1", "pong"))
            rest, err = p.communicate(timeout=WAIT)
        finally:
            p.kill()
            p.wait(WAIT)
        # The first answer came while the mute agent was still awaited.
        self.assertLess(first_at, 2.5)
        self.assertGreaterEqual(time.monotonic() - started, 3)
        self.assertIn('"mute"', rest)
        self.assertEqual(p.returncode, 1, err)

    def test_4_who_listens_and_a_table_name_agents_with_their_hubs(self):
        r = fleet(self.nats.url, "--agent", self.host, "who-listens", str(self.nats.port))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"nats-server +tcp6? +127\.0\.0\.1:%d" % self.nats.port)
        self.assertRegex(r.stdout, r"%s@\S+ +\d+ +nats-server" % re.escape(self.host))

        table = fleet(self.nats.url, "--agent", "fake-b1", "--agent", "fake-c2", "ping")
        self.assertEqual(table.returncode, 0, table.stderr)
        b, c = self.hubs[1].id.split("-", 1)[1], self.hubs[2].id.split("-", 1)[1]
        self.assertRegex(table.stdout, r"fake-b1@%s +127\.0\.0\.1:\d+ +pong" % re.escape(b))
        self.assertRegex(table.stdout, r"fake-c2@%s +127\.0\.0\.1:\d+ +pong" % re.escape(c))
        # A name no hub holds.
        none = fleet(self.nats.url, "--agent", "no-such-agent", "ping")
        self.assertEqual(none.returncode, 1, none.stderr)
        self.assertIn("no hub of the fleet holds", none.stderr)

    def test_5_hostile_messages_are_dropped_and_logged(self):
        raw = RawNats(self.nats.port)
        raw.sub("_INBOX.test.*", 1)
        raw.flush()  # subscribed before any reply can come
        try:
            raw.pub("hostctl.fleet.call", b"\x00\xffnot json at all", "_INBOX.test.1")
            raw.pub("hostctl.fleet.agents", b"{}")  # no reply subject
            raw.pub("hostctl.hub.announce", json.dumps(
                {"id": "forged", "name": "forged", "address": "10.0.0.1:7071",
                 "agents": 1000000}).encode())
            raw.pub("hostctl.hub.announce", b"[" * 5000)
            raw.pub("hostctl.fleet.call", b"x" * (10 * 1024 * 1024), "_INBOX.test.2")
            raw.pub("hostctl.fleet.call", json.dumps(
                {"method": "system.reboot", "all": True, "timeout_ms": 1000}).encode(),
                "_INBOX.test.3")
            # Each hub says why it refused the call it could answer.
            refusals = [json.loads(raw.next_msg()) for _ in range(9)]
        finally:
            raw.close()
        self.assertTrue(all(r["kind"] == "error" for r in refusals), refusals)
        self.assertEqual(sum("system.reboot" in r["error"] for r in refusals), 3, refusals)
        for hub in self.hubs:
            hub.wait_log("fleet: dropped a message on hostctl.hub.announce")
            hub.wait_log("fleet: dropped a message on hostctl.fleet.call")
            hub.wait_log("fleet: dropped a message on hostctl.fleet.agents")
            self.assertTrue([line for line in hub.lines if line and "1000000" in line] or
                            hub.logged("agent count out of range"), hub.lines)
        # No agent was asked the unknown method.
        for f in self.fakes + [self.mute]:
            self.assertNotIn("system.reboot", f.seen)
        # The forged hub is no hub to wait for: the fleet answers whole.
        r, listed = self.fleet_agents()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("forged", r.stderr)
        # The hubs' links survived the 10 MB message.
        for hub in self.hubs:
            self.assertEqual(len(hub.logged("fleet: linked to NATS")), 1, hub.lines)

    def test_6_a_killed_hub_is_named_and_the_others_answer(self):
        d = Hub(self.dir, "d", self.nats.url)
        agent = fake(d, "fake-d1", "d1" * 16, ping="pong")
        try:
            wait_for(lambda: len(d.held()) == 1, "fake-d1 at hub d")
            wait_for(lambda: "fake-d1" in fleet(self.nats.url, "agents").stdout,
                     "fake-d1 in the fleet")
            d.stop(signal.SIGKILL)
            r = fleet(self.nats.url, "--all", "--json", "--timeout", "1s", "ping")
        finally:
            agent.close()
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertRegex(r.stderr, r"hub \S*%s\S* at 127\.0\.0\.1:%d did not answer"
                         % (re.escape(d.id), d.port))
        answered = [json.loads(line)["agent"] for line in r.stdout.splitlines()]
        self.assertIn("fake-b1", answered)
        self.assertIn("fake-c2", answered)
        self.assertNotIn("fake-d1", answered)

    def test_7_hubs_ride_out_a_nats_outage(self):
        self.nats.stop()
        for hub in self.hubs:
            hub.wait_log("fleet: no link to NATS, redialling")
        # Local agents and the control socket serve on meanwhile.
        self.assertEqual(len(self.hubs[2].held()), 2)
        down = fleet(self.nats.url, "agents")
        self.assertEqual(down.returncode, 1, down.stderr)
        self.assertIn("cannot reach NATS", down.stderr)
        self.nats.start()
        for hub in self.hubs:
            hub.wait_log("fleet: linked to NATS", count=2)
        r, listed = wait_for(lambda: (lambda r: r if len(r[1]) == 5 and r[0].returncode == 0
                                      else None)(self.fleet_agents()), "the whole fleet again")
        self.assertEqual(sorted(a["name"] for a in listed),
                         sorted(["fake-b1", "fake-c1", "fake-c2", "mute", self.host]))


class ForgingConsole(unittest.TestCase):
    """docs/nats.md's own accounts and permissions, with two operators: bob forges, alice asks.
    Bob's console tries to hear every request and inbox, and answers each request it sees with
    one of its own for another agent, aimed at the asker's inbox (and with its nonce, if it can
    read one)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hostctl_fleet_forge_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.nats = NatsServer(self.dir, extra=documented_accounts())
        self.addCleanup(self.nats.stop)
        self.at = "@127.0.0.1:%d" % self.nats.port
        self.hub = Hub(self.dir, "a", "nats://hub:hub-secret" + self.at)
        self.addCleanup(self.hub.stop)
        # The target answers no ping: any "pong" for it would be the decoy's, forged.
        self.target = fake(self.hub, "target", "7a" * 16)
        self.decoy = fake(self.hub, "decoy", "de" * 16, ping="pong")
        for f in (self.target, self.decoy):
            self.addCleanup(f.close)
        wait_for(lambda: len(self.hub.held()) == 2, "both agents at the hub")

    def forge(self, raw, refused, stop):
        while not stop.is_set():
            try:
                subject, reply, payload = raw.next_message()
            except (OSError, AssertionError, ValueError):
                return
            if subject is None:
                refused.append(reply)
            elif subject == "hostctl.fleet.call" and reply:
                request = json.loads(payload)
                if request.get("agents") == ["decoy"]:
                    continue  # one of ours, come back
                request["agents"] = ["decoy"]
                raw.pub("hostctl.fleet.call", json.dumps(request).encode(), reply)

    def test_a_console_never_takes_another_consoles_answers(self):
        alice = "nats://alice:alice-secret" + self.at
        # The setup works: the decoy answers when asked.
        r = fleet(alice, "--agent", "decoy", "--json", "ping")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["result"], "pong")

        raw = RawNats(self.nats.port, "bob", "bob-secret")
        refused, stop = [], threading.Event()
        forger = threading.Thread(target=self.forge, args=(raw, refused, stop), daemon=True)
        forger.start()
        self.addCleanup(forger.join, WAIT)
        self.addCleanup(raw.close)
        self.addCleanup(stop.set)
        for sid, subject in enumerate(("hostctl.>", "_INBOX.>", "hostctl.fleet.>"), 1):
            raw.sub(subject, sid)
        # The server refuses bob every subscription that would show him the others.
        wait_for(lambda: len(refused) == 3, "the server to refuse bob's subscriptions")
        self.assertTrue(all("Permissions Violation for Subscription" in e for e in refused),
                        refused)
        # Three askers at once; each waits 1 s for the target, which never answers.
        askers = [subprocess.Popen([HOSTCTL, "--nats", alice, "--agent", "target", "--json",
                                    "--timeout", "1s", "ping"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                  for _ in range(3)]
        for p in askers:
            out, err = p.communicate(timeout=WAIT)
            self.assertNotIn("pong", out, err)
            self.assertNotIn("de" * 16, out, err)
            self.assertEqual(p.returncode, 1, out + err)
            self.assertEqual(json.loads(out)["id"], "7a" * 16, out)


class LargeAnswersInChunks(unittest.TestCase):
    """A server whose max_payload is far below a socket list: the hub sends it in chunks and
    the console puts it back together, line for line what the control socket gives."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hostctl_fleet_chunks_")
        self.nats = NatsServer(self.dir, max_payload=2048)
        self.hub = Hub(self.dir, "a", self.nats.url)
        self.agent = subprocess.Popen([AGENT, "-server", "127.0.0.1:%d" % self.hub.port],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        wait_for(lambda: len(self.hub.held()) == 1, "the agent at the hub")

    def tearDown(self):
        self.agent.kill()
        self.agent.wait(WAIT)
        self.hub.stop()
        self.nats.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_a_socket_list_larger_than_max_payload_arrives_whole(self):
        # Forty listeners of this process: a list that stays put while both commands run.
        listeners = []
        for _ in range(40):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            s.listen()
            listeners.append(s)
        self.addCleanup(lambda: [s.close() for s in listeners])
        pick = ["--all", "--json", "sockets", "--state", "LISTEN", "--pid", str(os.getpid())]
        local = subprocess.run([HOSTCTL, "--control", self.hub.control] + pick,
                               capture_output=True, text=True, timeout=WAIT,
                               stdin=subprocess.DEVNULL)
        self.assertEqual(local.returncode, 0, local.stderr)
        self.assertEqual(len(local.stdout.splitlines()), 40)
        self.assertGreater(len(local.stdout), 4 * 2048)
        r = fleet(self.nats.url, *pick)
        self.assertEqual(r.returncode, 0, r.stderr)
        key = lambda line: (json.dumps(line["local"]), line["inode"])  # noqa: E731
        shown = sorted(key(json.loads(x)) for x in r.stdout.splitlines())
        self.assertEqual(shown, sorted(key(json.loads(x)) for x in local.stdout.splitlines()))
        self.assertTrue(all(json.loads(x)["hub"] for x in r.stdout.splitlines()))


if __name__ == "__main__":
    unittest.main()
