"""The bash completion of hostctl, driven through its function with COMP_WORDS as bash sets
them: commands, options, and --agent from the running hub, or nothing without one.

    HOSTCTL_BIN=build/bin/hostctl HOSTAGENT_BIN=build/bin/hostagent \
        python3 tests/packaging/test_completion.py
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, "packaging", "hostctl", "hostctl.bash-completion")
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools", "hostctl"))

HOSTCTL = os.path.abspath(os.environ.get("HOSTCTL_BIN", os.path.join(SOURCE, "build", "bin",
                                                                     "hostctl")))
# Longest a completion may take: the script gives the hub one second.
DEADLINE = 5.0


def complete(words, cword=None):
    """(COMPREPLY, standard error, seconds taken) of _hostctl for the command line `words`,
    the cursor on word `cword` (the last by default)."""
    cword = len(words) - 1 if cword is None else cword
    quoted = " ".join("'%s'" % w.replace("'", "'\\''") for w in words)
    program = ("source %s\nCOMP_WORDS=(%s)\nCOMP_CWORD=%d\n_hostctl\n"
               "printf '%%s\\n' \"${COMPREPLY[@]}\"\n" % (SCRIPT, quoted, cword))
    started = time.monotonic()
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], capture_output=True,
                       text=True, timeout=30, stdin=subprocess.DEVNULL)
    took = time.monotonic() - started
    if r.returncode != 0:
        raise AssertionError("bash failed: " + r.stderr)
    return [w for w in r.stdout.splitlines() if w], r.stderr, took


def script_list(name):
    with open(SCRIPT) as f:
        m = re.search(r'^%s="([^"]*)"' % name, f.read(), re.M)
    return set(m.group(1).split())


class CompletionTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("bash") is None:
            self.skipTest("bash is not installed")
        self.tmp = tempfile.mkdtemp(prefix="hostctl_completion_")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_commands_and_options(self):
        # (the command line, what is offered)
        cases = [
            (["hostctl", ""], {"ping", "os-info", "scan", "sockets", "who-listens", "watch",
                               "call", "serve", "agents"}),
            (["hostctl", "s"], {"scan", "serve", "sockets"}),
            (["hostctl", "sockets", "--proto", "tcp"], {"tcp", "tcp6"}),
            (["hostctl", "sockets", "--state", "L"], {"LISTEN", "LAST_ACK"}),
            (["hostctl", "agents", "--state", "s"], {"stale"}),
            (["hostctl", "--json", "os"], {"os-info"}),
            (["hostctl", "--js"], {"--json"}),
            (["hostctl", "--all"], {"--all", "--all-named"}),
            (["hostctl", "serve", "--max-c"], {"--max-conns", "--max-control"}),
            (["hostctl", "scan", ""], set()),          # one command is enough
            (["hostctl", "--timeout", ""], set()),     # a value, not a command
        ]
        for words, offered in cases:
            with self.subTest(line=" ".join(words)):
                got, err, _ = complete([HOSTCTL] + words[1:])
                self.assertEqual(set(got), offered)
                self.assertEqual(err, "")

    def test_lists_agree_with_the_help(self):
        out = subprocess.run([HOSTCTL, "--help"], capture_output=True, text=True, timeout=30)
        commands = out.stdout.split("\nCommands:\n", 1)[1].split("\n\n", 1)[0]
        self.assertEqual(script_list("_hostctl_commands"),
                         set(re.findall(r"^  ([a-z][a-z0-9-]*)", commands, re.M)))
        options = set(re.findall(r"^\s+(?:-h, )?(--[a-z][a-z0-9-]*)", out.stdout, re.M))
        self.assertEqual(script_list("_hostctl_options"), options)
        # The options that take a value: those the help shows with one.
        valued = set(re.findall(r"^\s+(--[a-z][a-z0-9-]*) [A-Z]", out.stdout, re.M))
        self.assertEqual(script_list("_hostctl_valued"), valued)

    def agent_words(self, control):
        got, err, took = complete([HOSTCTL, "--control", control, "--agent", ""])
        self.assertEqual(err, "")
        self.assertLess(took, DEADLINE)
        return got

    def test_agent_without_a_hub_offers_nothing_quietly(self):
        self.assertEqual(self.agent_words(os.path.join(self.tmp, "none.sock")), [])

    def test_agent_from_a_hub_that_answers_garbage_or_nothing(self):
        for answer in (b"Content-Length: 9\r\n\r\n{garbage}", b"\x00\xff not a frame\r\n\r\n",
                       None):
            with self.subTest(answer=answer):
                path = os.path.join(self.tmp, "bad.sock")
                server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                server.bind(path)
                server.listen(4)
                held = []

                def serve():
                    while True:
                        try:
                            conn, _ = server.accept()
                        except OSError:
                            return
                        held.append(conn)
                        if answer is not None:
                            conn.recv(65536)
                            conn.sendall(answer)
                            conn.close()
                threading.Thread(target=serve, daemon=True).start()
                try:
                    self.assertEqual(self.agent_words(path), [])
                finally:
                    server.close()
                    for c in held:
                        c.close()
                    os.unlink(path)

    def test_agent_from_the_running_hub(self):
        from test_serve import FakeAgent, Serve, wait_for, agents
        control = os.path.join(self.tmp, "ctl.sock")
        serve = Serve(control)
        self.addCleanup(serve.stop)
        fake = FakeAgent(serve.port, "completion-host")
        self.addCleanup(fake.close)
        held = wait_for(lambda: [a for a in agents(control) if a["state"] == "up"], "the agent")
        got = self.agent_words(control)
        self.assertIn("completion-host", got)
        self.assertIn(held[0]["id"], got)
        got, _, _ = complete([HOSTCTL, "--control", control, "--agent", "compl"])
        self.assertEqual(got, ["completion-host"])


if __name__ == "__main__":
    unittest.main()
