"""The agent's TLS link (-server tls://host:port) against Python's ssl server around the
third-party framing peer, with certificates made by the openssl command for this run."""

import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from agent_process import AgentProcess, env_wrapper
from peer import AgentLink, Listener
from tls_certs import TestCertificates, with_terminal

RETRY = 5.0  # the agent's pause after a failed dial


def server_context(certs, leaf="server", client_ca=None, tls11_only=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs.path(leaf + ".pem"), certs.path(leaf + ".key"))
    if client_ca:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(certs.path(client_ca))
    if tls11_only:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1_1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    return ctx


def wait_nth(cond, items, n, timeout, what):
    """The n-th entry of `items`, a list that a server thread appends to under `cond`, once it
    is there; TimeoutError with the text `what()` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    with cond:
        while len(items) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(what())
            cond.wait(left)
        return items[n - 1]


class Server:
    """Accepts every connection in a thread; keeps the links whose handshake succeeded. A plain
    server (no context) may greet each connection with a request, as a console does."""

    def __init__(self, ctx=None, greet=False):
        self.listener = Listener(ctx)
        self.greet = greet
        self.links = []
        self.handshake_errors = []
        self._cond = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                link = self.listener.accept(timeout=1.0)
            except socket.timeout:
                continue
            except (ssl.SSLError, OSError) as err:
                with self._cond:
                    self.handshake_errors.append(err)
                    self._cond.notify_all()
                continue
            if self.greet:
                link.send({"jsonrpc": "2.0", "id": 1, "method": "ping"})
            with self._cond:
                self.links.append(link)
                self._cond.notify_all()

    def wait_handshake_error(self, timeout=5.0):
        """The first failed handshake; the agent may see its link end before it is recorded."""
        return wait_nth(self._cond, self.handshake_errors, 1, timeout,
                        lambda: "no failed handshake")

    def wait_link(self, timeout=20.0):
        return wait_nth(self._cond, self.links, 1, timeout,
                        lambda: "no TLS link; handshake errors: %r" % self.handshake_errors)

    def close(self):
        self._stop = True
        self._thread.join(5)
        for link in self.links:
            link.close()
        self.listener.close()


class SwitchingServer:
    """One port whose connections meet a bad server until `sane()` is called, then the good
    chain: `bad` is a function given each accepted socket (it closes the socket), or an
    ssl.SSLContext whose handshake the agent must refuse."""

    def __init__(self, sane_ctx):
        self.listener = Listener()
        self.sane_ctx = sane_ctx
        self.bad = None
        self.links = []
        self._cond = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                conn = self.listener.accept_raw(timeout=1.0)
            except socket.timeout:
                continue
            with self._cond:
                bad = self.bad
            try:
                if callable(bad):
                    bad(conn)
                    continue
                ctx = bad or self.sane_ctx
                conn.settimeout(20)
                tls = ctx.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                conn.close()
                continue
            if bad is not None:  # the agent accepted a server it must refuse
                tls.close()
                continue
            tls.settimeout(None)
            with self._cond:
                self.links.append(AgentLink(tls))
                self._cond.notify_all()

    def set_bad(self, bad):
        with self._cond:
            self.bad = bad

    def wait_link(self, count, timeout=20.0):
        return wait_nth(self._cond, self.links, count, timeout, lambda: "no TLS link")

    def close(self):
        self._stop = True
        self._thread.join(5)
        for link in self.links:
            link.close()
        self.listener.close()


def truncated_record(conn):
    """Takes the ClientHello and answers with a handshake record that ends 60 bytes into the 512
    its header announces."""
    conn.recv(65536)
    conn.sendall(b"\x16\x03\x03\x02\x00\x02\x00\x01\xfc\x03\x03" + bytes(49))
    conn.close()


def cut_flight(upstream_port, keep):
    """Relays the ClientHello to a real TLS server and passes back only the first `keep` bytes
    of its answer, so the agent sees a genuine record cut short."""
    def serve(conn):
        with socket.create_connection(("127.0.0.1", upstream_port), timeout=5) as up:
            up.sendall(conn.recv(65536))
            answer = b""
            while len(answer) < keep:
                data = up.recv(65536)
                if not data:
                    break
                answer += data
        conn.sendall(answer[:keep])
        conn.close()
    return serve


def garbage(conn):
    conn.recv(65536)
    conn.sendall(b"\x00\xff garbage \r\n\r\n" * 100)
    conn.close()


class TLSLinkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("the openssl command is not installed")
        cls.tmp = tempfile.mkdtemp(prefix="hostagent-tls-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.certs = TestCertificates(cls.tmp)

    def agent_env(self, **extra):
        env = {"HOSTAGENT_TLS_CA": self.certs.path("ca.pem"), "HOSTAGENT_TLS_CERT": None,
               "HOSTAGENT_TLS_KEY": None, "HOSTAGENT_TLS_SERVER_NAME": None}
        env.update(extra)
        return env

    def start(self, server, scheme="tls://", host="127.0.0.1", **env):
        self.addCleanup(server.close)
        agent = AgentProcess("%s%s:%d" % (scheme, host, server.listener.port),
                             env=self.agent_env(**env))
        self.addCleanup(agent.stop)
        return agent

    def client_cert_env(self):
        return {"HOSTAGENT_TLS_CERT": self.certs.path("client.pem"),
                "HOSTAGENT_TLS_KEY": self.certs.path("client.key")}

    def test_good_chain_carries_every_method_intact(self):
        # An argument no other run of this suite on the host shares.
        mark = "617.%d" % os.getpid()
        children = [subprocess.Popen(["sleep", mark]) for _ in range(1000)]

        def reap():
            for child in children:
                child.kill()
            for child in children:
                child.wait()
        self.addCleanup(reap)
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                server = Server(server_context(self.certs))
                agent = self.start(server, host=host)
                link = server.wait_link()
                self.assertEqual(link.call("ping")["result"], "pong")
                info = link.call("system.os_info")["result"]
                self.assertEqual(info["hostname"], socket.gethostname())
                beats = link.notifications("system.heartbeat", 1, timeout=12)
                self.assertEqual(beats[0][1]["params"]["client_id"], "cli-client-1")
                rule = {"rule": {"cmd_line_rules": [{"process_name": "sleep",
                                                     "arg_keyword": mark}]}}
                procs = link.call("process.scan", rule, timeout=120)["result"]["processes"]
                self.assertEqual(sorted(p["pid"] for p in procs),
                                 sorted(c.pid for c in children))
                self.assertEqual(link.unexpected(), [])
                self.assertFalse([l for l in agent.lines() if "Failed" in l or "error" in l])

    def test_client_certificate_opens_a_server_that_requires_one(self):
        server = Server(server_context(self.certs, client_ca="ca.pem"))
        self.start(server, **self.client_cert_env())
        self.assertEqual(server.wait_link().call("ping")["result"], "pong")

    def test_failed_handshakes_are_failed_dials(self):
        # (case, server, scheme, host, agent environment, reason in the log)
        cases = [
            ("unknown CA", lambda: Server(server_context(self.certs, leaf="stranger")),
             "tls://", "127.0.0.1", {},
             "Failed to connect to server: tls: certificate verify failed: "
             "unable to get local issuer certificate. Retrying in 5s..."),
            ("wrong IP", lambda: Server(server_context(self.certs, leaf="wrong-name")),
             "tls://", "127.0.0.1", {},
             "Failed to connect to server: tls: server name mismatch: expected 127.0.0.1."),
            ("wrong name", lambda: Server(server_context(self.certs, leaf="wrong-name")),
             "tls://", "localhost", {},
             "Failed to connect to server: tls: server name mismatch: expected localhost."),
            ("server name setting", lambda: Server(server_context(self.certs)),
             "tls://", "127.0.0.1", {"HOSTAGENT_TLS_SERVER_NAME": "agents.example.com"},
             "tls: server name mismatch: expected agents.example.com."),
            ("expired", lambda: Server(server_context(self.certs, leaf="expired")),
             "tls://", "127.0.0.1", {},
             "Failed to connect to server: tls: certificate verify failed: "
             "certificate has expired."),
            ("TLS 1.1 only", lambda: Server(server_context(self.certs, tls11_only=True)),
             "tls://", "127.0.0.1", {},
             "Failed to connect to server: tls: handshake failed: tlsv1 alert protocol version."),
            ("plain server", lambda: Server(greet=True), "tls://", "127.0.0.1", {},
             "Failed to connect to server: tls: handshake failed: wrong version number."),
            ("no client certificate",
             lambda: Server(server_context(self.certs, client_ca="ca.pem")),
             "tls://", "127.0.0.1", {},
             "Failed to connect to server: tls: the server requires a client certificate: "
             "tlsv13 alert certificate required."),
            ("client certificate of an unknown CA",
             lambda: Server(server_context(self.certs, client_ca="other-ca.pem")),
             "tls://", "127.0.0.1", "client cert",
             "Failed to connect to server: tls: the server refused the client certificate: "),
            ("group-readable key", lambda: Server(server_context(self.certs)),
             "tls://", "127.0.0.1", "loose key",
             "is accessible by group or others (mode 0640); it must be 0600 or stricter."),
        ]
        for name, make_server, scheme, host, env, reason in cases:
            with self.subTest(case=name):
                if env == "client cert":
                    env = self.client_cert_env()
                elif env == "loose key":
                    loose = os.path.join(self.tmp, "loose.key")
                    shutil.copy(self.certs.path("client.key"), loose)
                    os.chmod(loose, 0o640)
                    env = {"HOSTAGENT_TLS_CERT": self.certs.path("client.pem"),
                           "HOSTAGENT_TLS_KEY": loose}
                started = time.monotonic()
                agent = self.start(make_server(), scheme=scheme, host=host, **env)
                first = agent.wait_log(reason, timeout=RETRY)
                self.assertIn("Retrying in 5s...", first)
                self.assertLess(time.monotonic() - started, RETRY)
                # The next attempt follows in the 5 s rhythm and fails the same way.
                agent.wait_log("Connecting", timeout=1)
                deadline = time.monotonic() + 2 * RETRY
                while sum(reason in l for l in agent.lines()) < 2:
                    self.assertLess(time.monotonic(), deadline, agent.lines())
                    time.sleep(0.1)
                self.assertFalse([l for l in agent.lines() if "Connected to server" in l])

    def test_an_encrypted_key_fails_the_dial_without_a_prompt(self):
        for key in self.certs.encrypted("client"):
            with self.subTest(key=os.path.basename(key)):
                server = Server(server_context(self.certs))
                self.addCleanup(server.close)
                started = time.monotonic()
                agent = AgentProcess("tls://127.0.0.1:%d" % server.listener.port,
                                     wrapper=with_terminal() + env_wrapper(),
                                     env=self.agent_env(
                                         HOSTAGENT_TLS_CERT=self.certs.path("client.pem"),
                                         HOSTAGENT_TLS_KEY=key))
                self.addCleanup(agent.stop)
                agent.wait_log("Failed to connect to server: tls: key %s is encrypted; an "
                               "unencrypted key is required. Retrying in 5s..." % key,
                               timeout=RETRY)
                self.assertLess(time.monotonic() - started, RETRY)
                self.assertFalse([l for l in agent.lines() if "pass phrase" in l.lower()])

    def test_a_subject_common_name_does_not_name_the_server(self):
        # CN=localhost without a subjectAltName: refused for localhost, which the server
        # certificate's DNS entry names.
        for leaf, reason in (("cn-only", "tls: server name mismatch: expected localhost."),
                             ("server", "Connected to server")):
            with self.subTest(leaf=leaf):
                agent = self.start(Server(server_context(self.certs, leaf=leaf)), host="localhost")
                agent.wait_log(reason, timeout=RETRY)

    def test_chain_with_eight_intermediates_links(self):
        # The longest chain accepted: the leaf, 8 intermediates, the trusted CA.
        server = Server(server_context(self.certs, leaf=self.certs.long_chain(9)))
        self.start(server)
        self.assertEqual(server.wait_link().call("ping")["result"], "pong")

    def next_failed_dial(self, agent, seen, timeout=2 * RETRY):
        """The first failed-dial line after the agent's first `seen` lines."""
        deadline = time.monotonic() + timeout
        while True:
            for line in agent.lines()[seen:]:
                if "Failed to connect" in line:
                    return line
            self.assertLess(time.monotonic(), deadline, agent.lines()[seen:])
            time.sleep(0.05)

    def test_bad_servers_fail_the_dial_and_the_sane_one_links_again(self):
        upstream = Server(server_context(self.certs))
        self.addCleanup(upstream.close)
        chain = self.certs.long_chain(100)
        huge = self.certs.huge(1 << 20)
        # (case, what the bad server does, reason in the log)
        cases = [
            ("truncated record", truncated_record,
             "Failed to connect to server: tls: handshake failed: the server closed the "
             "connection."),
            ("genuine flight cut inside a record", cut_flight(upstream.listener.port, 60),
             "Failed to connect to server: tls: handshake failed: the server closed the "
             "connection."),
            ("garbage instead of a handshake", garbage,
             "Failed to connect to server: tls: handshake failed: "),
            ("chain of 100 certificates", server_context(self.certs, leaf=chain),
             "Failed to connect to server: tls: certificate verify failed: "
             "certificate chain too long."),
            ("1 MB certificate", server_context(self.certs, leaf=huge),
             "Failed to connect to server: tls: handshake failed: excessive message size."),
        ]
        server = SwitchingServer(server_context(self.certs))
        agent = self.start(server)
        fd_dir = "/proc/%d/fd" % agent.pid
        link = server.wait_link(1)
        self.assertEqual(link.call("ping")["result"], "pong")
        fds = len(os.listdir(fd_dir))
        for name, bad, reason in cases:
            with self.subTest(case=name):
                links = len(server.links)
                server.set_bad(bad)
                seen = len(agent.lines())
                link.close()  # the agent redials after 1 s and meets the bad server
                failed = self.next_failed_dial(agent, seen)
                self.assertIn(reason, failed)
                self.assertIn("Retrying in 5s...", failed)
                self.assertIsNone(agent.proc.poll())
                server.set_bad(None)
                link = server.wait_link(links + 1, timeout=2 * RETRY)
                self.assertEqual(link.call("ping")["result"], "pong")
                self.assertEqual(len(os.listdir(fd_dir)), fds)

    def test_stalled_handshake_is_given_up_after_15s(self):
        listener = Listener()
        self.addCleanup(listener.close)
        agent = AgentProcess("tls://%s" % listener.address, env=self.agent_env())
        self.addCleanup(agent.stop)
        silent = listener.accept_raw()  # takes the ClientHello and never answers
        self.addCleanup(silent.close)
        started = time.monotonic()
        agent.wait_log("Failed to connect to server: tls: handshake timed out after 15s. "
                       "Retrying in 5s...", timeout=20)
        self.assertGreater(time.monotonic() - started, 14)
        self.assertEqual(sum("Connecting" in l for l in agent.lines()), 1)
        again = listener.accept_raw(timeout=RETRY + 1)  # the next dial, 5 s later
        again.close()

    def test_tls_server_behind_a_plain_address_ends_the_link(self):
        server = Server(server_context(self.certs))
        agent = self.start(server, scheme="")
        # The agent's first heartbeat is no ClientHello: the server drops the link.
        agent.wait_log("Connected to server", timeout=RETRY)
        agent.wait_log("Disconnected from server", timeout=2 * RETRY)
        server.wait_handshake_error()
        self.assertFalse(server.links)

    def test_descriptors_do_not_leak_across_failed_handshakes(self):
        server = Server(server_context(self.certs, leaf="stranger"))
        agent = self.start(server)
        fd_dir = "/proc/%d/fd" % agent.pid
        counts = []
        for attempt in range(1, 4):
            deadline = time.monotonic() + 2 * RETRY
            while sum("certificate verify failed" in l for l in agent.lines()) < attempt:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            counts.append(len(os.listdir(fd_dir)))
        self.assertEqual(counts[1], counts[2], counts)


if __name__ == "__main__":
    unittest.main()
