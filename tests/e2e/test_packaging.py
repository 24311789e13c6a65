"""The service unit and the install rules, checked with the tools that will consume them."""

import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

from agent_process import agent_path, emulator

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.path.join(SOURCE, "packaging", "hostagent.service")
DEFAULTS = os.path.join(SOURCE, "packaging", "hostagent.default")
POSTINST = os.path.join(SOURCE, "packaging", "deb", "postinst")


def unit_settings(name):
    """The values of one setting in the [Service] section of the unit, in order."""
    values, section = [], None
    with open(UNIT) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and line.startswith(name + "="):
                values.append(line[len(name) + 1:])
    return values


def environment_file(path):
    """The assignments of an environment file, read the way systemd reads them."""
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or line.startswith(";") or "=" not in line:
                continue
            key, value = line.split("=", 1)
            env[key.strip()] = " ".join(shlex.split(value)) if value.strip() else ""
    return env


def run_condition(command, server):
    """Runs an ExecCondition= command line with HOSTAGENT_SERVER set to server (None: unset)."""
    # systemd turns $$ into a literal $ and leaves the rest of the quoting to the word splitter.
    argv = shlex.split(command.lstrip("-").replace("$$", "$"))
    env = {k: v for k, v in os.environ.items() if k != "HOSTAGENT_SERVER"}
    if server is not None:
        env["HOSTAGENT_SERVER"] = server
    return subprocess.run(argv, env=env, capture_output=True, timeout=30).returncode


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

    def test_unit_sees_the_live_host_name(self):
        # A UTS namespace of its own would freeze the host name at start; "system.os_info" has
        # to report the name the host carries now.
        self.assertEqual(unit_settings("ProtectHostname"), [])

    def test_unit_starts_only_once_a_server_is_named(self):
        # No built-in server: a local user listening on the default port would become the
        # agent's server, with the agent's capabilities.
        for value in unit_settings("Environment"):
            self.assertNotIn("HOSTAGENT_SERVER", value)
        self.assertEqual(unit_settings("EnvironmentFile"), ["-/etc/default/hostagent"])
        conditions = unit_settings("ExecCondition")
        self.assertEqual(len(conditions), 1, "the unit needs one ExecCondition=")
        # Exit status 1..254 makes systemd skip the unit rather than fail it; 0 starts it.
        cases = [
            (None, "unset"),
            ("", "empty"),
            (" ", "blank"),
            ("\t", "a tab"),
            ("monitor.example.net:7071", "a host name"),
            ("[2001:db8::10]:7071", "an IPv6 address"),
            ("127.0.0.1:7071", "an IPv4 address"),
        ]
        for server, what in cases:
            with self.subTest(server=what):
                status = run_condition(conditions[0], server)
                if server is None or not server.strip():
                    self.assertTrue(1 <= status <= 254, "exit %d starts or fails" % status)
                else:
                    self.assertEqual(status, 0)

    def test_shipped_defaults_name_no_server(self):
        env = environment_file(DEFAULTS)
        self.assertEqual(env.get("HOSTAGENT_SERVER", ""), "")
        with open(DEFAULTS) as f:
            self.assertIn("HOSTAGENT_SERVER", f.read(), "the file should show the setting")

    def test_install_tells_the_operator_to_name_a_server(self):
        if os.path.exists("/etc/default/hostagent"):
            self.skipTest("this host has a hostagent configuration of its own")
        with tempfile.TemporaryDirectory() as tmp:
            # A systemctl and Debian's systemd helpers that only record what the script asks.
            calls = os.path.join(tmp, "calls")
            for tool in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke"):
                fake = os.path.join(tmp, tool)
                with open(fake, "w") as f:
                    f.write('#!/bin/sh\necho "$*" >> %s\n' % shlex.quote(calls))
                os.chmod(fake, 0o755)
            env = dict(os.environ, PATH=tmp + os.pathsep + os.environ.get("PATH", ""))
            out = subprocess.run(["sh", POSTINST, "configure"], env=env, capture_output=True,
                                 text=True, timeout=30)
            self.assertEqual(out.returncode, 0, out.stderr)
            asked = []
            if os.path.exists(calls):
                with open(calls) as f:
                    asked = f.read().splitlines()
        self.assertIn("enable hostagent.service", asked)
        self.assertFalse([c for c in asked if c.split()[0] in ("start", "restart")], asked)
        said = out.stdout + out.stderr
        for words in ("HOSTAGENT_SERVER", "/etc/default/hostagent", "systemctl start hostagent"):
            self.assertIn(words, said)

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
            usage = subprocess.run(emulator() + [installed, "-h"], capture_output=True,
                                   text=True, timeout=30)
            self.assertEqual(usage.returncode, 0)
            self.assertTrue(usage.stderr.startswith("Usage of %s:\n" % installed))


if __name__ == "__main__":
    unittest.main()
