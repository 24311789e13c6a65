"""A hub with a web page to look at: `hostctl serve --http` on free loopback ports, real agents,
many simulated agents in one thread, and a headless chromium driven through chromedriver. Shared
by the browser tests and scripts/screenshots.py."""

import hashlib
import importlib.util
import json
import os
import selectors
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

from harness import AGENT, WAIT, Serve, agents, frame, free_port, wait_for

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# The hostname that an agent under an attacker's control reports.
HOSTILE_NAME = "<img src=x onerror=alert(1)>"


def browser_missing():
    """Why no browser test can run here, or None."""
    for path, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not os.access(path, os.X_OK):
            return "%s is missing (apt install %s)" % (path, package)
    if importlib.util.find_spec("selenium") is None:
        return "selenium is missing (apt install python3-selenium)"
    return None


def simulated_process(pid, name, cmdline=""):
    return {"pid": pid, "name": name, "cmdline": cmdline or name, "cpu_percent": 0.5,
            "memory_percent": 1.25, "status": "sleep", "create_time": 1797400000000,
            "connections": None}


def simulated_socket(port, pid, name, state="LISTEN", ip="0.0.0.0", proto="tcp"):
    return {"netns": 4026531840, "proto": proto, "type": "stream",
            "local": {"ip": ip, "port": port},
            "remote": {"ip": "::" if ":" in ip else "0.0.0.0", "port": 0}, "path": "",
            "state": state, "inode": 5000 + port, "holders": [{"pid": pid, "name": name, "fd": 3}]}


def socket_passes(s, params):
    """Whether a simulated agent lists socket `s` for "socket.list" params, as an agent does."""
    ports = params.get("ports") or []
    if ports and s["local"]["port"] not in ports and s["remote"]["port"] not in ports:
        return False
    if params.get("states") and s["state"] not in params["states"]:
        return False
    if params.get("protos") and s["proto"] not in params["protos"]:
        return False
    if params.get("pids") and not {h["pid"] for h in s["holders"]} & set(params["pids"]):
        return False
    if params.get("listening") and s["state"] != "LISTEN" and not (
            s["proto"].startswith("udp") and s["remote"]["port"] == 0):
        return False
    return True


class SimAgent:
    """One simulated agent: its host name, and how it answers. `mute` leaves "socket.list"
    unanswered; `old` answers it with method-not-found as an agent without it does; `silent`
    sends no heartbeat."""

    def __init__(self, name, mute=False, old=False, silent=False, processes=None, sockets=None):
        self.name = name
        self.mute = mute
        self.old = old
        self.silent = silent  # sends no heartbeat: the hub soon shows it stale
        self.processes = processes if processes is not None else [
            simulated_process(1, "init"), simulated_process(700, "nginx", "nginx -g daemon")]
        self.sockets = sockets if sockets is not None else [simulated_socket(443, 700, "nginx")]
        self.machine_id = hashlib.md5(name.encode()).hexdigest()


class _SimConn:
    def __init__(self, sock, sim):
        self.sock = sock
        self.sim = sim
        self.buf = b""
        self.answered = set()

    @property
    def held(self):
        return {"system.os_info", "system.identity"} <= self.answered


class SimFleet:
    """Many simulated agents dialling one hub, all served by one thread: each answers the hub's
    questions as SimAgent says and sends a heartbeat every `beat` seconds until `stop`."""

    BATCH = 32  # the hub takes a bounded number of unproven connections from one address

    def __init__(self, port, sims, beat=1.0):
        self.port = port
        self.beat = beat
        self.sel = selectors.DefaultSelector()
        self.lock = threading.Lock()
        self.conns = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        for i in range(0, len(sims), self.BATCH):
            batch = [self._dial(sim) for sim in sims[i:i + self.BATCH]]
            wait_for(lambda: all(c.held for c in batch), "simulated agents to be held")

    def _dial(self, sim):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        c = _SimConn(s, sim)
        with self.lock:
            self.conns.append(c)
            self.sel.register(s, selectors.EVENT_READ, c)
        return c

    def hang_up(self, name):
        """Closes the simulated agent's link: the hub lists it as lost."""
        for c in [c for c in self.conns if c.sim.name == name]:
            self._drop(c)

    def _answer(self, c, msg):
        method = msg.get("method")
        if "id" not in msg or method is None:
            return
        sim = c.sim
        result = None
        error = None
        if method == "system.os_info":
            result = {"hostname": sim.name, "os": "linux", "arch": "amd64", "cpus": 2}
        elif method == "system.identity":
            result = {"machine_id": sim.machine_id, "boot_id": "", "agent_version": "0.1.0",
                      "kernel": "6.1.0-sim", "os_name": "Simulated", "boot_time": 1797400000}
        elif method == "ping":
            result = "pong"
        elif method == "process.scan":
            result = {"processes": sim.processes}
        elif method == "socket.list" and sim.mute:
            return
        elif method == "socket.list" and sim.old:
            error = {"code": -32601, "message": "method not found"}
        elif method == "socket.list":
            result = {"sockets": [x for x in sim.sockets
                                  if socket_passes(x, msg.get("params") or {})]}
        else:
            error = {"code": -32601, "message": "method not found"}
        reply = {"jsonrpc": "2.0", "id": msg["id"]}
        if error:
            reply["error"] = error
        else:
            reply["result"] = result
        c.sock.sendall(frame(reply))
        c.answered.add(method)

    def _read(self, c):
        try:
            chunk = c.sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self._drop(c)
            return
        c.buf += chunk
        while True:
            end = c.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            length = 0
            for line in c.buf[:end].split(b"\r\n"):
                key, _, value = line.partition(b":")
                if key.strip().lower() == b"content-length":
                    length = int(value)
            if len(c.buf) < end + 4 + length:
                return
            body = c.buf[end + 4:end + 4 + length]
            c.buf = c.buf[end + 4 + length:]
            self._answer(c, json.loads(body))

    def _drop(self, c):
        with self.lock:
            if c in self.conns:
                self.conns.remove(c)
                self.sel.unregister(c.sock)
        c.sock.close()

    def _run(self):
        next_beat = time.monotonic()
        while not self.stopped.is_set():
            with self.lock:
                empty = not self.conns
            events = [] if empty else self.sel.select(0.1)
            if empty:
                time.sleep(0.05)
            for key, _ in events:
                self._read(key.data)
            if time.monotonic() >= next_beat:
                next_beat = time.monotonic() + self.beat
                with self.lock:
                    held = [c for c in self.conns if c.held and not c.sim.silent]
                for c in held:
                    try:
                        c.sock.sendall(frame({"jsonrpc": "2.0", "method": "system.heartbeat",
                                              "params": {"timestamp": int(time.time()),
                                                         "client_id": c.sim.name, "load": 0}}))
                    except OSError:
                        self._drop(c)

    def stop(self):
        self.stopped.set()
        self.thread.join(WAIT)
        for c in list(self.conns):
            self._drop(c)


class WebHub:
    """`hostctl serve` with its web page on a free loopback port (and a token when given), real
    agents started one at a time so that each one's address is known, and simulated ones."""

    def __init__(self, workdir, token=None, stale_after="8s", extra=(), http_port=None):
        self.dir = workdir
        self.control = os.path.join(workdir, "ctl.sock")
        self.http_port = http_port or free_port()
        self.url = "http://127.0.0.1:%d" % self.http_port
        self.token = token
        limits = ["--stale-after", stale_after, "--http", "127.0.0.1:%d" % self.http_port]
        if token:
            path = os.path.join(workdir, "token")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, (token + "\n").encode())
            os.close(fd)
            limits += ["--http-token", path]
        self.serve = Serve(self.control, limits=limits + list(extra))
        self.real = []  # (process, address)
        self.sims = None
        wait_for(self._page_answers, "the web page on " + self.url)

    def _page_answers(self):
        try:
            with urllib.request.urlopen(self.url + "/", timeout=2) as r:
                return r.status == 200
        except (urllib.error.URLError, OSError):
            return False

    def start_real_agent(self):
        before = {a["address"] for a in agents(self.control)}
        proc = subprocess.Popen([AGENT, "-server", "127.0.0.1:%d" % self.serve.port],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        new = wait_for(lambda: [a for a in agents(self.control) if a["address"] not in before],
                       "the real agent to be held")
        self.real.append((proc, new[0]["address"]))
        return proc, new[0]

    def start_sims(self, sims):
        self.sims = SimFleet(self.serve.port, sims)
        return self.sims

    def api(self, path, token=None):
        """(status, headers, body) of a GET, with `token` as the bearer when given."""
        req = urllib.request.Request(self.url + path)
        if token is not None:
            req.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(req, timeout=WAIT) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def stop(self):
        for proc, _ in self.real:
            if proc.poll() is None:
                proc.send_signal(signal.SIGCONT)
                proc.kill()
            proc.wait(WAIT)
        if self.sims:
            self.sims.stop()
        self.serve.stop()


def start_browser(workdir, width=1280, height=900):
    """A headless chromium whose pages record every Content-Security-Policy violation in
    window.__csp and every alert() in window.__alerts, from before any script of theirs runs."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-extensions", "--window-size=%d,%d" % (width, height),
                "--user-data-dir=" + os.path.join(workdir, "chromium")):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, log_path=os.devnull), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
        window.__csp = [];
        window.__alerts = [];
        document.addEventListener("securitypolicyviolation",
            (e) => window.__csp.push(e.violatedDirective + " " + e.blockedURI));
        window.alert = (m) => window.__alerts.push(String(m));
    """})
    return driver


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)


__all__ = ["HOSTILE_NAME", "SimFleet", "SimAgent", "WebHub", "browser_missing",
           "remove_tree", "simulated_process", "simulated_socket", "start_browser", "wait_for"]
