"""The web console of `hostctl serve --http`: its JSON API against real agents and fake ones,
the live event stream, the fleet search and the host view; then the bounds and the gate, each
against a serve of its own with small configured limits, while a real agent goes on being
served through the control socket.

    HOSTCTL_BIN=build/bin/hostctl HOSTAGENT_BIN=build/bin/hostagent \
        python3 tests/tools/hostctl/test_web.py
"""

import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from harness import (AGENT, HOSTCTL, WAIT, FakeAgent, Serve, agents, hostctl,
                     make_certificates, status, wait_for)

CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")


def agents_any(control):
    """The agents a serve lists, whatever their states."""
    r = hostctl(control, "agents", "--json")
    return [json.loads(line) for line in r.stdout.splitlines()]


def web_port(serve):
    line = serve.wait_log("web console on")
    return int(re.search(r"https?://127\.0\.0\.1:(\d+)", line).group(1))


def get(port, path, method="GET", headers=None, within=WAIT):
    """One request on a connection of its own: (status, headers, body). The whole answer is to
    come within `within` seconds: an answer that never ends (a stream let through where a
    refusal was due) fails the test instead of holding it."""
    deadline = time.monotonic() + within
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=within)
    try:
        conn.connect()
        sock = conn.sock  # the response reads from it after the connection lets go of it
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        body = b""
        while True:
            left = deadline - time.monotonic()
            chunk = None
            if left > 0:
                sock.settimeout(left)
                try:
                    chunk = r.read1(65536)
                except socket.timeout:
                    pass
            if chunk is None:
                raise AssertionError("%s %s: status %d, and its body did not end within %ss; "
                                     "so far: %r" % (method, path, r.status, within, body[:300]))
            if not chunk:
                return r.status, r.headers, body
            body += chunk
    finally:
        conn.close()


def raw(port, data, within=WAIT):
    """Sends `data` as it is and reads until the server closes: everything it answered, or None
    when it did not close within `within` seconds."""
    s = socket.create_connection(("127.0.0.1", port), timeout=within)
    deadline = time.monotonic() + within
    got = b""
    try:
        s.sendall(data)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            s.settimeout(left)
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk
    except (ConnectionResetError, BrokenPipeError):
        return got
    except socket.timeout:
        return None
    finally:
        s.close()


class Stream:
    """A streamed answer read as it comes: its head, then its body's lines, de-chunked."""

    def __init__(self, port, path, headers=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        extra = "".join("%s: %s\r\n" % kv for kv in (headers or {}).items())
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n"
                           % (path, port, extra)).encode())
        self.buf = b""
        self.body = b""
        head = self._until(b"\r\n\r\n", time.monotonic() + WAIT)
        lines = head.decode().split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {k.lower(): v for k, _, v in (l.partition(": ") for l in lines[1:] if l)}
        self.ended = False

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("nothing came in time; so far: %r" % self.body[-500:])
        self.sock.settimeout(left)
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError("the server closed the stream")
        self.buf += chunk

    def _until(self, sep, deadline):
        while sep not in self.buf:
            self._fill(deadline)
        out, _, self.buf = self.buf.partition(sep)
        return out

    def _chunk(self, deadline):
        size = int(self._until(b"\r\n", deadline), 16)
        while len(self.buf) < size + 2:
            self._fill(deadline)
        data, self.buf = self.buf[:size], self.buf[size + 2:]
        if size == 0:
            self.ended = True
        self.body += data

    def line(self, within=WAIT):
        """The next whole line of the body; None once the body has ended."""
        deadline = time.monotonic() + within
        while b"\n" not in self.body:
            if self.ended:
                return None
            self._chunk(deadline)
        out, _, self.body = self.body.partition(b"\n")
        return out.decode()

    def event(self, within=WAIT):
        """The next server-sent event as (name, data); comments (keepalives) are skipped."""
        deadline = time.monotonic() + within
        name, data = None, None
        while True:
            line = self.line(max(0.01, deadline - time.monotonic()))
            if line is None:
                return None
            if line.startswith("event: "):
                name = line[len("event: "):]
            elif line.startswith("data: "):
                data = json.loads(line[len("data: "):])
            elif line == "" and name is not None:
                return name, data

    def close(self):
        self.sock.close()


class WebAPI(unittest.TestCase):
    """One serve with the web console, two real agents (one of them stopped and killed by a
    test), a fake agent that answers socket.list with a name meant to be rendered, and one
    that never answers it."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="hostctl_web_")
        cls.control = os.path.join(cls.dir, "ctl.sock")
        # Stale after 8 s: the real agents' heartbeats (every 5 s) keep them up.
        cls.serve = Serve(cls.control, limits=["--stale-after", "8s", "--http", "127.0.0.1:0",
                                               "--http-rate", "1000"])
        cls.port = web_port(cls.serve)
        cls.real = [cls.agent_process() for _ in range(2)]
        cls.evil = FakeAgent(cls.serve.port, "<img src=x onerror=alert(1)>", answers={
            "socket.list": {"sockets": [{
                "netns": 1, "proto": "tcp", "type": "stream",
                "local": {"ip": "0.0.0.0", "port": 9}, "remote": {"ip": "0.0.0.0", "port": 0},
                "path": "", "state": "LISTEN", "inode": 5,
                "holders": [{"pid": 4, "name": "</script><b>", "fd": 3}]}]}})
        cls.mute = FakeAgent(cls.serve.port, "mute")
        # They wait for requests as long as the class runs, not the fixture's 20 s.
        for fake in (cls.evil, cls.mute):
            fake.sock.settimeout(None)
        cls.host = socket.gethostname()
        wait_for(lambda: len(agents(cls.control)) == 4, "four agents")

    @classmethod
    def agent_process(cls):
        return subprocess.Popen([AGENT, "-server", "127.0.0.1:%d" % cls.serve.port],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        for p in cls.real:
            p.kill()
            p.wait(WAIT)
        cls.evil.close()
        cls.mute.close()
        cls.serve.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def api(self, path):
        status, headers, body = get(self.port, path)
        self.assertEqual(headers["Content-Type"], "application/json", path)
        return status, json.loads(body)

    def test_the_page_and_every_answer_carry_the_policies(self):
        for path, ctype in (("/", "text/html; charset=utf-8"),
                            ("/app.js", "text/javascript; charset=utf-8"),
                            ("/app.css", "text/css; charset=utf-8"),
                            ("/favicon.svg", "image/svg+xml; charset=utf-8"),
                            ("/api/agents", "application/json"),
                            ("/nowhere", "application/json")):
            status, headers, body = get(self.port, path)
            self.assertEqual(status, 404 if path == "/nowhere" else 200, path)
            self.assertEqual(headers["Content-Type"], ctype, path)
            self.assertEqual(headers["Content-Security-Policy"], CSP, path)
            self.assertEqual(headers["X-Content-Type-Options"], "nosniff", path)
            self.assertEqual(headers["Referrer-Policy"], "no-referrer", path)
            self.assertEqual(headers["Cache-Control"], "no-store", path)
            self.assertEqual(int(headers["Content-Length"]), len(body), path)
        # The page's script and every module it imports: each file of web/ served as it is.
        web = os.path.join(os.path.dirname(__file__), "../../../tools/hostctl/web")
        scripts = sorted(n for n in os.listdir(web) if n.endswith(".js"))
        self.assertIn("app.js", scripts)
        for name in scripts:
            with open(os.path.join(web, name), "rb") as f:
                status, headers, body = get(self.port, "/" + name)
                self.assertEqual((status, headers["Content-Type"], body),
                                 (200, "text/javascript; charset=utf-8", f.read()), name)
        # HEAD: the same head, no body.
        status, headers, body = get(self.port, "/", method="HEAD")
        self.assertEqual((status, body), (200, b""))
        self.assertGreater(int(headers["Content-Length"]), 0)

    def test_agents_are_those_the_console_lists(self):
        status, body = self.api("/api/agents")
        self.assertEqual(status, 200)
        self.assertLessEqual(abs(body["now"] / 1000 - time.time()), 60)
        by_console = {(a["id"], a["address"]): a for a in agents(self.control)}
        for a in body["agents"]:
            self.assertEqual(sorted(a), sorted(["id", "verified", "conflict", "name", "address",
                                                "state", "connected", "last_heartbeat",
                                                "last_seen", "cpus"]))
            console = by_console[(a["id"], a["address"])]
            for key in ("name", "verified", "conflict", "connected", "cpus"):
                self.assertEqual(a[key], console[key], key)
        names = sorted(a["name"] for a in body["agents"] if a["state"] != "lost")
        self.assertIn(self.host, names)
        self.assertIn("<img src=x onerror=alert(1)>", names)
        # The agent's text is JSON-escaped, "<" and ">" included: no markup in the bytes.
        raw_body = get(self.port, "/api/agents")[2]
        self.assertNotIn(b"<img", raw_body)

    def test_events_give_a_snapshot_then_a_stopped_agent_turning_stale_then_lost(self):
        before = {(a["id"], a["address"]) for a in agents_any(self.control)}
        victim = self.agent_process()
        self.addCleanup(victim.wait)
        self.addCleanup(victim.kill)
        # The victim's row: the one that was not there before it started.
        key = wait_for(lambda: [k for k in ((a["id"], a["address"])
                                            for a in agents_any(self.control))
                                if k not in before], "the new agent")[0]
        events = Stream(self.port, "/api/events")
        self.addCleanup(events.close)
        self.assertEqual(events.status, 200)
        self.assertEqual(events.headers["content-type"], "text/event-stream")
        name, snap = events.event()
        self.assertEqual(name, "snapshot")
        rows = {(a["id"], a["address"]): a for a in snap["agents"]}
        self.assertEqual(rows[key]["state"], "up")

        def state_of_victim(deadline):
            while True:
                ev = events.event(within=max(0.01, deadline - time.monotonic()))
                self.assertIsNotNone(ev)
                name, data = ev
                self.assertEqual(name, "update")
                self.assertEqual(sorted(data), ["changed", "now", "removed"])
                for row in data["changed"]:
                    if (row["id"], row["address"]) == key:
                        return row["state"]
                if " ".join(key) in data["removed"]:
                    return "removed"

        victim.send_signal(signal.SIGSTOP)
        stopped = time.monotonic()
        # --stale-after (8 s) and a tick after the last heartbeat at most; the bound is loose so
        # that a busy machine (CI builds beside the tests) does not fail it.
        deadline = stopped + 30
        while state_of_victim(deadline) != "stale":
            pass
        # Killed: its link ends. Another link holds the same machine id (the other real agents
        # on this host), so its row goes instead of staying as a lost record.
        victim.kill()
        deadline = time.monotonic() + 5
        while state_of_victim(deadline) not in ("lost", "removed"):
            pass

    def test_a_fleet_search_streams_a_line_per_host(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        search = Stream(self.port, "/api/sockets?port=%d&listening=1&timeout_ms=2000" % port)
        self.addCleanup(search.close)
        self.assertEqual(search.status, 200)
        self.assertEqual(search.headers["content-type"], "application/x-ndjson")
        lines = []
        while True:
            line = search.line()
            self.assertIsNotNone(line, "the body ended without its last line")
            lines.append(json.loads(line))
            if lines[-1].get("done"):
                break
        self.assertIsNone(search.line(), "the body goes on after its last line")
        done = lines.pop()
        live = [a for a in agents(self.control) if a["state"] != "lost"]
        self.assertEqual(done, {"done": True, "agents": len(live), "answered": len(live) - 1,
                                "errors": 0, "timeouts": 1})
        by_name = {}
        for line in lines:
            by_name.setdefault(line["agent"], []).append(line)
        # The mute agent: its line says it did not answer in time.
        self.assertRegex(by_name["mute"][0]["error"], r"^no answer to \"socket.list\" within")
        # Each real agent finds the test's listener and the test as its holder.
        real = by_name[self.host]
        self.assertGreaterEqual(len(real), 2)
        for line in real:
            self.assertEqual(sorted(line), ["address", "agent", "id", "sockets", "verified"])
            self.assertEqual(len(line["sockets"]), 1, line)
            sock = line["sockets"][0]
            self.assertEqual((sock["local"]["port"], sock["state"]), (port, "LISTEN"))
            self.assertEqual([h["pid"] for h in sock["holders"]], [os.getpid()])
        # The fake's answer comes as it sent it: it did not filter.
        evil = by_name["<img src=x onerror=alert(1)>"][0]
        self.assertEqual(evil["sockets"][0]["holders"][0]["name"], "</script><b>")

    def test_a_search_with_a_bad_filter_is_refused_with_the_consoles_words(self):
        cases = [("port=0", "port needs a port number from 1 to 65535"),
                 ("state=OPEN", "state needs one of"),
                 ("proto=sctp", "proto needs one of"),
                 ("pid=abc", "pid needs a process id"),
                 ("method=process.scan", "unknown parameter"),
                 ("port=%zz", "percent escape")]
        for query, error in cases:
            with self.subTest(query=query):
                status, body = self.api("/api/sockets?" + query)
                self.assertEqual(status, 400)
                self.assertIn(error, body["error"])

    def test_the_host_view_shows_the_test_process_and_its_socket(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        real = [a for a in agents(self.control) if a["name"] == self.host and a["state"] == "up"]
        # Both real agents run on this machine and claim its id: the id alone is ambiguous.
        status, body = self.api("/api/host?id=" + real[0]["id"])
        self.assertEqual(status, 409, body)
        self.assertIn("matches", body["error"])
        status, body = self.api("/api/host?id=%s&address=%s" % (real[0]["id"],
                                                                real[0]["address"]))
        self.assertEqual(status, 200, body)
        self.assertEqual(body["errors"], {})
        self.assertEqual((body["agent"]["id"], body["agent"]["address"]),
                         (real[0]["id"], real[0]["address"]))
        self.assertEqual(body["os_info"]["hostname"], self.host)
        me = [p for p in body["processes"] if p["pid"] == os.getpid()]
        self.assertEqual(len(me), 1)
        mine = [s for s in body["sockets"]
                if any(h["pid"] == os.getpid() for h in s["holders"])
                and s["local"]["port"] == port]
        self.assertEqual(len(mine), 1)
        self.assertEqual(mine[0]["state"], "LISTEN")

    def test_the_host_view_of_a_host_that_does_not_answer_names_each_failure(self):
        mute = [a for a in agents(self.control) if a["name"] == "mute"][0]
        status, body = self.api("/api/host?id=%s&address=%s" % (mute["id"], mute["address"]))
        self.assertEqual(status, 200, body)
        # It answers os_info (as it did for the serve) and nothing else.
        self.assertEqual((body["os_info"] or {}).get("hostname"), "mute", body)
        self.assertIsNone(body["processes"])
        self.assertIsNone(body["sockets"])
        self.assertEqual(sorted(body["errors"]), ["processes", "sockets"])
        self.assertRegex(body["errors"]["sockets"], r"^no answer to \"socket.list\"")

    def test_unknown_hosts_and_bad_host_queries(self):
        for path, status in (("/api/host?id=nobody", 404), ("/api/host", 400),
                             ("/api/host?id=x&verbose=1", 400)):
            with self.subTest(path=path):
                got, body = self.api(path)
                self.assertEqual(got, status)
                self.assertIn("error", body)

    def test_paths_methods_and_heads_it_refuses(self):
        cases = [
            # (request bytes, status, closed after it)
            (b"GET /../etc/passwd HTTP/1.1\r\n\r\n", 404, False),
            (b"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n\r\n", 404, False),
            (b"GET //app.js HTTP/1.1\r\n\r\n", 404, False),
            (b"GET /..\\app.js HTTP/1.1\r\n\r\n", 404, False),
            (b"GET /app.js/ HTTP/1.1\r\n\r\n", 404, False),
            (b"GET /index.html HTTP/1.1\r\n\r\n", 404, False),
            (b"POST /api/agents HTTP/1.1\r\n\r\n", 405, False),
            (b"DELETE / HTTP/1.1\r\n\r\n", 405, False),
            (b"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nkill", 413, True),
            (b"GET / HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n", 431, True),
            (b"GET / HTTP/1.1\r\n" + b"X-A: bbbbbbbbbbbbbbbb\r\n" * 500 + b"\r\n", 431, True),
            (b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 400, True),
            (b"GET / HTTP/1.1\r\nbad header\r\n\r\n", 400, True),
        ]
        for data, status, closes in cases:
            with self.subTest(request=data[:40]):
                # Connection: close after the request line ends every case's connection.
                if not closes:
                    data = data.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1)
                got = raw(self.port, data)
                self.assertIsNotNone(got, "the server did not close the connection")
                self.assertRegex(got.decode("latin-1"), r"^HTTP/1\.1 %d " % status)
                self.assertIn(b"Content-Security-Policy: ", got)
                if status == 405:
                    self.assertIn(b"\r\nAllow: GET, HEAD\r\n", got)
        self.assertIsNone(self.serve.proc.poll())
        r = hostctl(self.control, "--all", "--timeout", "2s", "ping")
        self.assertIn("pong", r.stdout)

    def test_a_client_of_http_1_0_gets_the_stream_unchunked(self):
        got = raw(self.port, b"GET /api/sockets?port=1&listening=1&timeout_ms=500 HTTP/1.0\r\n\r\n")
        self.assertIsNotNone(got, "the stream did not end with the connection")
        head, _, body = got.partition(b"\r\n\r\n")
        self.assertNotIn(b"Transfer-Encoding", head)
        self.assertIn(b"\r\nConnection: close", head)
        lines = [json.loads(line) for line in body.decode().splitlines()]
        self.assertTrue(lines[-1]["done"])
        self.assertEqual(len(lines) - 1, lines[-1]["agents"])

    def test_pipelined_requests_are_answered_in_order(self):
        data = (b"GET /app.css HTTP/1.1\r\n\r\nGET /nowhere HTTP/1.1\r\n\r\n"
                b"GET /api/agents HTTP/1.1\r\nConnection: close\r\n\r\n")
        got = raw(self.port, data)
        statuses = re.findall(rb"^HTTP/1\.1 (\d+) ", got, re.M)
        self.assertEqual(statuses, [b"200", b"404", b"200"])
        # Behind a streamed search: the next request is answered once the search has ended.
        data = (b"GET /api/sockets?port=1&timeout_ms=300 HTTP/1.1\r\n\r\n"
                b"GET /app.css HTTP/1.1\r\nConnection: close\r\n\r\n")
        got = raw(self.port, data)
        self.assertIsNotNone(got, "the request behind the search was never answered")
        self.assertEqual(re.findall(rb"^HTTP/1\.1 (\d+) ", got, re.M), [b"200", b"200"])
        self.assertIn(b'"done":true', got)

    def test_a_flood_of_pipelined_requests_is_answered_without_end_or_harm(self):
        # Thousands of tiny requests in one send: served a bounded batch at a time.
        flood = (b"GET /nowhere HTTP/1.1\r\n\r\n" * 20000 +
                 b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
        got = raw(self.port, flood, within=60)
        self.assertIsNotNone(got)
        # Each is answered, in order: not found, or too many once past the rate's burst.
        statuses = re.findall(rb"^HTTP/1\.1 (\d+) ", got, re.M)
        self.assertEqual(len(statuses), 20001)
        self.assertEqual(set(statuses[:-1]) - {b"404", b"429"}, set())
        self.assertIsNone(self.serve.proc.poll())
        # Sent ahead without end and never read: cut off, not buffered.
        s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sent = 0
        try:
            s.settimeout(5)
            while sent < 64 * 1024 * 1024:
                sent += s.send(b"GET /nowhere HTTP/1.1\r\n\r\n" * 1000)
        except (socket.timeout, ConnectionResetError, BrokenPipeError):
            pass
        self.assertLess(sent, 64 * 1024 * 1024, "the hub took every request sent ahead")
        self.assertIsNone(self.serve.proc.poll())


class WebServeCase(unittest.TestCase):
    """A serve of the case's own with its web console on loopback, and (unless `agent` is false)
    a real agent held behind it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hostctl_web_case_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.control = os.path.join(self.dir, "ctl.sock")

    def serve(self, *options, agent=True):
        s = Serve(self.control, limits=["--stale-after", "1h", "--http", "127.0.0.1:0"] +
                  list(options))
        self.addCleanup(s.stop)
        self.port = web_port(s)
        if agent:
            p = subprocess.Popen([AGENT, "-server", "127.0.0.1:%d" % s.port],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            self.addCleanup(p.wait)
            self.addCleanup(p.kill)
            wait_for(lambda: any(a["state"] == "up" for a in agents(self.control)), "the agent")
        return s


class WebBounds(WebServeCase):
    """Each case runs a serve of its own with the bound it checks made small, and a real agent
    that must go on being answered."""

    def assert_served(self, serve):
        r = hostctl(self.control, "--agent", socket.gethostname(), "--json", "ping")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["result"], "pong")
        self.assertIsNone(serve.proc.poll(), "the serve ended")

    def test_a_head_that_never_ends_is_closed_on_its_deadline(self):
        serve = self.serve("--http-head-timeout", "1s")
        s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        self.addCleanup(s.close)
        began = time.monotonic()
        s.sendall(b"GET / HTTP/1.1\r\n")
        closed = None
        # One header byte every 200 ms: each arrives, the head never ends.
        for byte in b"X-Slow: " + b"z" * 100:
            try:
                s.sendall(bytes([byte]))
                s.settimeout(0.2)
                if s.recv(100) == b"":
                    closed = time.monotonic() - began
                    break
            except socket.timeout:
                continue
            except (ConnectionResetError, BrokenPipeError):
                closed = time.monotonic() - began
                break
        self.assertIsNotNone(closed, "the slow head was never cut off")
        self.assertGreaterEqual(closed, 0.9)
        self.assertLess(closed, 4)
        serve.wait_log("no whole request head within 1s")
        self.assert_served(serve)

    def test_a_thousand_idle_connections_leave_the_agents_served(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 1200:
            self.skipTest("the descriptor limit %d is too low for 1000 connections" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        serve = self.serve("--http-max-conns", "100")
        before = status(serve.proc.pid, "VmRSS")
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for _ in range(1000):
            idle.append(socket.create_connection(("127.0.0.1", self.port), timeout=WAIT))
        # The agent is answered while they are all open (or being turned away).
        self.assert_served(serve)
        # Those beyond --http-max-conns were closed at once; the hub holds no more than that.
        closed = 0
        for s in idle:
            s.settimeout(0.01)
            try:
                closed += s.recv(1) == b""
            except socket.timeout:
                pass
            except ConnectionResetError:
                closed += 1
        self.assertGreaterEqual(closed, 850)
        serve.wait_log("are open (--http-max-conns)")
        self.assertLess(status(serve.proc.pid, "VmRSS") - before, 64 * 1024)
        # A fresh request is taken once the idle ones are gone.
        for s in idle:
            s.close()
        idle.clear()
        wait_for(lambda: get(self.port, "/api/agents")[0] == 200, "the console to answer again")

    def test_requests_over_the_rate_are_refused(self):
        serve = self.serve("--http-rate", "2", agent=False)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        self.addCleanup(conn.close)
        statuses = []
        for _ in range(12):
            conn.request("GET", "/app.css")
            r = conn.getresponse()
            r.read()
            statuses.append(r.status)
        # A burst of twice the rate, then (within the same instant) refusals.
        self.assertEqual(statuses[:4], [200] * 4)
        self.assertIn(429, statuses[4:])
        self.assertLessEqual(statuses.count(200), 6)
        serve.wait_log("too many requests (--http-rate)")

    def test_searches_beyond_the_bound_are_refused(self):
        serve = self.serve("--http-max-searches", "1", agent=False)
        mute = FakeAgent(serve.port, "mute")
        self.addCleanup(mute.close)
        wait_for(lambda: agents(self.control), "the fake agent")
        slow = Stream(self.port, "/api/sockets?timeout_ms=3000")
        self.addCleanup(slow.close)
        self.assertEqual(slow.status, 200)
        status, _, body = get(self.port, "/api/sockets")
        self.assertEqual(status, 429)
        self.assertIn("--http-max-searches", json.loads(body)["error"])
        status, _, _ = get(self.port, "/api/host?id=%s" % agents(self.control)[0]["id"])
        self.assertEqual(status, 429)
        # The first ends on its timeout and frees its slot.
        self.assertEqual(json.loads(slow.line(within=10)).get("agent"), "mute")
        self.assertTrue(json.loads(slow.line())["done"])
        self.assertEqual(get(self.port, "/api/sockets?timeout_ms=100")[0], 200)

    def test_an_idle_connection_is_closed_on_its_deadline(self):
        serve = self.serve("--http-idle-timeout", "1s", agent=False)
        s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        self.addCleanup(s.close)
        s.sendall(b"GET /api/agents HTTP/1.1\r\n\r\n")
        # Answered, then idle: closed on its idle deadline.
        got = raw_read_until_closed(s, 5)
        self.assertIsNotNone(got, "the idle connection was not closed")
        self.assertRegex(got.decode(), r"^HTTP/1\.1 200 OK\r\n")
        self.assertIsNone(serve.proc.poll())


def raw_read_until_closed(s, within):
    deadline = time.monotonic() + within
    got = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        s.settimeout(left)
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            return None
        except ConnectionResetError:
            return got
        if not chunk:
            return got
        got += chunk


class WebGate(unittest.TestCase):
    """The token and the loopback rule."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hostctl_web_gate_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.control = os.path.join(self.dir, "ctl.sock")
        self.token = os.path.join(self.dir, "token")
        with open(self.token, "w") as f:
            f.write("s3cret-token-0123456789\n")
        os.chmod(self.token, 0o600)

    def start(self, *options):
        return subprocess.run([HOSTCTL, "serve", "--listen", "127.0.0.1:0", "--control",
                               self.control] + list(options), capture_output=True, text=True,
                              timeout=WAIT, stdin=subprocess.DEVNULL)

    def test_api_requests_need_the_token_and_the_page_does_not(self):
        serve = Serve(self.control, limits=["--http", "127.0.0.1:0", "--http-token", self.token])
        self.addCleanup(serve.stop)
        port = web_port(serve)
        cases = [
            # (path, headers, status)
            ("/api/agents", {}, 401),
            ("/api/agents", {"Authorization": "Bearer wrong-token-0123456789"}, 401),
            ("/api/agents", {"Authorization": "Bearer s3cret-token-012345678"}, 401),
            ("/api/agents", {"Authorization": "Basic s3cret-token-0123456789"}, 401),
            ("/api/sockets", {}, 401),
            ("/api/host?id=x", {}, 401),
            ("/api/events", {}, 401),
            ("/api/agents", {"Authorization": "Bearer s3cret-token-0123456789"}, 200),
            ("/", {}, 200),
            ("/app.js", {}, 200),
        ]
        for path, headers, status in cases:
            with self.subTest(path=path, headers=headers):
                got, h, body = get(port, path, headers=headers)
                self.assertEqual(got, status, body)
                if status == 401:
                    self.assertEqual(h["WWW-Authenticate"], "Bearer")
                    self.assertIn("token", json.loads(body)["error"])

    def test_a_token_file_others_can_read_is_refused_at_start(self):
        os.chmod(self.token, 0o644)
        r = self.start("--http", "127.0.0.1:0", "--http-token", self.token)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertIn("accessible by group or others (mode 0644)", r.stderr)
        self.assertFalse(os.path.exists(self.control))

    def test_off_loopback_needs_a_token_or_client_certificates(self):
        r = self.start("--http", "0.0.0.0:0")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertIn("is not a loopback address: give --http-token FILE", r.stderr)
        # With the token it serves there.
        serve = Serve(self.control, limits=["--http", "0.0.0.0:0", "--http-token", self.token])
        self.addCleanup(serve.stop)
        serve.wait_log("web console on http://0.0.0.0:")

    def make_pki(self):
        """A CA, the hub's certificate from it (for 127.0.0.1) and a browser's client
        certificate from it; and the agents' own CA with an agent's certificate from it, in
        self.dir."""
        make_certificates(self.dir, {"hub": ("ca", "subjectAltName=IP:127.0.0.1\n"),
                                     "browser": ("ca", ""), "agent": ("agents-ca", "")})

    def test_off_loopback_with_client_certificates_speaks_https(self):
        self.make_pki()
        path = lambda name: os.path.join(self.dir, name)
        serve = Serve(self.control, expect_start=False,
                      limits=["--http", "0.0.0.0:0", "--tls-cert", path("hub.pem"), "--tls-key",
                              path("hub.key"), "--http-client-ca", path("ca.pem")])
        self.addCleanup(serve.stop)
        line = serve.wait_log("web console on https://0.0.0.0:")
        self.assertIn("client certificate asked", line)
        port = int(re.search(r"0\.0\.0\.0:(\d+)", line).group(1))

        ctx = ssl.create_default_context(cafile=path("ca.pem"))
        ctx.load_cert_chain(path("browser.pem"), path("browser.key"))
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=WAIT, context=ctx)
        self.addCleanup(conn.close)
        for target in ("/api/agents", "/app.css", "/api/agents"):  # kept alive over TLS
            conn.request("GET", target)
            r = conn.getresponse()
            body = r.read()
            self.assertEqual(r.status, 200, body)
        self.assertEqual(json.loads(body)["agents"], [])

        # Without a client certificate the handshake fails (TLS 1.3 tells it at the first read).
        bare = ssl.create_default_context(cafile=path("ca.pem"))
        with self.assertRaises((ssl.SSLError, ConnectionResetError, BrokenPipeError,
                                http.client.RemoteDisconnected)):
            c = http.client.HTTPSConnection("127.0.0.1", port, timeout=WAIT, context=bare)
            try:
                c.request("GET", "/api/agents")
                c.getresponse().read()
            finally:
                c.close()
        # Plain HTTP on the TLS port is no request.
        got = raw(port, b"GET /api/agents HTTP/1.1\r\n\r\n", within=15)
        self.assertIsNotNone(got)
        self.assertNotIn(b"HTTP/1.1 200", got)

    def test_a_bare_port_is_on_loopback(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        serve = Serve(self.control, limits=["--http", str(port)])
        self.addCleanup(serve.stop)
        serve.wait_log("web console on http://localhost:%d" % port)
        self.assertEqual(get(port, "/app.css")[0], 200)


if __name__ == "__main__":
    unittest.main()
