"""What an operator meets first, driven through the real hostctl binary: the scan table through a
serve on 60 and 80 columns, hints that are commands that work, a serve that cannot start leaving
nothing behind, and saying so before a command listens for an agent itself.

    HOSTCTL_BIN=build/bin/hostctl HOSTAGENT_BIN=build/bin/hostagent \
        python3 tests/tools/hostctl/test_operator.py
"""

import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import HOSTCTL, WAIT, FakeAgent, Serve, agents, hostctl, wait_for

# A process with a listener, a connection and a unix socket, as "process.scan" gives it.
STARTED_MS = int(time.time() * 1000) - 3600 * 1000
SCAN = {"processes": [
    {"pid": 4194301, "name": "hostagent-helper", "cmdline": "hostagent-helper --serve",
     "cpu_percent": 12.5, "memory_percent": 1.5, "status": "sleep", "create_time": STARTED_MS,
     "connections": [
         {"fd": 3, "family": 2, "type": 1, "localaddr": {"ip": "192.0.2.2", "port": 28102},
          "remoteaddr": {"ip": "0.0.0.0", "port": 0}, "status": "LISTEN"},
         {"fd": 4, "family": 10, "type": 1, "localaddr": {"ip": "192.0.2.2", "port": 443},
          "remoteaddr": {"ip": "2001:db8::17", "port": 51234}, "status": "ESTABLISHED"},
         {"fd": 5, "family": 1, "type": 1, "localaddr": {"ip": "/run/helper.sock", "port": 0},
          "remoteaddr": {"ip": "", "port": 0}, "status": "NONE"}]},
    {"pid": 77, "name": "sshd", "cmdline": "sshd -D", "cpu_percent": 0.0,
     "memory_percent": 0.2, "status": "sleep", "create_time": STARTED_MS}]}
SOCKETS = ["tcp 192.0.2.2:28102 LISTEN",
           "tcp6 192.0.2.2:443->[2001:db8::17]:51234 ESTABLISHED", "unix /run/helper.sock"]


class ScanThroughAServe(unittest.TestCase):
    """The streamed table keeps HOST, PID, STARTED and the socket count whole, gives way in NAME
    only, and puts HOST, PID and NAME before every socket's line, as the README promises."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hostctl_operator_")
        self.control = os.path.join(self.dir, "ctl.sock")
        self.serve = Serve(self.control, limits=["--stale-after", "1h"])
        self.fakes = []

    def tearDown(self):
        for f in self.fakes:
            f.close()
        self.serve.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def hold(self, *names, machines=False):
        for name in names:
            answers = {"ping": "pong", "process.scan": SCAN}
            if machines:
                # An id of its own, so that its record stays as lost when it goes.
                answers["system.identity"] = {
                    "machine_id": "%032x" % (len(self.fakes) + 1), "boot_id": "",
                    "agent_version": "0.1.0", "kernel": "6.1", "os_name": "Test",
                    "boot_time": 1700000000}
            self.fakes.append(FakeAgent(self.serve.port, name, answers=answers))
        wait_for(lambda: len(agents(self.control)) == len(self.fakes), "the fake agents")

    def scan(self, columns):
        r = subprocess.run([HOSTCTL, "--control", self.control, "--all", "scan", "--name", "x"],
                           capture_output=True, text=True, timeout=WAIT,
                           stdin=subprocess.DEVNULL, env=dict(os.environ, COLUMNS=str(columns)))
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines()

    def check_table(self, lines, columns, hosts):
        for line in lines:
            self.assertLessEqual(len(line), columns, "\n".join(lines))
        self.assertRegex(lines[0], r"^HOST +PID +NAME +CPU% +MEM% +STATE +STARTED +SOCKETS$")
        for host in hosts:
            prefix = r"^%s +(4194301|77) +\S+ +" % re.escape(host)
            rows = [line for line in lines if re.match(prefix + r"\d+\.\d", line)]
            # Each process's row: its host and pid whole, its start and its count in view.
            self.assertEqual(len(rows), 2, "\n".join(lines))
            for row in rows:
                self.assertRegex(row, r" sleep +\S+ +(3|-)$")
                self.assertNotIn("\u2026", row.split()[-1])
            # Every socket starts on a line of its own after them; a long one goes on below.
            starts = [i for i, line in enumerate(lines) if re.match(prefix + r"(tcp|unix)", line)]
            self.assertEqual(len(starts), 3, "\n".join(lines))
            for i, s in zip(starts, SOCKETS):
                text = re.sub(prefix, "", lines[i])
                for more in lines[i + 1:]:
                    if not more.startswith(" "):
                        break
                    text += " " + more.strip()
                self.assertEqual(text, s, "\n".join(lines))

    def test_sixty_columns_keep_every_identifying_column_and_the_count(self):
        self.hold("web1", "db2")
        self.check_table(self.scan(60), 60, ["web1", "db2"])

    def test_eighty_columns_with_two_agents_of_one_name(self):
        self.hold("dup", "dup")
        lines = self.scan(80)
        # One field each, for awk.
        hosts = ["dup@%s" % f.address for f in self.fakes]
        self.check_table(lines, 80, hosts)

    def test_json_ping_keeps_the_round_trip_and_writes_json_lines(self):
        self.hold("web1", "db2")
        r = hostctl(self.control, "--all", "--json", "ping")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(sorted(line["agent"] for line in lines), ["db2", "web1"])
        for line in lines:
            self.assertEqual(line["result"], "pong")
            self.assertIsInstance(line["rtt_us"], int)
            self.assertTrue(0 < line["rtt_us"] < WAIT * 1000000, line)
        helped = subprocess.run([HOSTCTL, "--help"], capture_output=True, text=True, timeout=WAIT)
        self.assertIn("JSON lines", helped.stdout)

    def test_agents_lists_trouble_first_and_picks_by_state(self):
        self.hold("b-up", "a-up", "c-gone", machines=True)
        gone = self.fakes.pop()
        gone.close()
        wait_for(lambda: [a for a in agents(self.control) if a["state"] == "lost"], "lost agent")
        r = hostctl(self.control, "agents")
        self.assertEqual(r.returncode, 1, r.stderr)
        names = [line.split()[1] for line in r.stdout.splitlines()[1:]]
        self.assertEqual(names, ["c-gone", "a-up", "b-up"], r.stdout)
        for state, want, status in (("up", ["a-up", "b-up"], 0), ("LOST", ["c-gone"], 1)):
            r = hostctl(self.control, "agents", "--json", "--state", state)
            self.assertEqual(r.returncode, status, r.stderr)
            self.assertEqual([json.loads(line)["name"] for line in r.stdout.splitlines()], want)
        r = hostctl(self.control, "agents", "--state", "stale")
        self.assertEqual((r.returncode, r.stdout), (0, "no agent is in that state\n"), r.stderr)
        r = hostctl(self.control, "agents", "--state", "LISTEN")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--state needs one of up, stale, lost", r.stderr)


class HintsAndFallbacks(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hostctl_operator_")
        self.control = os.path.join(self.dir, "ctl.sock")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def env_without_serve(self):
        """The environment of an operator with no serve named: the default control path falls in
        this case's empty directory, and no fleet is named."""
        env = dict(os.environ, XDG_RUNTIME_DIR=self.dir)
        env.pop("HOSTCTL_CONTROL", None)
        env.pop("HOSTCTL_NATS", None)
        return env

    def test_an_ambiguity_hint_is_a_command_that_works(self):
        serve = Serve(self.control, limits=["--stale-after", "1h"])
        fakes = [FakeAgent(serve.port, name, answers={"ping": "pong"})
                 for name in ("twin", "twin")]
        try:
            wait_for(lambda: len(agents(self.control)) == 2, "two agents")
            # Both dial from 127.0.0.1 and both call themselves twin.
            for given in ("127.0.0.1", "twin"):
                r = hostctl(self.control, "--agent", given, "ping")
                self.assertEqual(r.returncode, 1)
                hints = re.findall(r"(--agent [^\s,]+|--all-named [^\s,]+)", r.stderr.split(";")[-1])
                self.assertTrue(hints, r.stderr)
                self.assertEqual(any(h.startswith("--all-named") for h in hints),
                                 given == "twin", r.stderr)
                for hint in hints:
                    following = hostctl(self.control, *shlex.split(hint), "ping")
                    self.assertEqual(following.returncode, 0,
                                     "%s\n%s" % (r.stderr, following.stderr))
                    self.assertIn("pong", following.stdout)
        finally:
            for f in fakes:
                f.close()
            serve.stop()

    def test_a_serve_that_cannot_start_leaves_no_lock_file(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        # The agents' port is taken; then the control path is a file of something else.
        not_a_socket = os.path.join(self.dir, "file.sock")
        with open(not_a_socket, "w") as f:
            f.write("x")
        for control, listen in ((self.control, "127.0.0.1:%d" % taken.getsockname()[1]),
                                (not_a_socket, "127.0.0.1:0")):
            r = subprocess.run([HOSTCTL, "serve", "--listen", listen, "--control", control],
                               capture_output=True, text=True, timeout=WAIT,
                               stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertFalse(os.path.exists(control + ".lock"), r.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["file.sock"])
        # A serve that ran keeps its lock file for the next one, as before.
        Serve(self.control).stop()
        self.assertTrue(os.path.exists(self.control + ".lock"))

    def test_no_serve_is_said_before_listening_and_never_with_a_fleet(self):
        env = self.env_without_serve()
        r = subprocess.run([HOSTCTL, "--timeout", "100ms", "ping"], capture_output=True,
                           text=True, timeout=WAIT, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1)
        first = r.stderr.splitlines()[0]
        self.assertRegex(first, r"^hostctl: no serve answers on %s.*; listening on \S+ for an "
                         r"agent instead" % re.escape(os.path.join(self.dir, "hostctl.sock")))
        self.assertIn("--control or HOSTCTL_CONTROL", first)
        # With a fleet named, watch fails at once and listens for nothing.
        env["HOSTCTL_NATS"] = "nats://127.0.0.1:1"
        start = time.monotonic()
        r = subprocess.run([HOSTCTL, "watch"], capture_output=True, text=True, timeout=WAIT,
                           env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertLess(time.monotonic() - start, WAIT / 2)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn("HOSTCTL_NATS is set", r.stderr)
        self.assertIn("--control or HOSTCTL_CONTROL", r.stderr)
        self.assertNotIn("listening", r.stderr)
        self.assertNotIn("waiting for an agent", r.stderr)
        # Nor does a command that would ask the fleet but picks no agent.
        r = subprocess.run([HOSTCTL, "--timeout", "100ms", "ping"], capture_output=True,
                           text=True, timeout=WAIT, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertNotIn("waiting for an agent", r.stderr)

    def test_a_command_only_a_serve_answers_fails_without_one(self):
        # No serve and no fleet: agents names the socket it tried and fails, where the one-shot
        # console would listen, run nothing and succeed.
        env = self.env_without_serve()
        r = subprocess.run([HOSTCTL, "--timeout", "100ms", "agents"], capture_output=True,
                           text=True, timeout=WAIT, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("no serve answers on " + os.path.join(self.dir, "hostctl.sock"), r.stderr)
        self.assertNotIn("listening", r.stderr)

    def test_a_mistyped_command_is_a_usage_error_naming_the_command_meant(self):
        r = subprocess.run([HOSTCTL, "agnets"], capture_output=True, text=True, timeout=WAIT,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(r.stderr, "hostctl: unknown command: agnets (did you mean agents?)\n"
                         "Try 'hostctl --help'.\n")
        self.assertEqual(r.stdout, "")

    def test_a_control_path_that_is_no_socket_is_named_for_what_it_is(self):
        plain = os.path.join(self.dir, "plain")
        with open(plain, "w") as f:
            f.write("x")
        for path, what in ((self.dir, "is a directory"), (plain, "is not a socket")):
            r = hostctl(path, "agents")
            self.assertEqual(r.returncode, 1)
            self.assertIn(path + " " + what, r.stderr)
            self.assertNotIn("refused", r.stderr)


if __name__ == "__main__":
    unittest.main()
