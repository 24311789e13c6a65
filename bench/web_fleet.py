"""The fleet page of one `hostctl serve --http` holding thousands of simulated agents
(bench/agent_sim): how soon the page shows the fleet, how soon a fleet-wide who-listens search
streams its first rows and its last, and what the hub spends while browsers watch the live view.

    python3 bench/web_fleet.py --hostctl build/bin/hostctl --sim build-bench/bin/agent_sim \
        [--agents 10000] [--browsers 10] [--watch 30] [--runs 5]

Per run, with a serve of its own (`--listen`, `--control`, `--http 127.0.0.1:PORT`):

- the agents started (agent_sim ramping) until /api/agents lists them all;
- /api/agents: wall time and size, median of --runs;
- the page in Debian's headless chromium (through chromedriver): the first contentful paint and
  the time from navigation until the fleet table holds a row of a simulated agent, median of
  --runs fresh browser sessions;
- /api/sockets?port=443&listening=1 over every agent: the time to the first line that carries
  sockets and to the closing "done" line, read as the chunks arrive, median of --runs, with
  the number of rows (socket and holder pairs) and of agents answered;
- --browsers headless chromium sessions left open on the live fleet view for --watch seconds:
  the hub's CPU time and VmRSS over that window, against the same window with no browser.
"""

import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from hub_common import free_port, status as status_field

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def get(port, path, timeout=60):
    """(status, body bytes, seconds) of one GET."""
    t0 = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body, time.monotonic() - t0


def search(port, path, timeout=60):
    """Streams an ndjson search: (first rows s, done s, rows, agents answered)."""
    t0 = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    c.request("GET", path)
    r = c.getresponse()
    if r.status != 200:
        raise RuntimeError("%s: status %d %s" % (path, r.status, r.read()[:200]))
    first = None
    rows = answered = 0
    done = None
    while True:
        line = r.readline()
        if not line:
            break
        obj = json.loads(line)
        if obj.get("done"):
            done = time.monotonic() - t0
            break
        if "sockets" in obj:
            answered += 1
            n = sum(max(1, len(s.get("holders") or [])) for s in obj["sockets"])
            rows += n
            if n and first is None:
                first = time.monotonic() - t0
    c.close()
    return first, done, rows, answered


def chromium(extra=()):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1280,900", *extra):
        opts.add_argument(a)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)


# The time from navigation until the fleet table shows a simulated agent's row, in ms, measured
# inside the page so that the driver's own latency is left out.
WAIT_FOR_ROW = """
const done = arguments[arguments.length - 1];
function look() {
  for (const cell of document.querySelectorAll('table td, [role=row], [role=cell]')) {
    if (cell.textContent.startsWith('bench-')) { done(performance.now()); return; }
  }
  setTimeout(look, 5);
}
look();
"""


def page_timings(port, runs):
    paints, rows = [], []
    for _ in range(runs):
        d = chromium()
        try:
            d.set_script_timeout(30)
            d.get("http://127.0.0.1:%d/#fleet" % port)
            rows.append(d.execute_async_script(WAIT_FOR_ROW))
            fcp = d.execute_script(
                "const e = performance.getEntriesByName('first-contentful-paint');"
                "return e.length ? e[0].startTime : null;")
            if fcp is not None:
                paints.append(fcp)
        finally:
            d.quit()
    return (statistics.median(paints) if paints else None), statistics.median(rows)


def watch_cost(hub, port, browsers, seconds):
    """(cpu s, VmRSS KiB at the end) of the hub over `seconds` with `browsers` on the live view."""
    drivers = []
    try:
        for _ in range(browsers):
            d = chromium()
            d.set_script_timeout(60)
            d.get("http://127.0.0.1:%d/#fleet" % port)
            d.execute_async_script(WAIT_FOR_ROW)
            drivers.append(d)
        c0 = cpu_seconds(hub.pid)
        time.sleep(seconds)
        return cpu_seconds(hub.pid) - c0, status_field(hub.pid, "VmRSS")
    finally:
        for d in drivers:
            d.quit()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hostctl", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--agents", type=int, default=10000)
    ap.add_argument("--browsers", type=int, default=10)
    ap.add_argument("--watch", type=float, default=30)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--ramp", default="2000/s")
    ap.add_argument("--hold-timeout", type=float, default=120)
    # The simulated agents all dial from 127.0.0.1: let them all be new at once.
    ap.add_argument("--serve-args", default="--max-unproven 100000")
    args = ap.parse_args()
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        sys.exit("web_fleet: needs chromium and chromium-driver (scripts/deps.sh installs them)")

    tmp = tempfile.mkdtemp(prefix="web_fleet.")
    agent_port, http_port = free_port(), free_port()
    control = os.path.join(tmp, "control.sock")
    hub = subprocess.Popen([args.hostctl, "--listen", "127.0.0.1:%d" % agent_port,
                            "--control", control, *args.serve_args.split(), "serve", "--http", "127.0.0.1:%d" % http_port],
                           stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "hub.log"), "w"))
    sim = None
    out = []
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                get(http_port, "/api/agents", timeout=2)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("the serve did not answer on its HTTP port")
                time.sleep(0.1)
        rss_alone = status_field(hub.pid, "VmRSS")
        sim = subprocess.Popen([args.sim, "--server", "127.0.0.1:%d" % agent_port, "--agents",
                                str(args.agents), "--ramp", args.ramp, "--name-prefix", "bench"],
                               stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(tmp, "sim.log"), "w"))
        t0 = time.monotonic()
        held = 0
        while time.monotonic() - t0 < args.hold_timeout:
            _, body, _ = get(http_port, "/api/agents")
            held = sum(1 for a in json.loads(body)["agents"] if a["state"] == "up")
            if held >= args.agents:
                break
            time.sleep(1)
        out.append(("agents held", "%d of %d in %.1f s" % (held, args.agents,
                                                            time.monotonic() - t0)))
        time.sleep(2)
        rss_idle = status_field(hub.pid, "VmRSS")
        out.append(("hub VmRSS alone / holding them", "%.1f / %.1f MiB" % (rss_alone / 1024,
                                                                          rss_idle / 1024)))

        times, size = [], 0
        for _ in range(args.runs):
            _, body, dt = get(http_port, "/api/agents")
            times.append(dt)
            size = len(body)
        out.append(("/api/agents", "%.0f ms, %.1f MB" % (statistics.median(times) * 1000,
                                                        size / 1e6)))

        fcp, row = page_timings(http_port, args.runs)
        out.append(("page: first contentful paint", "%.0f ms" % fcp if fcp else "n/a"))
        out.append(("page: first fleet row shown", "%.0f ms" % row))

        firsts, dones, rows, answered = [], [], 0, 0
        for _ in range(args.runs):
            f, d, rows, answered = search(http_port, "/api/sockets?port=443&listening=1")
            firsts.append(f)
            dones.append(d)
        out.append(("who-listens 443: first rows / all in",
                    "%.0f ms / %.0f ms (%d rows from %d agents)" %
                    (statistics.median(firsts) * 1000, statistics.median(dones) * 1000, rows,
                     answered)))

        cpu0, rss0 = watch_cost(hub, http_port, 0, args.watch)
        cpu1, rss1 = watch_cost(hub, http_port, args.browsers, args.watch)
        out.append(("hub over %.0f s, no browser: CPU, VmRSS" % args.watch,
                    "%.2f s, %.1f MiB" % (cpu0, rss0 / 1024)))
        out.append(("hub over %.0f s, %d browsers on the live view: CPU, VmRSS" %
                    (args.watch, args.browsers), "%.2f s, %.1f MiB" % (cpu1, rss1 / 1024)))
        out.append(("hub VmHWM", "%.1f MiB" % (status_field(hub.pid, "VmHWM") / 1024)))
    finally:
        if sim:
            sim.terminate()
            sim.wait(10)
        hub.terminate()
        hub.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)

    print("| %d simulated agents | |" % args.agents)
    print("|---|---|")
    for k, v in out:
        print("| %s | %s |" % (k, v))


if __name__ == "__main__":
    main()
