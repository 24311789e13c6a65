"""A minimal JSON-RPC server end over Content-Length framing, for the benchmark scripts."""

import json


class Peer:
    """The server side of the agent's link: writes requests, reads responses by id."""

    def __init__(self, conn):
        self.conn = conn
        self.reader = conn.makefile("rb")
        self.next_id = 1

    def send(self, method, params=None):
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            msg["params"] = params
        self.next_id += 1
        body = json.dumps(msg, separators=(",", ":")).encode()
        self.conn.sendall(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        return msg["id"]

    def read_message(self):
        length = None
        while True:
            line = self.reader.readline()
            if not line:
                raise EOFError("the agent closed the connection")
            line = line.rstrip(b"\r\n")
            if not line:
                break
            key, _, value = line.partition(b":")
            if key.strip().lower() == b"content-length":
                length = int(value.strip())
        if length is None:
            raise ValueError("message without Content-Length")
        return self.reader.read(length)

    def call_raw(self, method, params=None):
        """Sends a request and returns the raw body of its response (heartbeats skipped)."""
        want = self.send(method, params)
        while True:
            body = self.read_message()
            # Cheap check first: notifications carry no id.
            if b'"id"' not in body:
                continue
            msg = json.loads(body)
            if msg.get("id") == want:
                return body, msg

    def call(self, method, params=None):
        """Sends a request and returns its response and the size of the response's body."""
        body, msg = self.call_raw(method, params)
        return msg, len(body)
