"""Who the web console of `hostctl serve --http` answers, and what its clients may cost: the
Host and Origin a request names, the local user behind a connection, the browsers' own
certificate authority, connections per client, one rate for many cheap addresses, the budgets
every client shares, and what event streams read slower than the fleet changes make the hub
hold. Each case runs a serve of its own with small configured limits.

    HOSTCTL_BIN=build/bin/hostctl HOSTAGENT_BIN=build/bin/hostagent \
        python3 tests/tools/hostctl/test_web_doors.py

The cases that run a client as another user (uid 65534, through setpriv) need root.
"""

import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

from harness import (HOSTCTL, WAIT, FakeAgent, Serve, agents, hostctl, make_certificates,
                     read_line, status, wait_for)
from test_web import WebServeCase, get, raw_read_until_closed
from web_fleet import SimAgent, SimFleet

NOBODY = 65534
# A client run as another user: opens `count` connections to the port, sends `request` on each
# (nothing when empty), prints each answer's status line (or "closed"), and with `hold` keeps
# the connections open until its standard input closes.
AS_USER_CLIENT = r"""
import socket, sys
port, count, request, hold = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    conns.append(s)
    if request:
        s.sendall(request.encode().replace(b"\\n", b"\r\n"))
        got = b""
        try:
            while b"\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        except OSError:
            pass
        line = got.split(b"\r\n")[0].decode() or "closed"
        body = got.partition(b"\r\n\r\n")[2]
        try:
            while len(body) < 4096:
                chunk = s.recv(4096)
                if not chunk:
                    break
                body += chunk
        except OSError:
            pass
        print(line + "\t" + body.decode(errors="replace"), flush=True)
print("held %d" % len(conns), flush=True)
if hold:
    sys.stdin.read()
"""


def can_switch_user():
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


def as_user(uid, port, count, request="", hold=False):
    """The client above as `uid`: a running process, its output piped."""
    return subprocess.Popen(
        ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", sys.executable,
         "-c", AS_USER_CLIENT, str(port), str(count), request, "1" if hold else "0"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def request_from(source, port, path, headers=None):
    """One GET from the loopback address `source`: (status, body)."""
    s = socket.socket()
    s.settimeout(WAIT)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        extra = "".join("%s: %s\r\n" % kv for kv in (headers or {}).items())
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n%s\r\n"
                   % (path, port, extra)).encode())
        got = raw_read_until_closed(s, WAIT) or b""
    except OSError:
        return None, b""
    finally:
        s.close()
    head, _, body = got.partition(b"\r\n\r\n")
    line = head.split(b"\r\n")[0].split()
    return (int(line[1]) if len(line) > 1 else None), body


class Doors(WebServeCase):
    def serve(self, *options, agent=False):
        return super().serve(*options, agent=agent)

    def ping_seconds(self):
        """How long a real agent's ping through the serve takes; it must answer."""
        began = time.monotonic()
        r = hostctl(self.control, "--agent", socket.gethostname(), "--json", "ping")
        took = time.monotonic() - began
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["result"], "pong")
        return took

    # --- who is answered

    def test_a_foreign_host_or_origin_is_refused(self):
        self.serve("--http-allow-host", "console.example,other.example")
        cases = [
            # (headers, status)
            ({"Host": "127.0.0.1:%d" % self.port}, 200),
            ({"Host": "localhost:%d" % self.port}, 200),
            ({"Host": "LOCALHOST"}, 200),
            ({"Host": socket.gethostname()}, 200),
            ({"Host": "console.example:8443"}, 200),
            ({"Host": "other.example."}, 200),
            # A page under a name that resolves to 127.0.0.1 (DNS rebinding).
            ({"Host": "rebind.attacker.example:%d" % self.port}, 421),
            ({"Host": "127.0.0.2:%d" % self.port}, 421),
            ({"Host": "console.example.attacker.example"}, 421),
            ({"Host": "127.0.0.1:%d@evil" % self.port}, 421),
            ({"Host": "127.0.0.1:%d" % self.port, "Origin": "http://127.0.0.1:%d" % self.port},
             200),
            ({"Host": "127.0.0.1:%d" % self.port, "Origin": "http://evil.example"}, 403),
            ({"Host": "127.0.0.1:%d" % self.port, "Origin": "http://127.0.0.1:1"}, 403),
            ({"Host": "127.0.0.1:%d" % self.port, "Origin": "null"}, 403),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
                try:
                    conn.putrequest("GET", "/api/agents", skip_host=True)
                    for k, v in headers.items():
                        conn.putheader(k, v)
                    conn.endheaders()
                    r = conn.getresponse()
                    body = r.read()
                finally:
                    conn.close()
                self.assertEqual(r.status, status, body)
                if status != 200:
                    self.assertIn("error", json.loads(body))
                    self.assertNotIn(b"agents", body)

    @unittest.skipUnless(can_switch_user(), "needs root and setpriv to act as another user")
    def test_another_local_user_is_refused_and_this_one_served(self):
        self.serve()
        p = as_user(NOBODY, self.port, 2,
                    "GET /api/agents HTTP/1.1\nHost: 127.0.0.1\nConnection: close\n\n")
        out, err = p.communicate(timeout=WAIT)
        lines = [l for l in out.splitlines() if l.startswith("HTTP/")]
        self.assertEqual(len(lines), 2, out + err)
        for line in lines:
            status, _, body = line.partition("\t")
            self.assertRegex(status, r"^HTTP/1\.1 403 ")
            self.assertIn("uid %d may not use this console" % NOBODY, json.loads(body)["error"])
        # The page is refused too; this user (root) is served.
        self.assertEqual(get(self.port, "/api/agents")[0], 200)
        # With a token, another user is served once it shows the token.
        token = os.path.join(self.dir, "token")
        with open(token, "w") as f:
            f.write("s3cret-token-0123456789\n")
        os.chmod(token, 0o600)
        self.control = os.path.join(self.dir, "ctl2.sock")
        self.serve("--http-token", token)
        p = as_user(NOBODY, self.port, 1, "GET /api/agents HTTP/1.1\nHost: 127.0.0.1\n"
                    "Authorization: Bearer s3cret-token-0123456789\nConnection: close\n\n")
        out, _ = p.communicate(timeout=WAIT)
        self.assertRegex(out, r"^HTTP/1\.1 200 ")

    def test_the_agents_certificate_does_not_open_the_web_console(self):
        # The agents' authority and the browsers' one, each with a certificate it signed.
        path = make_certificates(self.dir, {
            "hub": ("browsers-ca", "subjectAltName=IP:127.0.0.1\n"),
            "agent": ("agents-ca", ""), "browser": ("browsers-ca", "")})
        tls = ["--tls-cert", path("hub.pem"), "--tls-key", path("hub.key"), "--tls-client-ca",
               path("agents-ca.pem")]
        # Off loopback the agents' authority alone admits no browser: refused at start.
        r = subprocess.run([HOSTCTL, "serve", "--listen", "127.0.0.1:0", "--control",
                            self.control, "--http", "0.0.0.0:0"] + tls,
                           capture_output=True, text=True, timeout=WAIT,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("is not a loopback address", r.stderr)

        serve = Serve(self.control, expect_start=False,
                      limits=["--http", "0.0.0.0:0", "--http-client-ca",
                              path("browsers-ca.pem")] + tls)
        self.addCleanup(serve.stop)
        line = serve.wait_log("web console on https://0.0.0.0:")
        self.assertIn("client certificate asked", line)
        port = int(line.split("0.0.0.0:")[1].split()[0])

        def status_with(cert):
            ctx = ssl.create_default_context(cafile=path("browsers-ca.pem"))
            ctx.load_cert_chain(path(cert + ".pem"), path(cert + ".key"))
            conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=WAIT, context=ctx)
            try:
                conn.request("GET", "/api/agents")
                return conn.getresponse().status
            except (ssl.SSLError, ConnectionResetError, BrokenPipeError,
                    http.client.RemoteDisconnected):
                return "refused"
            finally:
                conn.close()

        self.assertEqual(status_with("browser"), 200)
        self.assertEqual(status_with("agent"), "refused")
        serve.wait_log("web client")

    # --- what clients may cost

    @unittest.skipUnless(can_switch_user(), "needs root and setpriv to act as another user")
    def test_one_client_cannot_take_every_connection(self):
        token = os.path.join(self.dir, "token")
        with open(token, "w") as f:
            f.write("s3cret-token-0123456789\n")
        os.chmod(token, 0o600)
        serve = self.serve("--http-token", token, "--http-max-conns", "40",
                           "--http-max-per-client", "8", agent=True)
        # Another local user opens 60 connections and holds them, sending nothing.
        hog = as_user(NOBODY, self.port, 60, hold=True)
        self.addCleanup(hog.wait)
        self.addCleanup(hog.stdin.close)
        self.assertEqual(read_line(hog.stdout, "the holder").strip(), "held 60")
        serve.wait_log("(--http-max-per-client)")
        # Everyone else is still answered, every time.
        auth = {"Authorization": "Bearer s3cret-token-0123456789"}
        statuses = []
        for _ in range(20):
            try:
                statuses.append(get(self.port, "/api/agents", headers=auth)[0])
            except (ConnectionError, http.client.HTTPException) as e:
                statuses.append(repr(e))  # closed at once: no place was left
        self.assertEqual(statuses, [200] * 20)
        self.ping_seconds()

    def test_many_loopback_addresses_share_one_rate_and_the_loop_stays_served(self):
        self.serve("--http-rate", "5", agent=True)
        results = []
        lock = threading.Lock()

        def flood(first):
            for i in range(first, first + 10):
                for _ in range(3):
                    status, _ = request_from("127.0.%d.%d" % (i // 250, 2 + i % 250), self.port,
                                             "/api/agents")
                    with lock:
                        results.append(status)

        threads = [threading.Thread(target=flood, args=(10 * t,)) for t in range(4)]
        began = time.monotonic()
        for t in threads:
            t.start()
        worst = max(self.ping_seconds() for _ in range(3))
        for t in threads:
            t.join(WAIT)
        elapsed = time.monotonic() - began
        self.assertEqual(len(results), 120)
        # 40 addresses, one client: at most its burst (2 x 5) and 5 a second more are served.
        self.assertLessEqual(results.count(200), 10 + 5 * elapsed + 2, results)
        self.assertIn(429, results)
        self.assertLess(worst, 1.0)

    def test_budgets_every_client_shares_refuse_with_503(self):
        cases = [
            # (options, a request held open meanwhile, what the error names)
            (["--http-bytes-rate", "8K"], None, "--http-bytes-rate"),
            (["--http-max-busy", "1"], "/api/sockets?timeout_ms=3000", "--http-max-busy"),
        ]
        for options, held, names in cases:
            with self.subTest(options=options):
                self.control = os.path.join(self.dir, "ctl-%s.sock" % options[0][2:])
                serve = self.serve(*options)
                mute = FakeAgent(serve.port, "mute")
                self.addCleanup(mute.close)
                wait_for(lambda: agents(self.control), "the fake agent")
                if held:
                    s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
                    self.addCleanup(s.close)
                    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % held).encode())
                    s.recv(100)  # its head: the search runs
                statuses = []
                for _ in range(20):
                    status, _, body = get(self.port, "/app.js")
                    statuses.append(status)
                    if status == 503:
                        self.assertIn(names, json.loads(body)["error"])
                        break
                self.assertIn(503, statuses)
                serve.wait_log(names)


    def test_event_streams_read_slower_than_the_fleet_changes_hold_little(self):
        serve = self.serve()
        # Every row changes every second (a heartbeat each): about 450 kB of updates a second.
        sims = [SimAgent("sim-%04d-" % i + "x" * 220) for i in range(1000)]
        fleet = SimFleet(serve.port, sims)
        self.addCleanup(fleet.stop)
        streams = []
        for _ in range(5):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(WAIT)
            s.connect(("127.0.0.1", self.port))
            self.addCleanup(s.close)
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            streams.append(s)
        before = status(serve.proc.pid, "VmRSS")
        peak = before
        # Each is read at 20 kB/s: once the kernel's buffers are full (a few MB each), what
        # the hub queues behind them is all it holds.
        deadline = time.monotonic() + 14
        while time.monotonic() < deadline:
            for s in streams:
                s.recv(2048)
            peak = max(peak, status(serve.proc.pid, "VmRSS"))
            time.sleep(0.1)
        # Behind as they are, each holds its snapshot and one update at most (about 7 MB in all
        # with the fleet's rows; a hub that queued every update held 25 MB more by now).
        self.assertLess(peak - before, 12 * 1024, "the hub grew by %d KiB" % (peak - before))
        self.assertIsNone(serve.proc.poll())


if __name__ == "__main__":
    unittest.main()
