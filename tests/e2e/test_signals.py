"""How the agent ends on SIGINT and SIGTERM, seen from the peer and from its exit status."""

import signal
import socket
import time
import unittest

from agent_process import LOG_LINE, AgentProcess
from peer import Listener


def closed_port():
    """A loopback port that nothing listens on."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


class SignalTest(unittest.TestCase):
    def test_sigint_while_connected_closes_the_link_and_exits_zero(self):
        listener = Listener()
        self.addCleanup(listener.close)
        agent = AgentProcess(listener.address)
        self.addCleanup(agent.stop)
        link = listener.accept()
        self.addCleanup(link.close)
        self.assertEqual(link.call("ping")["result"], "pong")

        agent.signal(signal.SIGINT)
        self.assertTrue(link.wait_closed(10), "the peer never saw the link close")
        self.assertEqual(agent.wait_exit(10), 0)
        self.assertRegex(agent.wait_log("Shutting down..."), LOG_LINE)

    def test_sigterm_while_server_unreachable_exits_at_once(self):
        agent = AgentProcess("127.0.0.1:%d" % closed_port())
        self.addCleanup(agent.stop)
        # Once this line is out, the agent is sleeping 5 s before its next dial.
        agent.wait_log("Retrying in 5s")
        sent = time.monotonic()
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait_exit(10), 0)
        # Well below the 5 s pause: the signal cut the sleep short.
        self.assertLess(time.monotonic() - sent, 2.0)
        self.assertTrue(any(line.endswith(" Shutting down...") for line in agent.lines()))
        for line in agent.lines():
            self.assertRegex(line, LOG_LINE)


if __name__ == "__main__":
    unittest.main()
