"""Checks agent_sim against a small hub written here: a loopback listener that asks each
simulated agent what a hub asks and compares the answers byte for byte.

    python3 bench/agent_sim_test.py --sim build-bench/bin/agent_sim

Runs the plain link with three agents (answers, ids, a large request sent in pieces, pipelined
scans past the simulator's output limit, heartbeats, a malformed message and a hub that hangs
up, each followed by a redial), the two other --machine-ids settings, --duration, agents spread
over three hub addresses and moving on when hubs are lost, and the TLS
link (a client certificate the hub requires; a hub certificate the simulator must refuse).
Every wait is bounded; nothing is timed. Prints "N passed, N failed" last; exit status 1 on a
failure.
"""

import argparse
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from tls_certs import TestCertificates  # noqa: E402

WAIT = 20  # seconds: the bound of every wait
HEX32 = re.compile(r"^[0-9a-f]{32}$")
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


class Link:
    """The hub's end of one simulated agent's connection."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(WAIT)
        self.buf = b""
        self.heartbeats = []

    def send_raw(self, data, piece=None):
        if piece is None:
            self.sock.sendall(data)
            return
        for k in range(0, len(data), piece):
            self.sock.sendall(data[k:k + piece])

    def send(self, msg, piece=None):
        body = compact(msg).encode()
        self.send_raw(b"Content-Length: %d\r\n\r\n" % len(body) + body, piece)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("the agent closed the connection")
        self.buf += chunk

    def read_body(self):
        """The next message's body, as bytes; checks the header is exactly the agent's."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        m = re.fullmatch(rb"Content-Length: (\d+)", head)
        assert m, "header %r" % head
        n = int(m.group(1))
        self.buf = rest
        while len(self.buf) < n:
            self._fill()
        body, self.buf = self.buf[:n], self.buf[n:]
        return body

    def read_answer(self):
        """The next message that is not a heartbeat (heartbeats are kept), within WAIT."""
        deadline = time.monotonic() + WAIT
        while True:
            if time.monotonic() > deadline:
                raise TimeoutError("only heartbeats for %d s" % WAIT)
            body = self.read_body()
            msg = json.loads(body)
            if msg.get("method") == "system.heartbeat":
                self.heartbeats.append(body)
                continue
            return body

    def call(self, method, id_, params=None, piece=None):
        msg = {"jsonrpc": "2.0", "id": id_, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg, piece)
        return self.read_answer()

    def expect_closed(self):
        """Reads until the agent ends the link."""
        try:
            while True:
                self.read_body()
        except (EOFError, ConnectionResetError):
            return
        except ssl.SSLError:
            return


class Hub:
    def __init__(self, context=None):
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(64)
        self.lsock.settimeout(WAIT)
        self.port = self.lsock.getsockname()[1]
        self.context = context

    def accept(self):
        conn, _ = self.lsock.accept()
        if self.context is not None:
            conn.settimeout(WAIT)
            conn = self.context.wrap_socket(conn, server_side=True)
        return Link(conn)

    def close(self):
        self.lsock.close()


class Sim:
    def __init__(self, binary, port, *extra):
        server = port if isinstance(port, str) else "127.0.0.1:%d" % port
        self.proc = subprocess.Popen([binary, "--server", server, *extra],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(WAIT)
        self.reader.join(WAIT)
        return rc

    def exit_stats(self):
        for line in self.lines:
            if line.startswith("agent_sim: exit "):
                return dict(kv.split("=", 1) for kv in line.split()[2:] if "=" in kv)
        raise AssertionError("no exit line in:\n" + "\n".join(self.lines))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def scan_recording(directory):
    """A scan answer of 60 processes (about 20 KB), written indented: the simulator must send it
    compact. Returns the path and the compact text."""
    procs = []
    for pid in range(1, 61):
        procs.append({"pid": pid, "name": "proc%d" % pid, "cmdline": "/usr/bin/proc%d --x" % pid,
                      "cpu_percent": 2.073028839051809, "memory_percent": 0.038924787,
                      "status": "sleep", "create_time": 1797408449000,
                      "connections": [{"fd": 3, "family": 2, "type": 1,
                                       "localaddr": {"ip": "192.0.2.10", "port": 8000 + pid},
                                       "remoteaddr": {"ip": "0.0.0.0", "port": 0},
                                       "status": "LISTEN"}] * 2})
    answer = {"processes": procs}
    path = os.path.join(directory, "scan.json")
    with open(path, "w") as f:
        json.dump(answer, f, indent=2)
        f.write("\n")
    return path, compact(answer)


def check_agent(link, scan_text, names, machine_ids):
    """The exchange a hub has with one simulated agent; returns its host name."""
    assert link.call("ping", 1) == b'{"id":1,"result":"pong","jsonrpc":"2.0"}'
    body = link.call("system.os_info", "os-2")
    m = re.fullmatch(rb'\{"id":"os-2","result":\{"hostname":"(sim-\d+)","os":"linux",'
                     rb'"arch":"amd64","cpus":2\},"jsonrpc":"2.0"\}', body)
    assert m, body
    name = m.group(1).decode()
    assert name in names, (name, names)

    big = 9223372036854775807
    body = link.call("system.identity", big)
    assert body.startswith(b'{"id":9223372036854775807,"result":{"machine_id":'), body
    result = json.loads(body)["result"]
    assert list(result) == ["machine_id", "boot_id", "agent_version", "kernel", "os_name",
                            "boot_time"], result
    assert result["agent_version"] == "0.1.0" and result["kernel"] == "6.1.0-sim"
    assert result["os_name"] == "Simulated Linux" and result["boot_time"] == 1700000000
    assert UUID4.match(result["boot_id"]), result
    machine_ids[name] = result["machine_id"]

    body = link.call("process.scan", 4, {"rule": {"pids": [1]}})
    assert body == ('{"id":4,"result":%s,"jsonrpc":"2.0"}' % scan_text).encode(), body[:200]
    body = link.call("process.scan", 5)
    assert body == b'{"id":5,"error":{"code":-32602,"message":"params is required"},' \
                   b'"jsonrpc":"2.0"}', body
    # socket.list answers the recorded sockets that the filter picks.
    for k, (params, ports) in enumerate([
            ({}, [22, 443, 443, 22, 5432, 68, 0]),
            ({"ports": [443], "listening": True}, [443]),
            ({"ports": [51234]}, [443]),
            ({"protos": ["unix"], "pids": [1033]}, [0]),
            ({"states": ["LISTEN"], "protos": ["tcp6"]}, [22]),
            ({"pids": [4242]}, [])]):
        body = link.call("socket.list", 20 + k, params)
        got = [s["local"]["port"] for s in json.loads(body)["result"]["sockets"]]
        assert got == ports, (params, got)
    body = link.call("socket.list", 30, {"ports": [0]})
    assert b'"error":{"code":-32602' in body, body
    body = link.call("system.reboot", "r")
    assert body == b'{"id":"r","error":{"code":-32601,"message":"method not found: ' \
                   b'system.reboot"},"jsonrpc":"2.0"}', body
    # A notification is run and never answered: the next answer is the next request's.
    link.send({"jsonrpc": "2.0", "method": "ping"})
    assert link.call("ping", -7) == b'{"id":-7,"result":"pong","jsonrpc":"2.0"}'
    # A request of about 2 MB, its header and body sent in small pieces.
    body = link.call("ping", 8, {"pad": list(range(300000))}, piece=1000)
    assert body == b'{"id":8,"result":"pong","jsonrpc":"2.0"}', body
    # 200 scans in one write: 4 MB of answers, more than the simulator sends before it stops
    # reading; all come back, in order.
    batch = b""
    for k in range(200):
        msg = compact({"jsonrpc": "2.0", "id": 1000 + k, "method": "process.scan",
                       "params": {"rule": {"pids": [1]}}}).encode()
        batch += b"Content-Length: %d\r\n\r\n" % len(msg) + msg
    link.send_raw(batch)
    for k in range(200):
        body = link.read_answer()
        assert body == ('{"id":%d,"result":%s,"jsonrpc":"2.0"}' % (1000 + k, scan_text)).encode()
    # Heartbeats in the agent's shape.
    deadline = time.monotonic() + WAIT
    while len(link.heartbeats) < 3 and time.monotonic() < deadline:
        body = link.read_body()
        assert b'"method":"system.heartbeat"' in body, body
        link.heartbeats.append(body)
    assert len(link.heartbeats) >= 3, link.heartbeats
    for hb in link.heartbeats:
        m = re.fullmatch(rb'\{"jsonrpc":"2.0","method":"system.heartbeat","params":'
                         rb'\{"timestamp":(\d+),"client_id":"cli-client-1","load":0\}\}', hb)
        assert m, hb
        assert abs(int(m.group(1)) - time.time()) < 3600, hb
    return name


def name_of(link):
    body = link.call("system.os_info", 1)
    return json.loads(body)["result"]["hostname"]


def test_plain(args, tmp):
    scan_path, scan_text = scan_recording(tmp)
    hub = Hub()
    sim = Sim(args.sim, hub.port, "--agents", "3", "--heartbeat", "200ms", "--ramp", "0",
              "--scan-answer", scan_path)
    try:
        links = [hub.accept() for _ in range(3)]
        names = {"sim-0", "sim-1", "sim-2"}
        machine_ids = {}
        seen = [check_agent(link, scan_text, names, machine_ids) for link in links]
        assert sorted(seen) == sorted(names), seen
        assert all(HEX32.match(v) for v in machine_ids.values()), machine_ids
        assert len(set(machine_ids.values())) == 3, machine_ids

        # A batch is malformed input: the agent hangs up and dials again.
        first = links[0]
        first.send_raw(b'Content-Length: 40\r\n\r\n[{"jsonrpc":"2.0","id":1,"method":"ping"}]')
        first.expect_closed()
        again = hub.accept()
        assert name_of(again) == seen[0]
        # The hub hangs up: the agent dials again, and is the same agent.
        before = dict(machine_ids)
        links[1].sock.close()
        again2 = hub.accept()
        assert name_of(again2) == seen[1]
        assert check_agent(again2, scan_text, names, machine_ids) == seen[1]
        assert machine_ids == before, (machine_ids, before)
    finally:
        rc = sim.stop()
        hub.close()
    assert rc == 0, rc
    st = sim.exit_stats()
    assert st["connects"] == "5" and st["disconnects"] == "2", st
    assert st["protocol_errors"] == "1" and st["up"] == "3", st
    assert int(st["identity"]) == 4 and int(st["unknown"]) == 4, st
    assert int(st["notifications_in"]) == 4, st


def test_machine_ids(args, tmp):
    for mode, check in (("same", lambda ids: len(set(ids)) == 1 and HEX32.match(ids[0])),
                        ("none", lambda ids: ids == ["", "", ""])):
        hub = Hub()
        sim = Sim(args.sim, hub.port, "--agents", "3", "--ramp", "0", "--machine-ids", mode,
                  "--name-prefix", "m", "--index-base", "100")
        try:
            ids, names = [], []
            for _ in range(3):
                link = hub.accept()
                ids.append(json.loads(link.call("system.identity", 1))["result"]["machine_id"])
                names.append(name_of(link))
            assert check(ids), (mode, ids)
            assert sorted(names) == ["m-100", "m-101", "m-102"], names
        finally:
            rc = sim.stop()
            hub.close()
        assert rc == 0, rc


def test_duration(args, tmp):
    hub = Hub()
    sim = Sim(args.sim, hub.port, "--agents", "2", "--duration", "1s", "--stats-every", "300ms")
    try:
        links = [hub.accept() for _ in range(2)]
        assert sim.proc.wait(WAIT) == 0
        for link in links:
            link.expect_closed()
    finally:
        sim.stop()
        hub.close()
    assert any(line.startswith("agent_sim: stats ") for line in sim.lines), sim.lines
    assert sim.exit_stats()["connects"] == "2"


def test_several_hubs(args, tmp):
    """Agent i first dials address i mod 3; each redial goes to the next address, a refused one
    included, so the agents of lost hubs end at the hubs that are left."""
    hubs = [Hub() for _ in range(3)]
    sim = Sim(args.sim, ",".join("127.0.0.1:%d" % h.port for h in hubs), "--agents", "6",
              "--ramp", "0")
    try:
        links = []
        for k, hub in enumerate(hubs):
            got = [hub.accept(), hub.accept()]
            names = sorted(name_of(link) for link in got)
            assert names == ["sim-%d" % k, "sim-%d" % (k + 3)], (k, names)
            links.append(got)

        def lose(k):
            hubs[k].close()
            for link in links[k]:
                link.sock.close()

        # The last hub goes: its agents wrap round to the first address.
        # (Each link is kept: a link dropped here would be closed and its agent would redial.)
        lose(2)
        links[0] += [hubs[0].accept(), hubs[0].accept()]
        moved = sorted(name_of(link) for link in links[0][2:])
        assert moved == ["sim-2", "sim-5"], moved
        # The middle hub goes: its agents find the last address refused, then reach the first.
        lose(1)
        links[0] += [hubs[0].accept(), hubs[0].accept()]
        moved = sorted(name_of(link) for link in links[0][4:])
        assert moved == ["sim-1", "sim-4"], moved
    finally:
        rc = sim.stop()
        for hub in hubs:
            hub.close()
    assert rc == 0, rc
    st = sim.exit_stats()
    assert st["connects"] == "10" and st["dial_failures"] == "2", st
    assert st["disconnects"] == "4" and st["up"] == "6", st


def test_tls(args, tmp):
    certs = TestCertificates(os.path.join(tmp, "certs"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs.path("server.pem"), certs.path("server.key"))
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(certs.path("ca.pem"))
    scan_path, scan_text = scan_recording(tmp)
    hub = Hub(ctx)
    sim = Sim(args.sim, hub.port, "--agents", "3", "--heartbeat", "200ms", "--ramp", "0",
              "--scan-answer", scan_path, "--tls", "--tls-ca", certs.path("ca.pem"),
              "--tls-cert", certs.path("client.pem"), "--tls-key", certs.path("client.key"))
    try:
        links = [hub.accept() for _ in range(3)]
        names = {"sim-0", "sim-1", "sim-2"}
        seen = [check_agent(link, scan_text, names, {}) for link in links]
        assert sorted(seen) == sorted(names), seen
        links[2].sock.close()
        assert name_of(hub.accept()) == seen[2]
    finally:
        rc = sim.stop()
        hub.close()
    assert rc == 0, rc
    st = sim.exit_stats()
    assert st["connects"] == "4" and st["tls_failures"] == "0", st

    # A hub whose certificate no trusted authority signed is never talked to.
    bad = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    bad.load_cert_chain(certs.path("stranger.pem"), certs.path("stranger.key"))
    hub = Hub(bad)
    sim = Sim(args.sim, hub.port, "--agents", "1", "--tls", "--tls-ca", certs.path("ca.pem"))
    try:
        try:
            hub.accept()
            raise AssertionError("the simulator accepted an untrusted hub")
        except (ssl.SSLError, ConnectionResetError, EOFError):
            pass
    finally:
        rc = sim.stop()
        hub.close()
    assert rc == 0, rc
    st = sim.exit_stats()
    assert st["connects"] == "0" and st["tls_failures"] == "1", st
    assert any("certificate verify failed" in line for line in sim.lines), sim.lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sim", default="build-bench/bin/agent_sim")
    args = ap.parse_args()
    passed = failed = 0
    for test in (test_plain, test_machine_ids, test_duration, test_several_hubs, test_tls):
        with tempfile.TemporaryDirectory(prefix="agent_sim_test_") as tmp:
            try:
                test(args, tmp)
                print("PASS", test.__name__)
                passed += 1
            except Exception:
                print("FAIL", test.__name__)
                traceback.print_exc()
                failed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
