"""A test case base that runs one agent against a loopback listener and checks, after whatever a
test did to it, that the agent recovered: it answers "ping" on its next connection, its
descriptors, threads and resident size are back near their baseline, and SIGTERM ends it with
status 0 within a second."""

import time
import unittest

from harness import SCAN_ALL, Agent, Listener

# Slack over the baseline once the agent is back on one connection.
FD_SLACK = 2
THREAD_SLACK = 1
RSS_SLACK_KIB = 8 * 1024
# How long the figures may take to settle (a closed connection's thread ends on its own).
SETTLE_SECONDS = 10.0


class AgentCase(unittest.TestCase):
    listener_rcvbuf = None

    def setUp(self):
        self.listener = Listener(self.listener_rcvbuf)
        self.agent = Agent(self.listener.address)
        self.link = None
        self.addCleanup(self._cleanup)
        self.link = self.listener.accept()
        self.warm_up()
        self.baseline = self.agent.resources()
        self.sanitized = self.agent.sanitized()

    def _cleanup(self):
        if self.link is not None:
            self.link.close()
        self.agent.stop()
        self.listener.close()

    def fail_with_log(self, msg):
        self.fail("%s\n--- agent stderr (tail) ---\n%s" % (msg, self.agent.log_tail()))

    def ping(self, link):
        resp = link.call("ping")
        self.assertEqual(resp.get("result"), "pong", resp)

    def warm_up(self):
        """Runs each kind of request once and goes through one reconnect, so that the baseline
        includes what the first use of each path allocates for good."""
        self.ping(self.link)
        self.assertIn("result", self.link.call("system.os_info"))
        self.assertIn("result", self.link.call("process.scan", SCAN_ALL))
        self.link.close()
        self.link = self.listener.accept()
        self.ping(self.link)
        self.assertIn("result", self.link.call("process.scan", SCAN_ALL))

    def reconnect(self):
        """Drops the current link, if any, and takes the agent's next connection."""
        if self.link is not None:
            self.link.close()
            self.link = None
        self.link = self.listener.accept()
        return self.link

    def assert_recovered(self):
        if not self.agent.alive():
            self.fail_with_log("the agent died (status %r)" % self.agent.proc.poll())
        self.reconnect()
        self.ping(self.link)
        self.assertIn("result", self.link.call("process.scan", SCAN_ALL))
        self.ping(self.link)
        deadline = time.monotonic() + SETTLE_SECONDS
        while True:
            now = self.agent.resources()
            over = self._over_baseline(now)
            if not over or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        if over:
            self.fail_with_log("resources not back to baseline: %s (baseline %s, now %s)"
                               % (", ".join(over), self.baseline, now))

    def _over_baseline(self, now):
        over = []
        if now["fds"] > self.baseline["fds"] + FD_SLACK:
            over.append("descriptors")
        if now["threads"] > self.baseline["threads"] + THREAD_SLACK:
            over.append("threads")
        # A sanitizer's allocator keeps freed memory in quarantine; its leak check at exit
        # stands in for this figure there.
        if not self.sanitized and now["rss_kib"] > self.baseline["rss_kib"] + RSS_SLACK_KIB:
            over.append("resident size")
        return over

    def assert_terminates(self):
        """SIGTERM ends the agent at once with status 0 (a sanitizer build also runs its leak
        check first, which may take a little longer and fails the status on a leak)."""
        limit = 5.0 if self.sanitized else 1.0
        rc, elapsed = self.agent.terminate(timeout=max(limit, 10.0))
        if rc is None:
            self.fail_with_log("the agent still runs %.1f s after SIGTERM" % elapsed)
        if rc != 0:
            self.fail_with_log("the agent exited with status %r after SIGTERM" % rc)
        self.assertLess(elapsed, limit, "exit took %.2f s" % elapsed)
