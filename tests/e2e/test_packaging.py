"""The service unit and the install rules, checked with the tools that will consume them."""

import os
import shutil
import subprocess
import tempfile
import unittest

from agent_process import agent_path

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.path.join(SOURCE, "packaging", "hostagent.service")


def build_dir():
    """The build tree that holds the agent under test, if it is one."""
    build = os.path.dirname(os.path.dirname(agent_path()))
    return build if os.path.exists(os.path.join(build, "CMakeCache.txt")) else None


class PackagingTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_unit_passes_systemd_verification(self):
        with open(UNIT) as f:
            text = f.read()
        self.assertIn("ExecStart=/usr/bin/hostagent -server ${HOSTAGENT_SERVER}\n", text)
        with tempfile.TemporaryDirectory() as tmp:
            # The same unit, run from the binary under test rather than the installed one.
            unit = os.path.join(tmp, "hostagent.service")
            with open(unit, "w") as f:
                f.write(text.replace("/usr/bin/hostagent", agent_path()))
            out = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stderr.strip(), "", "systemd-analyze complained")

    def test_install_puts_the_binaries_under_the_prefix(self):
        build = build_dir()
        if build is None:
            self.skipTest("the agent does not sit in a CMake build tree")
        with tempfile.TemporaryDirectory() as prefix:
            # The agent's own component: the console may not be built in this tree.
            out = subprocess.run(["cmake", "--install", build, "--prefix", prefix,
                                  "--component", "runtime"],
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            installed = os.path.join(prefix, "bin", "hostagent")
            self.assertTrue(os.access(installed, os.X_OK))
            # The service files go to system paths only when asked for; none leak out here.
            self.assertFalse(os.path.exists(os.path.join(prefix, "lib", "systemd")))
            usage = subprocess.run([installed, "-h"], capture_output=True, text=True,
                                   timeout=30)
            self.assertEqual(usage.returncode, 0)
            self.assertTrue(usage.stderr.startswith("Usage of %s:\n" % installed))


if __name__ == "__main__":
    unittest.main()
