"""scripts/demo.sh, the README's first command, run on the programs of this build (its build
steps skipped through DEMO_BIN_DIR): it exits 0 after showing the scan of its three processes
and the OS facts, and 1 with one clear line when its port is taken.

    HOSTCTL_BIN=build/bin/hostctl HOSTAGENT_BIN=build/bin/hostagent \
        python3 tests/scripts/test_demo.py
"""

import os
import re
import socket
import subprocess
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(SOURCE, "scripts", "demo.sh")
# The demo's own waits are 10 s for the agent and each answer.
DEADLINE = 60


def bin_dir():
    ctl = os.path.abspath(os.environ.get("HOSTCTL_BIN", os.path.join(SOURCE, "build", "bin",
                                                                     "hostctl")))
    agent = os.path.abspath(os.environ.get("HOSTAGENT_BIN", os.path.join(SOURCE, "build", "bin",
                                                                         "hostagent")))
    if os.path.dirname(ctl) != os.path.dirname(agent):
        raise unittest.SkipTest("hostctl and hostagent are built in different directories")
    return os.path.dirname(ctl)


def demo(**env):
    return subprocess.run(["bash", DEMO], capture_output=True, text=True, timeout=DEADLINE,
                          stdin=subprocess.DEVNULL, env=dict(os.environ, DEMO_BIN_DIR=bin_dir(),
                                                             **env))


class DemoTest(unittest.TestCase):
    def test_shows_the_three_processes_and_the_os_facts_and_exits_0(self):
        r = demo()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        web = re.search(r"a web server \(pid (\d+)\)", r.stdout)
        self.assertTrue(web, r.stdout)
        rows = {m.group(2): int(m.group(1))
                for m in re.finditer(r"^ *(\d+) +(\S+) ", r.stdout, re.M)}
        self.assertEqual(rows.get("python3"), int(web.group(1)), r.stdout)
        self.assertIn("hostagent", rows, r.stdout)
        self.assertIn("hostctl", rows, r.stdout)
        self.assertRegex(r.stdout, r"tcp \S+ LISTEN")
        self.assertRegex(r.stdout, r"\nhostname: \S+\nos: linux\n")
        self.assertEqual(r.stderr, "")
        # The web server it started is gone.
        self.assertFalse(os.path.exists("/proc/" + web.group(1)))

    def test_a_taken_port_is_said_in_one_line(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        try:
            r = demo(DEMO_PORT=str(port))
        finally:
            holder.close()
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertEqual(r.stderr.splitlines(), [
            "demo: port %d on 127.0.0.1 is taken by another program; free it, or run with "
            "DEMO_PORT set to a free port (unset: the demo picks one)" % port])
        self.assertNotIn("== hostctl scan", r.stdout)

    def test_missing_programs_are_named(self):
        r = subprocess.run(["bash", DEMO], capture_output=True, text=True, timeout=DEADLINE,
                           stdin=subprocess.DEVNULL,
                           env=dict(os.environ, DEMO_BIN_DIR="/nonexistent"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "demo: no hostagent in DEMO_BIN_DIR=/nonexistent\n")


if __name__ == "__main__":
    unittest.main()
