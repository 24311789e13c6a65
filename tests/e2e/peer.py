"""The server end of the agent's link, framed by a third-party JSON-RPC stream library.

The framing on this side comes from pylsp_jsonrpc (Debian's python3-pylsp-jsonrpc), used only
through its public JsonRpcStreamReader / JsonRpcStreamWriter classes, so every byte the agent
reads was written by code that has nothing to do with ours, and every byte it writes must be
accepted by that code.
"""

import socket
import threading
import time

from pylsp_jsonrpc.streams import JsonRpcStreamReader, JsonRpcStreamWriter

ABSENT = object()  # marks a request sent without a "params" member


class Listener:
    """A TCP listener on a free loopback port that the agent is told to dial. With an
    ssl.SSLContext, each accepted connection runs the server's TLS handshake first (Python's ssl
    module, so the agent's TLS peer is the system's OpenSSL driven by code other than ours)."""

    def __init__(self, ssl_context=None):
        self._ssl_context = ssl_context
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(4)
        self.port = self._sock.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port

    def accept(self, timeout=20.0):
        self._sock.settimeout(timeout)
        conn, _ = self._sock.accept()
        if self._ssl_context is not None:
            try:
                conn = self._ssl_context.wrap_socket(conn, server_side=True)
            except BaseException:
                conn.close()
                raise
        conn.settimeout(None)
        return AgentLink(conn)

    def accept_raw(self, timeout=20.0):
        """The next connection as a plain socket, without any handshake."""
        self._sock.settimeout(timeout)
        conn, _ = self._sock.accept()
        conn.settimeout(None)
        return conn

    def close(self):
        self._sock.close()


class AgentLink:
    """One accepted agent connection: sends requests, collects responses and notifications."""

    def __init__(self, conn):
        self._conn = conn
        self._rfile = conn.makefile("rb")
        self._wfile = conn.makefile("wb")
        self._reader = JsonRpcStreamReader(self._rfile)
        self._writer = JsonRpcStreamWriter(self._wfile)
        self._cond = threading.Condition()
        self._responses = {}
        self._notifications = []  # (monotonic arrival time, message)
        self._unexpected = []  # requests from the agent, responses to ids never sent
        self._sent_ids = set()
        self._closed = False
        self._next_id = 1
        self._thread = threading.Thread(target=self._listen, daemon=True)
        self._thread.start()

    def _listen(self):
        try:
            self._reader.listen(self._on_message)
        except (OSError, ValueError):
            pass
        finally:
            with self._cond:
                self._closed = True
                self._cond.notify_all()

    def _on_message(self, msg):
        with self._cond:
            if "id" in msg and ("result" in msg or "error" in msg):
                if msg["id"] in self._sent_ids:
                    self._responses[msg["id"]] = msg
                else:
                    self._unexpected.append(msg)
            elif "method" in msg and "id" not in msg:
                self._notifications.append((time.monotonic(), msg))
            else:
                self._unexpected.append(msg)
            self._cond.notify_all()

    def send(self, msg):
        """Writes one raw message through the library's writer."""
        self._writer.write(msg)

    def call(self, method, params=ABSENT, request_id=None, timeout=20.0):
        """Sends a request and returns the response with its id."""
        with self._cond:
            if request_id is None:
                request_id = self._next_id
                self._next_id += 1
            self._sent_ids.add(request_id)
        msg = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not ABSENT:
            msg["params"] = params
        self._writer.write(msg)
        deadline = time.monotonic() + timeout
        with self._cond:
            while request_id not in self._responses:
                left = deadline - time.monotonic()
                if self._closed:
                    raise ConnectionError("agent closed the link before answering %r" % method)
                if left <= 0:
                    raise TimeoutError("no answer to %r within %.0f s" % (method, timeout))
                self._cond.wait(left)
            return self._responses.pop(request_id)

    def notifications(self, method, count, timeout):
        """Waits for at least `count` notifications named `method`; returns (arrival, msg) pairs."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [n for n in self._notifications if n[1].get("method") == method]
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    raise TimeoutError("%d of %d %r notifications" % (len(got), count, method))
                self._cond.wait(left)

    def unexpected(self):
        with self._cond:
            return list(self._unexpected)

    def wait_closed(self, timeout):
        """True once the agent's end of the link has been closed (the reader saw end of file)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    def close(self):
        try:
            self._conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._writer.close()
        self._reader.close()
        self._conn.close()
        self._thread.join(5)
