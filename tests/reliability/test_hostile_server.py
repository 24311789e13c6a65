"""A hostile or broken server: garbage, cut frames, giant lengths, endless headers, a peer that
stops reading, resets in the middle of a message and rapid connect/disconnect cycles. After each,
the agent must be alive, answer "ping" on its next connection, hold no more descriptors, threads
or memory than before, and still end at once on SIGTERM with status 0."""

import random
import socket
import time

from agent_case import AgentCase
from harness import MAX_BODY, MAX_HEADER_LINE, SCAN_ALL, encode, frame, scale

PING = encode({"jsonrpc": "2.0", "id": 900, "method": "ping"})


def random_traffic(rng):
    """One burst of hostile bytes: noise, frames with noise inside, or valid frames among noise."""
    kind = rng.randrange(5)
    noise = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 2048)))
    if kind == 0:
        return noise
    if kind == 1:
        return frame(noise)
    if kind == 2:
        return b"Content-Length: %d\r\n\r\n" % rng.randrange(1, 64) + noise
    if kind == 3:
        # Header-like lines with random separators.
        lines = [rng.choice([b"Content-Length: 7", b"X: y", b"", b"Content-Length:7",
                             b"content-length: 3"]) for _ in range(rng.randrange(1, 6))]
        return b"".join(line + rng.choice([b"\r\n", b"\r", b"\n", b"\r\x00"]) for line in lines)
    body = rng.choice([b'{"id":1,"result":1}', b"[]", b'{"method":5}', b'{"id":1.5,"method":"x"}',
                       b'{"method":"ping","id":{}}', b"{" * 20000, b'"\xff\xfe"'])
    return frame(body) + noise


class HostileServerTest(AgentCase):

    def drop_after(self, data, reset=False):
        """Sends data, then ends the connection from this side."""
        try:
            self.link.send(data)
        except OSError:
            pass  # the agent may have closed already
        if reset:
            self.link.reset()
        else:
            try:
                self.link.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            self.link.wait_closed()
            self.link.close()
        self.link = None

    def test_random_frames(self):
        rng = random.Random(8)
        for i in range(scale(6, 300)):
            self.reconnect()
            data = random_traffic(rng)
            if i % 3 == 0:
                # A valid request first: it is answered before the noise ends the connection.
                self.link.send(PING)
                self.assertEqual(self.link.wait_response(900).get("result"), "pong")
            self.drop_after(data, reset=(i % 4 == 1))
        self.assert_recovered()
        self.assert_terminates()

    def test_truncated_frames(self):
        whole = PING
        cuts = [1, 10, 16, 18, whole.index(b"\r\n\r\n") + 2, whole.index(b"\r\n\r\n") + 4,
                len(whole) - 1]
        for n in cuts:
            self.reconnect()
            self.drop_after(whole[:n])
        self.assert_recovered()
        self.assert_terminates()

    def test_giant_content_length(self):
        # Lengths past the limit end the connection at once, before any body is read or held.
        for value in (b"4294967295", b"4294967296", b"%d" % (MAX_BODY + 1),
                      b"99999999999999999999"):
            self.reconnect()
            self.link.send(b"Content-Length: " + value + b"\r\n\r\n" + b"{" * 100)
            if not self.link.wait_closed(timeout=20):
                self.fail_with_log("Content-Length %s did not end the connection" % value.decode())
            self.link = None
        # A body at the limit is read as it arrives; cut short, it costs nothing afterwards.
        self.reconnect()
        self.link.send(b"Content-Length: %d\r\n\r\n" % MAX_BODY)
        chunk = b" " * (1 << 20)
        for _ in range(scale(8, MAX_BODY // len(chunk) - 1)):
            self.link.send(chunk)
        self.assertTrue(self.agent.alive())
        self.link.reset()
        self.link = None
        self.assert_recovered()
        self.assert_terminates()

    def test_limits_at_and_past(self):
        # A header line of exactly the limit (its CR included) and a body of exactly the limit
        # are read; one byte more ends the connection.
        ping = b'{"jsonrpc":"2.0","id":901,"method":"ping"}'
        at_line = b"X-Pad: " + b"a" * (MAX_HEADER_LINE - 8) + b"\r\n"
        at_body = ping + b" " * (MAX_BODY - len(ping))
        self.reconnect()
        self.link.send(at_line + b"Content-Length: %d\r\n\r\n" % len(at_body) + at_body)
        self.assertEqual(self.link.wait_response(901).get("result"), "pong")
        for data in (b"X-Pad: " + b"a" * (MAX_HEADER_LINE - 7) + b"\r\n" + frame(ping),
                     b"Content-Length: %d\r\n\r\n" % (len(at_body) + 1) + at_body + b" "):
            self.reconnect()
            try:
                self.link.send(data)
            except OSError:
                pass
            if not self.link.wait_closed(timeout=20):
                self.fail_with_log("input one byte past a limit did not end the connection")
            self.link = None
        self.assert_recovered()
        self.assert_terminates()

    def test_header_never_ends(self):
        # One line trickled byte by byte, never ending: the line limit ends the connection.
        self.reconnect()
        line = b"Content-Length: 12" + b"7" * (MAX_HEADER_LINE + 100)
        trickled = scale(200, 3000)
        for b in line[:trickled]:
            self.link.send(bytes([b]))
            time.sleep(0.002)
        try:
            self.link.send(line[trickled:])
        except OSError:
            pass
        if not self.link.wait_closed(timeout=20):
            self.fail_with_log("a header line past %d bytes did not end the connection"
                               % MAX_HEADER_LINE)
        self.link = None
        # Endless short header lines are legal input; the agent keeps reading them without
        # growing and keeps sending heartbeats meanwhile.
        self.reconnect()
        before = self.agent.rss_kib()
        deadline = time.monotonic() + scale(12, 60)
        sent = 0
        while time.monotonic() < deadline:
            self.link.send(b"X-Filler: " + b"y" * 100 + b"\r\n")
            sent += 1
            if sent % 50 == 0:
                time.sleep(0.05)
        heartbeat = self.link.read_message(timeout=15)
        self.assertEqual(heartbeat.get("method"), "system.heartbeat")
        if not self.sanitized:
            self.assertLess(self.agent.rss_kib(), before + 4096)
        self.drop_after(b"X: trickle\r\n")
        self.assert_recovered()
        self.assert_terminates()

    def test_reset_mid_message(self):
        half = PING[:len(PING) // 2]
        for i in range(scale(4, 100)):
            self.reconnect()
            if i % 2 == 0:
                self.link.send(half)
            else:
                # Reset while the agent is writing a large answer.
                self.link.send(encode({"jsonrpc": "2.0", "id": 1, "method": "process.scan",
                                       "params": SCAN_ALL}))
                time.sleep(0.05)
            self.link.reset()
            self.link = None
        self.assert_recovered()
        self.assert_terminates()

    def test_rapid_connect_disconnect(self):
        # The agent waits a second before each redial, so cycles come at that pace.
        self.link.close()
        for i in range(scale(12, 2000)):
            link = self.listener.accept()
            if i % 2:
                link.reset()
            else:
                link.close()
            if i % 50 == 49:
                self.assertTrue(self.agent.alive())
        self.link = None
        self.assert_recovered()
        self.assert_terminates()


class StalledServerTest(AgentCase):
    """A server that stops reading: the agent's writes block until the server closes."""

    listener_rcvbuf = 4096

    def stall(self):
        link = self.link
        # Requests whose answers will not fit the buffers; none of them is read.
        req = encode({"jsonrpc": "2.0", "id": 1, "method": "process.scan", "params": SCAN_ALL})
        link.sock.setblocking(False)
        sent = 0
        deadline = time.monotonic() + scale(8, 30)
        while time.monotonic() < deadline:
            try:
                link.sock.send(req)
                sent += 1
            except BlockingIOError:
                time.sleep(0.1)
        link.sock.setblocking(True)
        self.assertGreater(sent, 1)
        self.assertTrue(self.agent.alive())

    def test_stop_reading_then_close(self):
        self.stall()
        self.link.close()
        self.link = None
        try:
            self.assert_recovered()
        except TimeoutError:
            self.fail_with_log("no new connection after the stalled one was closed")
        self.assert_terminates()

    def test_stop_reading_then_sigterm(self):
        self.stall()
        self.assert_terminates()


if __name__ == "__main__":
    import unittest
    unittest.main()
