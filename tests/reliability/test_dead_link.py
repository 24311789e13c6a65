"""A server that vanishes without a word: its host is gone or a firewall drops the packets, so no
reset ever arrives. The agent must notice within its budget for a silent peer (keep-alive probes
after 15 s idle, 9 of them 15 s apart: 150 s), even though its heartbeats keep data waiting for an
acknowledgement, which stops keep-alive probes; then dial again, and keep the heartbeats made
meanwhile in its queue for the next connection.

The agent and the server run in a private network namespace (loopback only), where an nftables
rule drops the link's packets; the host's own firewall is never touched. Long form only: it waits
out the full budget."""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest

from agent_case import AgentCase
from harness import LONG
from netns import PrivateNetwork

# Keep-alive after 15 s idle, 9 probes 15 s apart; unacknowledged data gets as long.
SILENT_PEER_BUDGET = 15 + 15 * 9
# The first heartbeat after the drop goes out up to 5 s later, and retransmission timers and a
# loaded machine add a little more.
DISCONNECT_LIMIT = 200
HEARTBEAT_INTERVAL = 5
# Heartbeats made while the link is down, to be delivered on the next connection.
QUEUED_BEATS = 3
TABLE = "hostagent_dead_link"


def _why_not():
    if not LONG:
        return ("long form only (--long or HOSTAGENT_LONG=1): it waits out the %d s budget for "
                "a silent server" % SILENT_PEER_BUDGET)
    if os.geteuid() != 0:
        return "needs root, for a private network namespace and nftables"
    for tool, package in (("nft", "nftables"), ("ip", "iproute2")):
        if shutil.which(tool) is None:
            return "needs %s (apt package %s)" % (tool, package)
    return None


def nft(script):
    subprocess.run(["nft", "-f", "-"], input=script.encode(), check=True)


def heartbeat_stamps(link, seconds, enough=None):
    """Timestamps of the heartbeats that arrive on `link` within `seconds` (or until `enough` of
    them have), in arrival order."""
    stamps = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or (enough is not None and len(stamps) >= enough):
            return stamps
        try:
            msg = link.read_message(timeout=left)
        except TimeoutError:
            return stamps
        if msg.get("method") == "system.heartbeat":
            stamps.append(msg["params"]["timestamp"])


@unittest.skipIf(_why_not(), _why_not())
class DeadLinkTest(AgentCase):

    def setUp(self):
        net = PrivateNetwork()
        self.addCleanup(net.close)
        super().setUp()

    def drop_link(self, port):
        # Incoming packets on either side of the link vanish, as from a host that is gone: the
        # sender's own stack sees nothing wrong.
        nft("""table inet %s {
  chain input {
    type filter hook input priority 0; policy accept;
    tcp dport %d drop
    tcp sport %d drop
  }
}
""" % (TABLE, port, port))
        self.addCleanup(self.restore_link)

    def restore_link(self):
        if TABLE in subprocess.run(["nft", "list", "tables"], capture_output=True,
                                   check=True).stdout.decode():
            nft("delete table inet %s\n" % TABLE)

    def test_silent_server_is_noticed_within_keepalive_budget(self):
        port = int(self.listener.address.rsplit(":", 1)[1])
        if not heartbeat_stamps(self.link, HEARTBEAT_INTERVAL * 3, enough=1):
            self.fail_with_log("no heartbeat on the live link")

        mark = self.agent.log_mark()
        self.drop_link(port)
        dropped = time.monotonic()
        seen = self.agent.wait_log("Disconnected from server", mark, DISCONNECT_LIMIT + 60)
        if seen is None:
            self.fail_with_log("no \"Disconnected from server\" within %d s of the drop"
                               % (DISCONNECT_LIMIT + 60))
        lost_line, lost_at = seen
        noticed = lost_at - dropped
        sys.stderr.write("\n  silent server noticed %.1f s after the drop (budget %d s)\n"
                         % (noticed, SILENT_PEER_BUDGET))
        # Nothing else ended the link early (a local send error, say), and it did not take the
        # retransmission limit's quarter of an hour.
        self.assertGreaterEqual(noticed, SILENT_PEER_BUDGET - 5)
        if noticed > DISCONNECT_LIMIT:
            self.fail_with_log("the silent server was noticed only after %.1f s" % noticed)
        redial = self.agent.wait_log("Connecting to server at %s..." % self.listener.address,
                                     lost_line, 15)
        if redial is None:
            self.fail_with_log("no new dial after the lost connection")

        # Heartbeats made while the link is down (the new dial hangs: its packets are dropped
        # too) wait in the queue.
        lost_wall = time.time() - (time.monotonic() - lost_at)
        line = lost_line
        for _ in range(QUEUED_BEATS):
            beat = self.agent.wait_log("Sending heartbeat...", line, HEARTBEAT_INTERVAL * 4)
            if beat is None:
                self.fail_with_log("no heartbeats while the link was down")
            line = beat[0]
        self.restore_link()
        self.link.close()
        self.link = None
        # The hanging dial gets through at its next SYN retransmission.
        self.link = self.listener.accept(timeout=90)
        accepted_wall = time.time()
        stamps = heartbeat_stamps(self.link, 3)
        during = [s for s in stamps if lost_wall - 1 <= s <= accepted_wall]
        if len(during) < QUEUED_BEATS:
            self.fail_with_log("heartbeats of the outage not delivered: %s (lost at %.0f, "
                               "back at %.0f)" % (json.dumps(stamps), lost_wall, accepted_wall))
        self.assertEqual(stamps, sorted(stamps), "heartbeats out of order")

        self.assert_recovered()
        self.assert_terminates()


if __name__ == "__main__":
    unittest.main()
