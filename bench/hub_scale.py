"""One `hostctl serve` holding thousands of agents, simulated by bench/agent_sim in one process
(and optionally a few real agents beside them): its memory, threads and descriptors, and how
long the control commands take across every agent.

    python3 bench/hub_scale.py --hostctl build/bin/hostctl --sim build-bench/bin/agent_sim \
        [--agents 10000] [--compare 100] [--tls] [--real N --hostagent build/bin/hostagent]

Runs the whole scenario once per scale (--compare first, then --agents), each with a serve of
its own, and prints one Markdown table with a column per scale. Per scale:

- the serve alone: VmRSS, threads, descriptors;
- the agents started (agent_sim ramping at --ramp dials per second) until `agents --json`
  lists them all (or --hold-timeout passes: then what it held is reported and measured);
- held and idle for --idle seconds: VmRSS, VmHWM, threads, descriptors, and the serve's CPU
  time over that window (heartbeats, one per agent every 5 s);
- `agents --json`: wall time, median of --runs;
- `--all ping --json`: time to the first and to the last line of output, read line by line
  as it arrives, medians of --runs, and how many lines answered "pong";
- `--all scan --pid 1 --json`: wall time (median of --scan-runs) and the serve's peak VmRSS
  while it ran (VmHWM, reset through /proc/PID/clear_refs before each scan);
- the simulator's own memory per agent (its exit line).

The serve's output is parsed tolerantly: a line counts when it parses as a JSON object. The
serve is started as `hostctl serve --listen 127.0.0.1:PORT --control SOCK` (with --tls,
`--tls-cert`/`--tls-key` too); the commands are `hostctl --control SOCK ...`.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from hub_common import free_port, json_objects, make_certificates as certificates
from hub_common import status as status_field

CLK_TCK = os.sysconf("SC_CLK_TCK")


def fd_count(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None


def cpu_seconds(pid):
    """User and system CPU time of the process so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except (OSError, ValueError, IndexError):
        return None


def reset_hwm(pid):
    """Resets VmHWM to the current VmRSS; False where the kernel does not allow it."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def make_certificates(directory):
    """ca.pem, and server.pem/server.key for 127.0.0.1 and localhost signed by it."""
    path = certificates(directory,
                        {"server": ("ca", "subjectAltName=IP:127.0.0.1,DNS:localhost\n")})
    return {k: path(k) for k in ("ca.pem", "server.pem", "server.key")}


class LineDrain:
    """Reads a child's stream to its end in a thread, keeping a count and the last lines."""

    def __init__(self, stream, keep=40):
        self.count = 0
        self.tail = []
        self.keep = keep
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for line in stream:
            self.count += 1
            self.tail.append(line.rstrip("\n"))
            if len(self.tail) > self.keep:
                del self.tail[0]


class Run:
    """One scale: a serve, the simulator, maybe real agents, and the measures."""

    def __init__(self, args, n, tmp, certs):
        self.args = args
        self.n = n
        self.total = n + args.real
        self.tmp = tmp
        self.certs = certs
        self.control = os.path.join(tmp, "ctl-%d.sock" % n)
        self.port = free_port()
        self.rows = {}  # measure name -> text
        self.serve = None
        self.sim = None
        self.sim_drain = None
        self.real = []
        self.held_error = ""
        self.most_held = 0

    def put(self, name, value):
        self.rows[name] = value

    def hostctl(self, *a, timeout=600):
        return subprocess.run([self.args.hostctl, "--control", self.control,
                               "--timeout", self.args.command_timeout, *a],
                              capture_output=True, text=True, timeout=timeout)

    def held(self):
        """How many agents `agents --json` lists; None when it fails (the reason is kept)."""
        try:
            r = self.hostctl("agents", "--json", timeout=120)
        except subprocess.TimeoutExpired:
            self.held_error = "`agents` took over 120 s"
            return None
        listed = json_objects(r.stdout)
        # Exit status 1 with a listing: some listed agent is stale or lost; still a listing.
        if r.returncode != 0 and not (r.returncode == 1 and listed):
            first = (r.stderr.strip().splitlines() or [""])[0]
            self.held_error = "`agents` failed (exit %d: %s)" % (r.returncode, first)
            return None
        return len(listed)

    def start_serve(self):
        cmd = [self.args.hostctl, "serve", "--listen", "127.0.0.1:%d" % self.port,
               "--control", self.control]
        if self.certs:
            cmd += ["--tls-cert", self.certs["server.pem"], "--tls-key", self.certs["server.key"]]
        if self.args.serve_args:
            cmd += self.args.serve_args.split()
        self.serve = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, text=True)
        self.serve_log = LineDrain(self.serve.stderr)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.serve.poll() is not None:
                raise RuntimeError("serve exited %d:\n%s" % (self.serve.returncode,
                                                              "\n".join(self.serve_log.tail)))
            if os.path.exists(self.control) and self.held() is not None:
                return
            time.sleep(0.1)
        raise RuntimeError("serve never answered on " + self.control)

    def start_agents(self):
        cmd = [self.args.sim, "--server", "127.0.0.1:%d" % self.port, "--agents", str(self.n),
               "--ramp", "%d/s" % self.args.ramp]
        if self.certs:
            cmd += ["--tls", "--tls-ca", self.certs["ca.pem"]]
        if self.args.sim_args:
            cmd += self.args.sim_args.split()
        self.sim = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True)
        self.sim_drain = LineDrain(self.sim.stderr, keep=200)
        env = dict(os.environ)
        server = "127.0.0.1:%d" % self.port
        if self.certs:
            server = "tls://" + server
            env["HOSTAGENT_TLS_CA"] = self.certs["ca.pem"]
        for _ in range(self.args.real):
            self.real.append(subprocess.Popen([self.args.hostagent, "-server", server],
                                              stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL, env=env))

    def serve_alive(self):
        return self.serve is not None and self.serve.poll() is None

    def snapshot(self, label):
        pid = self.serve.pid
        self.put(label + ": VmRSS / VmHWM",
                 "%s / %s MiB" % (mib(status_field(pid, "VmRSS")),
                                  mib(status_field(pid, "VmHWM"))))
        self.put(label + ": threads / descriptors",
                 "%s / %s" % (status_field(pid, "Threads"), fd_count(pid)))

    def wait_held(self):
        started = time.monotonic()
        deadline = started + self.args.hold_timeout
        got = None
        while time.monotonic() < deadline and self.serve_alive():
            got = self.held()
            if got is not None:
                self.most_held = max(self.most_held, got)
                if got >= self.total:
                    return time.monotonic() - started, got
            time.sleep(0.5)
        return None, got

    def time_agents(self):
        times, counts = [], []
        for _ in range(self.args.runs):
            t0 = time.monotonic()
            r = self.hostctl("agents", "--json")
            times.append(time.monotonic() - t0)
            listed = json_objects(r.stdout)
            ok = r.returncode == 0 or (r.returncode == 1 and listed)
            counts.append(len(listed) if ok else None)
        lines = [c for c in counts if c is not None]
        failed = len(counts) - len(lines)
        self.put("`agents --json`: wall time, median of %d (lines)" % self.args.runs,
                 "%s (%s%s)" % (ms(statistics.median(times)), spread(lines) if lines else "-",
                                ", %d failed" % failed if failed else ""))

    def time_ping(self):
        firsts, lasts, pongs, statuses = [], [], [], []
        for _ in range(self.args.runs):
            t0 = time.monotonic()
            p = subprocess.Popen([self.args.hostctl, "--control", self.control, "--timeout",
                                  self.args.command_timeout, "--all", "ping", "--json"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
            first = last = None
            good = 0
            for line in p.stdout:
                now = time.monotonic() - t0
                if first is None:
                    first = now
                last = now
                for obj in json_objects(line.decode("utf-8", "replace")):
                    if obj.get("result") == "pong":
                        good += 1
            statuses.append(p.wait())
            if first is not None:
                firsts.append(first)
                lasts.append(last)
            pongs.append(good)
        if firsts:
            self.put("`--all ping --json`: first line / last line, medians of %d"
                     % self.args.runs,
                     "%s / %s" % (ms(statistics.median(firsts)), ms(statistics.median(lasts))))
        self.put("`--all ping --json`: pongs per run (exit status)",
                 "%s (%s)" % (spread(pongs), spread(statuses)))

    def time_scan(self):
        pid = self.serve.pid
        times, peaks, answers, statuses = [], [], [], []
        for _ in range(self.args.scan_runs):
            reset = reset_hwm(pid)
            sampled = [status_field(pid, "VmRSS") or 0]
            done = threading.Event()

            def sample():
                while not done.wait(0.02):
                    sampled.append(status_field(pid, "VmRSS") or 0)
            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            t0 = time.monotonic()
            r = self.hostctl("--all", "scan", "--pid", "1", "--json")
            times.append(time.monotonic() - t0)
            done.set()
            sampler.join()
            hwm = status_field(pid, "VmHWM") if reset else None
            peaks.append(max([hwm or 0] + sampled))
            statuses.append(r.returncode)
            answers.append(sum(1 for o in json_objects(r.stdout) if "result" in o))
        self.put("`--all scan --pid 1 --json`: wall time, median of %d" % self.args.scan_runs,
                 ms(statistics.median(times)))
        self.put("`--all scan --pid 1 --json`: serve's peak VmRSS (answers, exit status)",
                 "%s MiB (%s, %s)" % (mib(max(peaks)), spread(answers), spread(statuses)))

    def load(self):
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])

    def measure(self):
        self.put("load average (1, 5, 15 min) at the start", self.load())
        self.start_serve()
        self.snapshot("serve alone")
        t0 = time.monotonic()
        self.start_agents()
        took, got = self.wait_held()
        if took is not None:
            self.put("agents started until `agents` lists them all",
                     "%.1f s (ramp %d/s)" % (time.monotonic() - t0, self.args.ramp))
        else:
            listed = ("%d listed" % got if got is not None else
                      "%s; it listed %d at most" % (self.held_error, self.most_held))
            self.put("agents started until `agents` lists them all",
                     "NOT REACHED after %d s: %s%s"
                     % (self.args.hold_timeout, listed,
                        "" if self.serve_alive() else
                        "; serve exited %s" % self.serve.returncode))
        if not self.serve_alive():
            return
        pid = self.serve.pid
        cpu0, w0 = cpu_seconds(pid), time.monotonic()
        time.sleep(self.args.idle)
        cpu1, w1 = cpu_seconds(pid), time.monotonic()
        self.snapshot("held, idle %g s" % self.args.idle)
        if cpu0 is not None and cpu1 is not None:
            self.put("serve's CPU while idle (heartbeats)",
                     "%.1f %% of one CPU" % (100 * (cpu1 - cpu0) / (w1 - w0)))
        self.time_agents()
        if self.serve_alive():
            self.time_ping()
        if self.serve_alive():
            self.time_scan()
        if self.serve_alive():
            self.snapshot("after the commands")
        self.put("load average (1, 5, 15 min) after the commands", self.load())

    def stop(self):
        if self.sim is not None:
            if self.sim.poll() is None:
                self.sim.send_signal(signal.SIGTERM)
            try:
                self.sim.wait(30)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait()
            self.sim_drain.thread.join(10)
            stats = {}
            for line in self.sim_drain.tail:
                if line.startswith("agent_sim: exit "):
                    stats = dict(kv.split("=", 1) for kv in line.split()[2:] if "=" in kv)
            if stats:
                self.put("agent_sim: VmRSS / per agent / links lost / dials failed",
                         "%s MiB / %s B / %s / %s"
                         % (mib(int(stats.get("rss_kib", 0))),
                            stats.get("rss_per_agent_bytes"), stats.get("disconnects"),
                            stats.get("dial_failures")))
        for p in self.real:
            p.terminate()
        for p in self.real:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.serve is not None:
            if self.serve.poll() is None:
                self.serve.send_signal(signal.SIGTERM)
            try:
                rc = self.serve.wait(60)
            except subprocess.TimeoutExpired:
                self.serve.kill()
                rc = "killed after 60 s"
            self.serve_log.thread.join(10)
            self.put("serve: exit status on SIGTERM (log lines)",
                     "%s (%d)" % (rc, self.serve_log.count))
            if rc not in (0, "0"):
                sys.stderr.write("serve's last log lines:\n" + "\n".join(self.serve_log.tail)
                                 + "\n")


def mib(kib):
    return "?" if kib is None else "%.1f" % (kib / 1024)


def ms(seconds):
    return "%.0f ms" % (seconds * 1000)


def spread(values):
    lo, hi = min(values), max(values)
    return str(lo) if lo == hi else "%s-%s" % (lo, hi)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hostctl", default="build/bin/hostctl")
    ap.add_argument("--sim", default="build-bench/bin/agent_sim")
    ap.add_argument("--hostagent", default="build/bin/hostagent")
    ap.add_argument("--agents", type=int, default=10000, help="simulated agents (default 10000)")
    ap.add_argument("--compare", type=int, default=100,
                    help="a first, small scale for the comparison (0: none; default 100)")
    ap.add_argument("--real", type=int, default=0, help="real agents beside the simulated ones")
    ap.add_argument("--tls", action="store_true", help="every agent link over TLS")
    ap.add_argument("--ramp", type=int, default=1000, help="the simulator's dials per second")
    ap.add_argument("--hold-timeout", type=int, default=180,
                    help="seconds to wait for the serve to list every agent")
    ap.add_argument("--idle", type=float, default=10, help="seconds held idle before measuring")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--scan-runs", type=int, default=3)
    ap.add_argument("--command-timeout", default="120s", help="hostctl --timeout for commands")
    ap.add_argument("--sim-args", default="", help="more agent_sim options, space separated")
    ap.add_argument("--serve-args", default="",
                    help="more `hostctl serve` options, space separated (e.g. --max-unproven 100000)")
    args = ap.parse_args()
    for path in (args.hostctl, args.sim) + ((args.hostagent,) if args.real else ()):
        if not os.access(path, os.X_OK):
            ap.error("not an executable: " + path)

    tmp = tempfile.mkdtemp(prefix="hub_scale_")
    certs = make_certificates(tmp) if args.tls else None
    scales = [s for s in (args.compare, args.agents) if s > 0]
    runs = []
    try:
        for n in scales:
            run = Run(args, n, tmp, certs)
            runs.append(run)
            sys.stderr.write("hub_scale: %d agents%s%s ...\n"
                             % (n, " + %d real" % args.real if args.real else "",
                                " over TLS" if args.tls else ""))
            try:
                run.measure()
            except Exception as e:  # reported in the table; the next scale still runs
                run.put("ERROR", str(e).splitlines()[0] if str(e) else repr(e))
            finally:
                run.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    names = []
    for run in runs:
        for name in run.rows:
            if name not in names:
                names.append(name)
    link = "TLS" if args.tls else "plain"
    head = ["%d agents%s, %s" % (r.n, " + %d real" % args.real if args.real else "", link)
            for r in runs]
    print("| Measure | " + " | ".join(head) + " |")
    print("|---|" + "---:|" * len(runs))
    for name in names:
        print("| %s | %s |" % (name, " | ".join(r.rows.get(name, "") for r in runs)))
    return 0 if all("ERROR" not in r.rows for r in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
