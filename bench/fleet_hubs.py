"""Several hubs as one fleet through one nats-server: how fast the console's fleet commands are,
what the hubs and the console spend, and how the fleet comes back from a lost hub and a NATS
outage.

    python3 bench/fleet_hubs.py --hostctl build/bin/hostctl --agent build/bin/hostagent \
        --sim build-bench/bin/agent_sim [--per-hub 3000] [--real 100] [--runs 3] [--outage 30]

One nats-server (Debian's, on a free port), 3 hubs (`serve --nats`), 3 agent_sim processes of
--per-hub simulated agents each (machine ids apart), every one given all three hub addresses, so
that agent i dials hub i mod 3 first and moves to the next hub on each redial, as an agent
dialling a name that resolves to every hub would; and --real real agents spread over the hubs
(each dials one hub's address). Real agents of one machine report one machine id, so the fleet
shows only one hub's claims of it (a conflict across hubs): the fleet is whole when every
simulated agent is up and that id is there.

- `agents` through NATS: wall time, median of --runs;
- `--all --json ping`: the first line and the last, median of --runs;
- `--all --json scan --pid X` (X: this script): wall time, and the peak memory (VmHWM) of each
  hub and of the console;
- one hub killed: a fan-out during the loss (its exit status, whether the missing hub is named,
  the answers it still returned), and the time from the kill until `agents` counts every
  simulated agent again, now at the two hubs left (the killed hub's real agents keep dialling
  its address, so the fleet is whole without them);
- nats-server stopped for --outage seconds: the hubs' own counts meanwhile (through their
  control sockets), then the time from its restart until the fleet is whole through NATS.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time

from hub_common import LogFollower, free_port, loadavg, status, wait_for

NATS_SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"


class Hub(LogFollower):
    def __init__(self, hostctl, directory, name, nats_url, listen="127.0.0.1:0"):
        self.control = os.path.join(directory, name + ".sock")
        proc = subprocess.Popen(
            [hostctl, "serve", "--listen", listen, "--control", self.control, "--stale-after",
             "1h", "--nats", nats_url, "--nats-announce", "1s"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)
        super().__init__(proc, "hub " + name)
        line = self.wait_log("serving agents on", wait=30)
        self.address = re.search(r"on (\S+);", line).group(1)
        self.wait_log("linked to NATS", wait=30)

    def held(self, hostctl):
        r = subprocess.run([hostctl, "--control", self.control, "agents", "--json"],
                           capture_output=True, text=True, timeout=60)
        return sum(1 for line in r.stdout.splitlines() if '"state":"up"' in line)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(30)


def fleet(hostctl, url, *args, timeout=120):
    """(returncode, stdout, stderr, seconds)."""
    t0 = time.monotonic()
    r = subprocess.run([hostctl, "--nats", url] + list(args), capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=timeout)
    return r.returncode, r.stdout, r.stderr, time.monotonic() - t0


def streamed(hostctl, url, *args, timeout=120):
    """Runs a JSON-lines command: (first line s, last line s, lines, returncode, peak RSS KiB)."""
    t0 = time.monotonic()
    p = subprocess.Popen([hostctl, "--nats", url] + list(args), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, stdin=subprocess.DEVNULL)
    first = last = None
    lines = 0
    for _ in p.stdout:
        now = time.monotonic() - t0
        first = now if first is None else first
        last = now
        lines += 1
    _, wstatus, usage = os.wait4(p.pid, 0)
    return first, last, lines, os.waitstatus_to_exitcode(wstatus), usage.ru_maxrss


def fleet_whole(hostctl, url, per_hub, real):
    """Whether `agents` through NATS answers from every hub with every simulated agent up, and
    the real agents' one id (shown once per hub's claims) when there are real agents."""
    r = subprocess.run([hostctl, "--nats", url, "agents", "--json", "--timeout", "5s"],
                       capture_output=True, text=True, timeout=60)
    up = [json.loads(line) for line in r.stdout.splitlines() if '"state":"up"' in line]
    sims = sum(1 for x in up if x["name"].startswith("sim"))
    reals = sum(1 for x in up if not x["name"].startswith("sim"))
    return r.returncode == 0 and sims == 3 * per_hub and (reals > 0) == (real > 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hostctl", default="build/bin/hostctl")
    ap.add_argument("--agent", default="build/bin/hostagent")
    ap.add_argument("--sim", default="build-bench/bin/agent_sim")
    ap.add_argument("--per-hub", type=int, default=3000)
    ap.add_argument("--real", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--outage", type=float, default=30)
    a = ap.parse_args()

    directory = tempfile.mkdtemp(prefix="fleet_hubs_")
    procs = []
    hubs = []
    nats = None
    try:
        port = free_port()
        config = os.path.join(directory, "nats.conf")
        with open(config, "w") as f:
            f.write("listen: 127.0.0.1:%d\n" % port)
        url = "nats://127.0.0.1:%d" % port

        def start_nats():
            return subprocess.Popen([NATS_SERVER, "-c", config], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        nats = start_nats()
        time.sleep(0.5)
        hubs = [Hub(a.hostctl, directory, "hub%d" % i, url) for i in range(3)]
        sims = []
        every_hub = ",".join(h.address for h in hubs)
        for i in range(3):
            sims.append(subprocess.Popen(
                [a.sim, "--server", every_hub, "--agents", str(a.per_hub), "--index-base",
                 str(i * a.per_hub), "--ramp", "3000/s", "--name-prefix", "sim%d-" % i],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        procs += sims
        for i in range(a.real):
            procs.append(subprocess.Popen([a.agent, "-server", hubs[i % 3].address],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        def whole():
            return fleet_whole(a.hostctl, url, a.per_hub, a.real)

        t0 = time.monotonic()
        wait_for(whole, "the whole fleet", 600)
        print("fleet whole: %d simulated and %d real agents on 3 hubs after %.1fs (load %s)"
              % (3 * a.per_hub, a.real, time.monotonic() - t0, loadavg()))

        times = [fleet(a.hostctl, url, "agents", "--json")[3] for _ in range(a.runs)]
        print("agents through NATS: %.3fs median of %d (goal <= 1s)"
              % (statistics.median(times), a.runs))

        pings = [streamed(a.hostctl, url, "--all", "--json", "ping") for _ in range(a.runs)]
        print("--all ping: first line %.3fs, last %.3fs, %d lines, exit %d (goals: 0.2s, 3s)"
              % (statistics.median(p[0] for p in pings), statistics.median(p[1] for p in pings),
                 pings[-1][2], pings[-1][3]))

        first, last, lines, code, rss = streamed(a.hostctl, url, "--all", "--json", "scan",
                                                 "--pid", str(os.getpid()))
        print("--all scan --pid %d: %.3fs, %d lines, exit %d; console peak RSS %d KiB; hubs' "
              "peak RSS %s KiB" % (os.getpid(), last or 0, lines, code, rss,
                                   [status(h.proc.pid, "VmHWM") for h in hubs]))

        # One hub lost: its simulated agents move to the other two. The fan-out runs beside the
        # wait, so it falls within the loss.
        lost = hubs.pop(2)
        t0 = time.monotonic()
        lost.stop(signal.SIGKILL)
        during = {}

        def fan_out():
            during["result"] = fleet(a.hostctl, url, "--all", "--json", "--timeout", "3s", "ping")

        fan = threading.Thread(target=fan_out)
        fan.start()
        wait_for(whole, "the fleet whole again", 300)
        back = time.monotonic() - t0
        fan.join(120)
        code, out, err, seconds = during["result"]
        pongs = sum(1 for line in out.splitlines() if '"pong"' in line)
        print("fan-out with a hub killed: exit %d in %.1fs, missing hub named: %s, %d pongs"
              % (code, seconds, "did not answer" in err, pongs))
        held = [h.held(a.hostctl) for h in hubs]
        print("hub killed: fleet whole again at the other two hubs %.1fs after the kill "
              "(goal <= 15s); they hold %s agents" % (back, held))

        # NATS away for --outage seconds.
        nats.terminate()
        nats.wait(30)
        time.sleep(a.outage)
        held = [h.held(a.hostctl) for h in hubs]
        print("nats-server stopped %.0fs: the hubs hold %s agents (control sockets)"
              % (a.outage, held))
        t0 = time.monotonic()
        nats = start_nats()
        wait_for(whole, "the fleet back on NATS", 300)
        print("nats-server restarted: fleet whole through NATS after %.1fs"
              % (time.monotonic() - t0))
    finally:
        for p in procs:
            p.kill()
            p.wait()
        for h in hubs:
            h.stop()
        if nats is not None and nats.poll() is None:
            nats.terminate()
            nats.wait(30)
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
