"""A soak run: many mixed requests (pings, OS facts, scans by PID, by name and of everything,
unknown methods, bad params, notifications, pipelined bursts) with a disconnect every so often.
Descriptors and threads must stay flat and, for a plain build, the resident size must stop
growing; a sanitizer build instead runs its leak check when SIGTERM ends it, and a leak fails
its exit status."""

import os
import random
import sys
import time

from agent_case import AgentCase
from harness import SCAN_ALL, scale

# Growth of the resident size allowed from the first half of the run to the second.
RSS_GROWTH_KIB = 4 * 1024

# HOSTAGENT_SOAK_MINUTES holds the run for at least that many minutes, past its request count.
SOAK_MINUTES = float(os.environ.get("HOSTAGENT_SOAK_MINUTES", "0") or 0)


def requests(rng, agent_pid):
    """An endless mix of (method, params, check) where check looks at the response."""
    mine = os.getpid()

    def result_is(value):
        return lambda r: r.get("result") == value

    def has_result(r):
        return "result" in r and "error" not in r

    def error_code(code):
        return lambda r: (r.get("error") or {}).get("code") == code

    def pids_are(want):
        return lambda r: [p["pid"] for p in (r.get("result") or {}).get("processes") or []] == want

    table = [
        (50, "ping", None, result_is("pong")),
        (12, "system.os_info", None, has_result),
        (10, "process.scan", {"rule": {"pids": [agent_pid]}}, pids_are([agent_pid])),
        (5, "process.scan", {"rule": {"pids": [mine, 1]}}, pids_are(sorted({1, mine}))),
        (5, "process.scan", {"rule": {"cmd_line_rules": [{"process_name": "hostagent"}]}},
         has_result),
        (5, "no.such.method", {"x": [1, 2]}, error_code(-32601)),
        (4, "process.scan", {"rule": {"pids": ["1"]}}, error_code(-32602)),
        (3, "process.scan", None, error_code(-32602)),
        (4, None, None, None),  # a notification: no response
        (scale(1, 2), "process.scan", SCAN_ALL, has_result),
    ]
    weights = [w for w, *_ in table]
    while True:
        yield rng.choices(table, weights)[0][1:]


class SoakTest(AgentCase):

    def test_mixed_requests_with_disconnects(self):
        # A sanitizer build is several times slower; its quick form is shorter.
        total = scale(1500 if self.sanitized else 5000, 50000)
        cycle = scale(300 if self.sanitized else 500, 2000)
        rng = random.Random(11)
        gen = requests(rng, self.agent.pid)
        samples = []
        done = 0
        until = time.monotonic() + SOAK_MINUTES * 60
        while done < total or time.monotonic() < until:
            # One connection's share of the run, partly in pipelined bursts.
            sent_here = 0
            while sent_here < cycle and (done < total or time.monotonic() < until):
                burst = 1 if rng.random() < 0.7 else rng.randrange(2, 20)
                pending = []
                for _ in range(burst):
                    method, params, check = next(gen)
                    if method is None:
                        self.link.send({"jsonrpc": "2.0", "method": "ping"})
                        continue
                    rid = self.link.next_id
                    self.link.next_id += 1
                    req = {"jsonrpc": "2.0", "id": rid, "method": method}
                    if params is not None:
                        req["params"] = params
                    self.link.send(req)
                    pending.append((rid, method, check))
                for rid, method, check in pending:
                    resp = self.link.wait_response(rid)
                    if not check(resp):
                        self.fail_with_log("unexpected answer to %s: %.300r" % (method, resp))
                sent_here += burst
                done += burst
            # A disconnect from this side, orderly or by reset, then the agent's redial.
            if rng.random() < 0.5:
                self.link.reset()
            else:
                self.link.close()
            self.link = None
            self.reconnect()
            self.ping(self.link)
            samples.append((done, self.agent.resources()))
            if not self.agent.alive():
                self.fail_with_log("the agent died")

        first = samples[0][1]
        for done, r in samples:
            if r["fds"] > first["fds"] + 2 or r["threads"] > first["threads"] + 1:
                self.fail_with_log("descriptors or threads grew: %s after %d requests (first %s)"
                                   % (r, done, first))
        half = len(samples) // 2
        early = max(r["rss_kib"] for _, r in samples[:max(half, 1)])
        late = max(r["rss_kib"] for _, r in samples[half:])
        sys.stderr.write("\n  %d requests in %d connections; resident size %d KiB early, "
                         "%d KiB late; first %s, last %s\n"
                         % (done, len(samples) + 1, early, late, first, samples[-1][1]))
        if not self.sanitized:
            self.assertLessEqual(late, early + RSS_GROWTH_KIB,
                                 "resident size grew: %s" % [r["rss_kib"] for _, r in samples])
        self.assert_recovered()
        self.assert_terminates()
