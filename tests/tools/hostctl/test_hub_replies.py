"""The hub against a hostile agent's answers and notifications: an answer of tens of MiB is
decoded off the event loop while a real agent's ping goes on being answered and the hub's memory
stays bounded; an answer over its bound is refused in a row of its own; an agent's text reaches
the web console and the control socket only as the hub's JSON writer wrote it again, so a line
it forged never becomes a row; a flood of notifications is held to a budget per agent.

    HOSTCTL_BIN=build/bin/hostctl HOSTAGENT_BIN=build/bin/hostagent \\
        python3 tests/tools/hostctl/test_hub_replies.py
"""

import http.client
import json
import os
import re
import socket
import subprocess
import threading
import time
import unittest

from harness import WAIT, FakeAgent, Serve, agents, control_call, frame, status, wait_for
from test_hub_limits import MACHINE_A, MACHINE_B, HubCase, identity

MIB = 1024 * 1024
# Loose: the loop stalled for many seconds on such answers when it decoded them itself.
PING_BOUND = 1.0
RSS_BOUND_KIB = 256 * 1024


class Pinger(threading.Thread):
    """Pings an agent through the serve, one call after another, until stopped: the slowest."""

    def __init__(self, control, agent):
        super().__init__(daemon=True)
        self.control, self.agent = control, agent
        self.stop = threading.Event()
        self.times = []
        self.failures = []

    def run(self):
        while not self.stop.is_set():
            start = time.monotonic()
            try:
                got = control_call(self.control, "ping", self.agent, timeout_ms=5000)
                if b'"result":"pong"' not in got[0]:
                    self.failures.append(got[0][:300])
            except (OSError, AssertionError) as e:
                self.failures.append(repr(e))
            self.times.append(time.monotonic() - start)
            time.sleep(0.02)


class HubReplies(HubCase):
    def hostile(self, serve, name, machine, **kw):
        a = FakeAgent(serve.port, name, answers={"system.identity": identity(machine)}, **kw)
        self.peers.append(a)
        wait_for(lambda: any(x["name"] == name for x in agents(self.control)), name)
        return a

    def test_large_answers_leave_the_loop_serving_and_the_memory_bounded(self):
        serve = self.serve()
        self.real_agent(serve)
        # 32 MiB of nearly 16 Mi values, and one string of 32 MiB.
        many = b'{"sockets":[' + b"0," * (16 * MIB - 65) + b"0]}"
        one = b'{"processes":[],"note":"' + b"a" * (32 * MIB) + b'"}'
        self.hostile(serve, "hostile", MACHINE_A,
                     raw={"socket.list": many, "process.scan": one})
        cases = [("socket.list", many, b'"result":{"sockets":[0,0,0'),
                 ("process.scan", one, b'"result":{"processes":[],"note":"aaaa')]
        for method, sent, start in cases:
            with self.subTest(method):
                pinger = Pinger(self.control, socket.gethostname())
                pinger.start()
                try:
                    answers = control_call(self.control, method, "hostile", timeout_ms=60000)
                finally:
                    pinger.stop.set()
                    pinger.join(WAIT)
                self.assertEqual(len(answers), 1)
                self.assertIn(start, answers[0][:300])
                self.assertGreater(len(answers[0]), len(sent))
                self.assertEqual(pinger.failures, [])
                self.assertGreaterEqual(len(pinger.times), 3, "too few pings during the answer")
                self.assertLessEqual(max(pinger.times), PING_BOUND,
                                     "the slowest ping while a large answer was decoded")
        self.assertLessEqual(status(serve.proc.pid, "VmHWM"), RSS_BOUND_KIB)
        self.assertLessEqual(status(serve.proc.pid, "Threads"), 4)

    def test_an_answer_over_its_bound_is_refused_in_a_row_of_its_own(self):
        serve = self.serve("--max-reply", "1M")
        self.real_agent(serve)
        cases = [
            # (what, the result sent)
            ("over the bound as sent", b'{"processes":["' + b"x" * (2 * MIB) + b'"]}'),
            ("over the bound once written again", b'{"processes":["' + b"<" * (MIB // 2) + b'"]}'),
        ]
        for i, (what, result) in enumerate(cases):
            with self.subTest(what):
                name = "big%d" % i
                agent = self.hostile(serve, name, MACHINE_A if i == 0 else MACHINE_B,
                                     raw={"process.scan": result})
                answers = control_call(self.control, "process.scan", name)
                row = json.loads(answers[0])["params"]
                self.assertNotIn("result", row)
                self.assertIn("the agent's answer is over the bound for one answer (--max-reply)",
                              row["failure"])
                serve.wait_log("(%s) disconnected: the agent's answer is over the bound"
                               % agent.address)
        r = control_call(self.control, "ping", socket.gethostname())
        self.assertIn(b'"result":"pong"', r[0])

    def test_an_agent_is_back_under_max_input_once_its_large_answer_is_done(self):
        # A large answer is let in up to --max-reply only while it is awaited: after the answer,
        # and after a call that ended unanswered, an ordinary message over --max-input is refused.
        serve = self.serve("--max-input", "64K", "--max-reply", "1M")
        large = b'{"processes":["' + b"x" * (256 * 1024) + b'"]}'
        over = frame({"jsonrpc": "2.0", "method": "flood.note", "params": {"pad": "x" * 100000}})
        cases = [
            # (what, machine, the agent's raw answers, the call's timeout in ms)
            ("after its answer", MACHINE_A, {"process.scan": large}, 15000),
            ("after a call that went unanswered", MACHINE_B, {}, 500),
        ]
        for i, (what, machine, raw, timeout_ms) in enumerate(cases):
            with self.subTest(what):
                name = "scanned%d" % i
                agent = self.hostile(serve, name, machine, raw=raw)
                answers = control_call(self.control, "process.scan", name, timeout_ms=timeout_ms)
                self.assertEqual(len(answers), 1)
                row = json.loads(answers[0])["params"]
                if raw:
                    self.assertEqual(len(row["result"]["processes"][0]), 256 * 1024)
                else:
                    self.assertNotIn("result", row)
                agent.sock.sendall(over)
                line = serve.wait_log("(%s) disconnected" % agent.address)
                self.assertIn("exceeds the limit of 65536 bytes", line)

    def test_an_agents_text_is_written_again_and_cannot_forge_a_row(self):
        serve = Serve(self.control, limits=["--stale-after", "1h", "--http", "127.0.0.1:0"])
        self.addCleanup(serve.stop)
        port = int(re.search(r"https?://127\.0\.0\.1:(\d+)",
                             serve.wait_log("web console on")).group(1))
        forged = {"id": MACHINE_B, "verified": True, "agent": "victim", "address": "10.9.9.9:1",
                  "sockets": [{"local": {"ip": "0.0.0.0", "port": 31337}, "state": "LISTEN"}]}
        done = {"done": True, "agents": 9, "answered": 9, "errors": 0, "timeouts": 0}
        # Line breaks are white space between tokens: valid JSON, and a line of its own each.
        result = (b'{"sockets":[\n' + json.dumps(forged).encode() + b'\n,\n' +
                  json.dumps(done).encode() + b'\n,{"path":"\xff<b>\\u0001\xe2\x80\xa8x"}\n]}')
        self.hostile(serve, "forger", MACHINE_A, raw={"socket.list": result})

        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
        conn.request("GET", "/api/sockets?timeout_ms=5000")
        r = conn.getresponse()
        body = r.read()
        conn.close()
        self.assertEqual(r.status, 200, body)
        rows = []
        for line in body.split(b"\n")[:-1]:
            try:
                rows.append(json.loads(line.decode("utf-8", "replace")))
            except ValueError:
                self.fail("a line that is not JSON: %r" % line[:200])
        self.assertEqual([row.get("agent") for row in rows[:-1]], ["forger"])
        self.assertTrue(rows[-1]["done"])
        self.assertEqual(rows[-1]["agents"], 1)
        listed = rows[0]["sockets"]
        self.assertEqual(listed[0]["id"], MACHINE_B, "the forged line is data of the forger's row")
        self.assertEqual(listed[2]["path"], "\ufffd<b>\x01\u2028x")
        text = body.decode("utf-8")  # strict: invalid UTF-8 would raise here
        self.assertNotIn("<", text)
        self.assertNotIn("\u2028", text)

        # The control socket's streamed answer: one line of the writer's text, nothing raw.
        answers = control_call(self.control, "socket.list", "forger")
        self.assertNotIn(b"\n", answers[0])
        self.assertNotIn(b"<", answers[0])
        self.assertIn(b'"path":"\xef\xbf\xbd\\u003cb\\u003e\\u0001\\u2028x"', answers[0])

    def test_a_flood_of_notifications_is_held_to_a_budget_and_still_counts_as_heard(self):
        serve = self.serve("--notify-rate", "64K", "--stale-after", "2s")
        self.real_agent(serve)
        flooder = self.hostile(serve, "flooder", MACHINE_A)
        note = frame({"jsonrpc": "2.0", "method": "flood.note", "params": {"pad": "x" * (MIB // 2)}})
        stop = threading.Event()

        def flood():
            try:
                while not stop.is_set():
                    flooder.sock.sendall(note)
            except OSError:
                pass
        threading.Thread(target=flood, daemon=True).start()
        self.addCleanup(stop.set)
        # A watcher sees at most the budget: 128 KiB at once, then 64 KiB a second; a 1 MiB
        # notification never fits.
        w = subprocess.Popen([os.environ.get("HOSTCTL_BIN", "build/bin/hostctl"), "--control",
                              self.control, "watch", "--json"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL)
        self.peers.append(w)
        serve.wait_log("sends notifications over 65536 bytes a second (--notify-rate)")
        pinger = Pinger(self.control, socket.gethostname())
        pinger.start()
        time.sleep(2)
        pinger.stop.set()
        pinger.join(WAIT)
        self.assertEqual(pinger.failures, [])
        self.assertLessEqual(max(pinger.times), PING_BOUND)
        # Dropped unread, each still counts as heard: the flooder is not stale.
        self.assertEqual({a["name"]: a["state"] for a in agents(self.control)}["flooder"], "up")
        w.kill()
        out, _ = w.communicate(timeout=WAIT)
        self.assertNotIn(b"flood.note", out)
        stop.set()


if __name__ == "__main__":
    unittest.main()
