"""socket.list against ss -tuanxp: listeners of every family and bind scope, a UDP socket, a
Unix path and an abstract name, and one listener in a second network namespace."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import uuid

from agent_process import AgentProcess
from peer import Listener

# A child in a network namespace of its own: brings up loopback, listens on 127.0.0.1:PORT and
# reports its namespace's inode and its PID.
NS_CHILD = r"""
import os, socket, subprocess, sys
subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
print(os.stat("/proc/self/ns/net").st_ino, os.getpid(), flush=True)
sys.stdin.read()
"""


def ss_sockets(ns_pid=None):
    """(proto, local, remote, state, {pid: fd}) of ss -tuanxp, run in the namespace of ns_pid
    when given. Addresses as socket.list writes them: ip and port for TCP/UDP, the path for
    Unix."""
    argv = ["ss", "-tuanxpH"]
    if ns_pid is not None:
        argv = ["nsenter", "-t", str(ns_pid), "-n"] + argv
    out = subprocess.run(argv, check=True, capture_output=True, text=True, timeout=20).stdout
    found = []
    for line in out.splitlines():
        users = {}
        for pid, fd in re.findall(r"pid=(\d+),fd=(\d+)", line):
            users[int(pid)] = min(int(fd), users.get(int(pid), 1 << 30))
        fields = line.split()
        if len(fields) < 6:
            continue
        netid, state, local, peer = fields[0], fields[1], fields[4], fields[5]
        found.append((netid, state, local, peer, users))
    return found


def split_ip_port(text):
    host, _, port = text.rpartition(":")
    host = host.strip("[]")
    host = host.split("%")[0]
    if host == "*":
        host = "*"
    return host, int(port) if port.isdigit() else 0


class SocketListOracleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("ss") is None:
            raise unittest.SkipTest("ss (iproute2) is not installed")
        cls.tmp = tempfile.TemporaryDirectory(prefix="hostagent-sl-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.socks = []
        cls.addClassCleanup(lambda: [s.close() for s in cls.socks])

        def keep(family, kind, addr, listen=True):
            s = socket.socket(family, kind)
            s.bind(addr)
            if listen and kind == socket.SOCK_STREAM:
                s.listen(4)
            cls.socks.append(s)
            return s

        cls.any4 = keep(socket.AF_INET, socket.SOCK_STREAM, ("0.0.0.0", 0))
        cls.lo4 = keep(socket.AF_INET, socket.SOCK_STREAM, ("127.0.0.1", 0))
        cls.lo6 = keep(socket.AF_INET6, socket.SOCK_STREAM, ("::1", 0))
        cls.any6 = keep(socket.AF_INET6, socket.SOCK_STREAM, ("::", 0))
        cls.udp = keep(socket.AF_INET, socket.SOCK_DGRAM, ("127.0.0.1", 0))
        cls.path = os.path.join(cls.tmp.name, "demo.unix")
        cls.unix = keep(socket.AF_UNIX, socket.SOCK_STREAM, cls.path)
        cls.abstract_name = "hostagent-e2e-" + uuid.uuid4().hex[:8]
        cls.abstract = keep(socket.AF_UNIX, socket.SOCK_STREAM, "\0" + cls.abstract_name)

        cls.ns_child = None
        cls.ns_skip = None
        if shutil.which("unshare") is None or shutil.which("nsenter") is None:
            cls.ns_skip = "unshare/nsenter not installed"
        else:
            child = subprocess.Popen(["unshare", "-n", sys.executable, "-c", NS_CHILD, "27558"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            line = child.stdout.readline()
            if not line:
                err = child.stderr.read()
                child.wait(10)
                cls.ns_skip = "unshare -n does not work here: " + err.strip()
            else:
                cls.ns_child = child
                cls.ns_inode, cls.ns_pid = (int(x) for x in line.split())

                def stop():
                    child.kill()
                    child.wait(10)
                    for f in (child.stdin, child.stdout, child.stderr):
                        f.close()
                cls.addClassCleanup(stop)

        cls.listener = Listener()
        cls.addClassCleanup(cls.listener.close)
        cls.agent = AgentProcess(cls.listener.address)
        cls.addClassCleanup(cls.agent.stop)
        cls.link = cls.listener.accept()
        cls.addClassCleanup(cls.link.close)

    def socket_list(self, params=None):
        resp = self.link.call("socket.list", params if params is not None else {}, timeout=60)
        self.assertNotIn("error", resp)
        return resp["result"]["sockets"]

    def mine(self, sockets):
        """The agent's records of this test's sockets, by inode."""
        inodes = {os.fstat(s.fileno()).st_ino for s in self.socks}
        return {s["inode"]: s for s in sockets if s["inode"] in inodes}

    def test_listeners_agree_with_ss(self):
        own_ns = os.stat("/proc/self/ns/net").st_ino
        got = self.mine(self.socket_list())
        self.assertEqual(len(got), len(self.socks), got)
        ss = ss_sockets()
        me = os.getpid()
        for s in self.socks:
            rec = got[os.fstat(s.fileno()).st_ino]
            with self.subTest(rec=rec):
                self.assertEqual(rec["netns"], own_ns)
                self.assertEqual([(h["pid"], h["fd"]) for h in rec["holders"]],
                                 [(me, s.fileno())])
                if rec["proto"] == "unix":
                    matches = [e for e in ss if e[0] == "u_str" and e[2] == rec["path"]]
                else:
                    want = {"tcp": "tcp", "tcp6": "tcp", "udp": "udp", "udp6": "udp"}
                    local = (rec["local"]["ip"], rec["local"]["port"])
                    matches = [e for e in ss if e[0] == want[rec["proto"]]
                               and self.same_addr(split_ip_port(e[2]), local, rec["proto"])]
                self.assertEqual(len(matches), 1, (rec, ss))
                netid, state, _, _, users = matches[0]
                self.assertEqual(users, {me: s.fileno()})
                self.assertEqual(state, {"LISTEN": "LISTEN", "NONE": "UNCONN"}[rec["state"]])

        def addr(s):
            rec = got[os.fstat(s.fileno()).st_ino]
            return rec["proto"], rec["local"]["ip"], rec["local"]["port"], rec["path"]

        self.assertEqual(addr(self.any4), ("tcp", "0.0.0.0", self.any4.getsockname()[1], ""))
        self.assertEqual(addr(self.lo4), ("tcp", "127.0.0.1", self.lo4.getsockname()[1], ""))
        self.assertEqual(addr(self.lo6), ("tcp6", "::1", self.lo6.getsockname()[1], ""))
        self.assertEqual(addr(self.any6), ("tcp6", "::", self.any6.getsockname()[1], ""))
        self.assertEqual(addr(self.udp), ("udp", "127.0.0.1", self.udp.getsockname()[1], ""))
        self.assertEqual(addr(self.unix), ("unix", "", 0, self.path))
        self.assertEqual(addr(self.abstract), ("unix", "", 0, "@" + self.abstract_name))

    def test_every_listener_of_the_host(self):
        """The whole namespace, not only this test's sockets: the same TCP and UDP listeners
        (address and port) and the same Unix-domain listener paths as ss."""
        own_ns = os.stat("/proc/self/ns/net").st_ino
        got = set()
        for s in self.socket_list({"listening": True}):
            if s["netns"] != own_ns:
                continue
            if s["proto"] == "unix":
                got.add(("u_str", s["path"]))
            elif s["state"] == "LISTEN" or s["proto"].startswith("udp"):
                got.add((s["proto"].rstrip("6"), s["local"]["port"]))
        want = set()
        for netid, state, local, _, _ in ss_sockets():
            if netid == "u_str" and state == "LISTEN":
                want.add(("u_str", local if local != "*" else ""))
            elif netid in ("tcp", "udp") and state in ("LISTEN", "UNCONN"):
                want.add((netid, split_ip_port(local)[1]))
        self.assertEqual(got, want)

    @staticmethod
    def same_addr(ss_addr, local, proto):
        host, port = ss_addr
        if port != local[1]:
            return False
        wildcard = "::" if proto.endswith("6") else "0.0.0.0"
        if host == "*":
            return local[0] == wildcard or local[0] == "::"
        return host == local[0]

    def test_second_namespace(self):
        if self.ns_child is None:
            self.skipTest(self.ns_skip)
        got = [s for s in self.socket_list({"pids": [self.ns_pid]}) if s["proto"] == "tcp"]
        self.assertEqual(len(got), 1, got)
        rec = got[0]
        self.assertEqual(rec["netns"], self.ns_inode)
        self.assertNotEqual(rec["netns"], os.stat("/proc/self/ns/net").st_ino)
        self.assertEqual((rec["local"]["ip"], rec["local"]["port"], rec["state"]),
                         ("127.0.0.1", 27558, "LISTEN"))
        self.assertEqual([h["pid"] for h in rec["holders"]], [self.ns_pid])
        ss = [e for e in ss_sockets(self.ns_pid) if e[0] == "tcp"]
        self.assertEqual(len(ss), 1, ss)
        self.assertEqual(ss[0][2], "127.0.0.1:27558")
        self.assertEqual(ss[0][4], {self.ns_pid: rec["holders"][0]["fd"]})

    def test_filters_and_bad_params(self):
        port = self.lo4.getsockname()[1]
        got = self.socket_list({"ports": [port], "listening": True})
        self.assertIn(os.fstat(self.lo4.fileno()).st_ino, [s["inode"] for s in got])
        self.assertTrue(all(port in (s["local"]["port"], s["remote"]["port"]) for s in got))
        resp = self.link.call("socket.list", {"ports": [70000]}, timeout=20)
        self.assertEqual(resp["error"]["code"], -32602, resp)
        self.assertIn("70000", resp["error"]["message"])


if __name__ == "__main__":
    unittest.main()
