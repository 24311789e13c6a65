"""N idle strangers from 127.0.0.2, held open against a serve with its default limits; then an
agent from 127.0.0.3, five times: the worst seconds from its dial to the serve's line that holds
it, and the serve's refusal lines.

    HOSTCTL_BIN=build/bin/hostctl python3 bench/strangers_elsewhere.py [N=5000]
"""
import os
import resource
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "tools", "hostctl"))
from harness import FakeAgent, Serve  # noqa: E402


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    d = tempfile.mkdtemp(prefix="strangers_")
    serve = Serve(os.path.join(d, "ctl.sock"), limits=["--stale-after", "1h"])
    strangers = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.connect(("127.0.0.1", serve.port))
            strangers.append(s)
        time.sleep(0.5)
        worst = 0.0
        for k in range(5):
            started = time.monotonic()
            agent = FakeAgent(serve.port, "elsewhere-%d" % k, source="127.0.0.3",
                              answers={"system.identity": {"machine_id": "%032x" % (k + 1)}})
            serve.wait_log("agent elsewhere-%d connected" % k)
            worst = max(worst, time.monotonic() - started)
            agent.close()
            time.sleep(0.5)
        print("strangers=%d worst_held_s=%.3f refusal_lines=%d"
              % (count, worst, len(serve.logged("refused"))))
    finally:
        for s in strangers:
            s.close()
        serve.stop()


if __name__ == "__main__":
    main()
