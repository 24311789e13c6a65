"""The operator console serving TLS (hostctl --tls-cert/--tls-key [--tls-client-ca]) to the real
agent dialling tls://, with certificates made by the openssl command for this run."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from agent_process import AgentProcess, agent_path, emulator
from tls_certs import TestCertificates, with_terminal

WAITING = re.compile(r"waiting for an agent on 127\.0\.0\.1:(\d+) \(TLS\) \.\.\.")


def hostctl_path():
    """The console built beside the agent under test."""
    return os.path.join(os.path.dirname(os.path.abspath(agent_path())), "hostctl")


class Console:
    """hostctl listening on a free loopback port; its standard error is followed as it comes."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            emulator() + [hostctl_path(), "--listen", "127.0.0.1:0", *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.err_lines = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._follow, daemon=True)
        self._thread.start()

    def _follow(self):
        for line in self.proc.stderr:
            with self._cond:
                self.err_lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def port(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.err_lines:
                    found = WAITING.search(line)
                    if found:
                        return int(found.group(1))
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise TimeoutError("the console does not listen: %r" % self.err_lines)
                self._cond.wait(min(left, 0.2))

    def finish(self, timeout=30.0):
        """(exit status, standard output, standard error lines)."""
        self.proc.wait(timeout)
        out = self.proc.stdout.read()
        self._thread.join(5)
        return self.proc.returncode, out, self.err_lines

    def wait_line(self, pattern, timeout=15.0):
        """The first line of standard error that matches `pattern` (a regular expression)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.err_lines:
                    found = re.search(pattern, line)
                    if found:
                        return found
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise TimeoutError("no line matches %r: %r" % (pattern, self.err_lines))
                self._cond.wait(min(left, 0.2))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self._thread.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


class HostctlTLSTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("the openssl command is not installed")
        if not os.access(hostctl_path(), os.X_OK):
            raise unittest.SkipTest("no hostctl beside the agent: %s" % hostctl_path())
        cls.tmp = tempfile.mkdtemp(prefix="hostagent-ctltls-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.certs = TestCertificates(cls.tmp)

    def tls_args(self, client_ca=None):
        args = ["--tls-cert", self.certs.path("server.pem"),
                "--tls-key", self.certs.path("server.key")]
        if client_ca:
            args += ["--tls-client-ca", self.certs.path(client_ca)]
        return args

    def console(self, *args):
        console = Console(*args)
        self.addCleanup(console.kill)
        return console

    def agent(self, port, scheme="tls://", client_cert=False):
        env = {"HOSTAGENT_TLS_CA": self.certs.path("ca.pem"), "HOSTAGENT_TLS_CERT": None,
               "HOSTAGENT_TLS_KEY": None, "HOSTAGENT_TLS_SERVER_NAME": None}
        if client_cert:
            env["HOSTAGENT_TLS_CERT"] = self.certs.path("client.pem")
            env["HOSTAGENT_TLS_KEY"] = self.certs.path("client.key")
        agent = AgentProcess("%s127.0.0.1:%d" % (scheme, port), env=env)
        self.addCleanup(agent.stop)
        return agent

    def test_ping_and_scan_over_tls(self):
        console = self.console("--timeout", "10s", *self.tls_args(), "ping")
        agent = self.agent(console.port())
        rc, out, err = console.finish()
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"^pong \(")
        agent.wait_log("Connected to server", timeout=1)

        console = self.console("--timeout", "10s", *self.tls_args(), "--json", "scan",
                               "--pid", str(os.getpid()))
        self.agent(console.port())
        rc, out, err = console.finish()
        self.assertEqual(rc, 0, err)
        procs = json.loads(out)["result"]["processes"]
        self.assertEqual([p["pid"] for p in procs], [os.getpid()])

    def test_client_certificate_required(self):
        # (case, the agent has a client certificate, the console answers)
        cases = [("agent without a client certificate", False, False),
                 ("agent with a client certificate", True, True)]
        for name, client_cert, answers in cases:
            with self.subTest(case=name):
                console = self.console("--timeout", "4s", *self.tls_args(client_ca="ca.pem"),
                                       "ping")
                agent = self.agent(console.port(), client_cert=client_cert)
                rc, out, err = console.finish()
                if answers:
                    self.assertEqual(rc, 0, err)
                    self.assertRegex(out, r"^pong \(")
                    continue
                self.assertEqual(rc, 1, err)
                self.assertEqual(out, "")
                refused = [l for l in err if l.startswith("hostctl: agent 127.0.0.1:")]
                self.assertTrue(refused, err)
                self.assertIn(": tls: no client certificate: peer did not return a certificate; "
                              "waiting for another agent", refused[0])
                self.assertEqual(err[-1], "hostctl: no agent connected to 127.0.0.1:%d within 4s"
                                 % console.port())
                agent.wait_log("tls: the server requires a client certificate", timeout=1)

    def test_plain_agent_against_a_tls_console_is_refused_with_a_reason(self):
        # The plain agent says nothing until its first heartbeat, 5 s after it connects; the
        # console takes that for a broken handshake.
        console = self.console("--timeout", "7s", *self.tls_args(), "ping")
        self.agent(console.port(), scheme="")
        rc, out, err = console.finish()
        self.assertEqual(rc, 1, err)
        self.assertEqual(out, "")
        refused = [l for l in err if l.startswith("hostctl: agent 127.0.0.1:")]
        self.assertTrue(refused, err)
        self.assertIn(": tls: handshake failed: ", refused[0])

    def test_serve_holds_tls_agents_and_refuses_a_plain_one(self):
        control = os.path.join(self.tmp, "serve.sock")
        serve = self.console("--timeout", "5s", "--control", control, *self.tls_args(), "serve")
        port = int(serve.wait_line(r"serving agents on 127\.0\.0\.1:(\d+) \(TLS\);").group(1))
        self.agent(port)
        serve.wait_line(r"agent \S+ connected from 127\.0\.0\.1:")

        ping = subprocess.run(emulator() + [hostctl_path(), "--control", control, "ping"],
                              capture_output=True, text=True, timeout=20)
        self.assertEqual(ping.returncode, 0, ping.stderr)
        self.assertRegex(ping.stdout, r"\n\S+ +127\.0\.0\.1:\d+ +pong \(")

        # The plain agent says nothing until its first heartbeat, 5 s after it connects.
        self.agent(port, scheme="")
        refused = serve.wait_line(
            r"connection from 127\.0\.0\.1:\d+ closed before it became an agent: (.*)$",
            timeout=20)
        self.assertIn("tls: handshake failed: ", refused.group(1))
        listed = subprocess.run(
            emulator() + [hostctl_path(), "--control", control, "--json", "agents"],
            capture_output=True, text=True, timeout=20)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        held = [json.loads(line) for line in listed.stdout.splitlines()]
        self.assertEqual([a["cpus"] > 0 for a in held], [True], listed.stdout)

        serve.proc.send_signal(signal.SIGTERM)
        rc, _, err = serve.finish()
        self.assertEqual(rc, 0, err)
        self.assertFalse(os.path.exists(control))

    def test_a_verified_certificate_is_the_id_and_its_newer_link_replaces_the_older(self):
        control = os.path.join(self.tmp, "verified.sock")
        serve = self.console("--timeout", "5s", "--control", control,
                             *self.tls_args(client_ca="ca.pem"), "serve")
        port = int(serve.wait_line(r"serving agents on 127\.0\.0\.1:(\d+) \(TLS\);").group(1))
        first = self.agent(port, client_cert=True)
        line = serve.wait_line(r"connected from (127\.0\.0\.1:\d+) \(id (.+), verified; 1 held\)")
        subject = line.group(2)
        self.assertIn("CN=", subject)
        # The same certificate again: the newer link keeps the id, the older one is let go.
        self.agent(port, client_cert=True)
        serve.wait_line(r"\(%s\) disconnected: replaced by a new connection of the same agent"
                        % re.escape(line.group(1)), timeout=20)
        listed = subprocess.run(
            emulator() + [hostctl_path(), "--control", control, "--json", "agents"],
            capture_output=True, text=True, timeout=20)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        held = [json.loads(line) for line in listed.stdout.splitlines()]
        self.assertEqual([(a["id"], a["verified"], a["state"]) for a in held],
                         [(subject, True, "up")], listed.stdout)
        first.stop()

    def test_unusable_files_fail_before_listening(self):
        loose = os.path.join(self.tmp, "loose-server.key")
        shutil.copy(self.certs.path("server.key"), loose)
        os.chmod(loose, 0o644)
        missing = os.path.join(self.tmp, "missing.pem")
        # (case, arguments, exit status, start of the error line)
        cases = [
            ("key readable by others",
             ["--tls-cert", self.certs.path("server.pem"), "--tls-key", loose], 1,
             "hostctl: tls: server key %s is accessible by group or others (mode 0644); it "
             "must be 0600 or stricter" % loose),
            ("missing certificate",
             ["--tls-cert", missing, "--tls-key", self.certs.path("server.key")], 1,
             "hostctl: tls: server certificate %s: " % missing),
            ("key of another certificate",
             ["--tls-cert", self.certs.path("server.pem"),
              "--tls-key", self.certs.path("client.key")], 1,
             "hostctl: tls: server key %s: " % self.certs.path("client.key")),
            ("missing client CA", self.tls_args() + ["--tls-client-ca", missing], 1,
             "hostctl: tls: client CA bundle %s: no such file or directory" % missing),
            ("certificate without a key", ["--tls-cert", self.certs.path("server.pem")], 2,
             "hostctl: --tls-cert and --tls-key go together"),
        ]
        for name, args, status, error in cases:
            with self.subTest(case=name):
                console = self.console("--timeout", "2s", *args, "ping")
                rc, out, err = console.finish()
                self.assertEqual(rc, status, err)
                self.assertTrue(err and err[0].startswith(error), err)
                self.assertFalse([l for l in err if "waiting for an agent" in l])

    def test_an_encrypted_key_fails_the_start_without_a_prompt(self):
        for key in self.certs.encrypted("server"):
            with self.subTest(key=os.path.basename(key)):
                started = time.monotonic()
                r = subprocess.run(with_terminal() + emulator() + [
                    hostctl_path(), "--listen", "127.0.0.1:0", "--timeout", "2s",
                    "--tls-cert", self.certs.path("server.pem"), "--tls-key", key, "ping"],
                    capture_output=True, text=True, timeout=30)
                self.assertLess(time.monotonic() - started, 2)
                self.assertEqual((r.returncode, r.stdout), (1, ""))
                self.assertEqual(r.stderr, "hostctl: tls: key %s is encrypted; an unencrypted "
                                           "key is required\n" % key)


if __name__ == "__main__":
    unittest.main()
