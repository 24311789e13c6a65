"""The static agent: what it needs from the host at run time, and its host name lookups.

The agent runs chrooted, in a mount namespace of its own, in a directory tree that holds only
the binary, /proc and an /etc with hosts, resolv.conf and nsswitch.conf (plus a name-service
module that it must never load), and in a network namespace of its own whose only DNS server is
the one below.
"""

import contextlib
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

from agent_process import AgentProcess
from peer import Listener

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from netns import PrivateNetwork  # noqa: E402

STATIC = os.environ.get("HOSTAGENT_STATIC") == "1"
TRAP = os.environ.get("HOSTAGENT_NSS_TRAP", "")
# Where the trap module creates its marker, seen from inside the agent's root.
MARKER = "nss-module-loaded"

# Names that exist only inside the agent's world: one in its /etc/hosts, one in its DNS.
HOSTS_NAME = "hostagent-server.hosts.test"
DNS_NAME = "hostagent-server.dns.test"


def elf_facts(path):
    """(program headers, dynamic section) as readelf prints them."""
    heads = subprocess.run(["readelf", "-lW", path], capture_output=True, text=True, check=True)
    dyn = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True, check=True)
    return heads.stdout, dyn.stdout


def agent_is_static(path):
    heads, dyn = elf_facts(path)
    return "INTERP" not in heads and "(NEEDED)" not in dyn


class DnsServer:
    """Answers A queries for one name with 127.0.0.1 over UDP on 127.0.0.1:53; AAAA queries for
    it get an empty answer and other names NXDOMAIN. Records the names asked for."""

    def __init__(self, name):
        self._name = name.lower()
        self.asked = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind(("127.0.0.1", 53))
        self._sock.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                query, peer = self._sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            answer = self._answer(query)
            if answer:
                self._sock.sendto(answer, peer)

    def _answer(self, query):
        if len(query) < 12:
            return None
        qid, _, qdcount = struct.unpack("!HHH", query[:6])
        if qdcount != 1:
            return None
        labels, at = [], 12
        while at < len(query) and query[at] != 0:
            n = query[at]
            labels.append(query[at + 1:at + 1 + n].decode("ascii", "replace"))
            at += 1 + n
        if at + 5 > len(query):
            return None
        question = query[12:at + 5]
        qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
        name = ".".join(labels).lower()
        self.asked.append(name)
        found = name == self._name
        records = b""
        if found and qtype == 1:
            records = struct.pack("!HHHIH4s", 0xC00C, 1, 1, 60, 4, socket.inet_aton("127.0.0.1"))
        flags = 0x8180 if found else 0x8183  # a response, recursion desired and available
        header = struct.pack("!HHHHHH", qid, flags, 1, 1 if records else 0, 0, 0)
        return header + question + records

    def close(self):
        self._stop.set()
        self._sock.close()
        self._thread.join(5)


@unittest.skipUnless(STATIC, "the agent of this build is linked dynamically (HOSTAGENT_STATIC=OFF "
                     "or a sanitizer build)")
class StaticAgentTest(unittest.TestCase):
    def test_binary_has_no_interpreter_and_no_shared_library(self):
        heads, dyn = elf_facts(os.environ["HOSTAGENT_BIN"])
        self.assertNotIn("INTERP", heads)
        self.assertNotIn("(NEEDED)", dyn)

    def _root(self, nsswitch_hosts):
        """The agent's whole world: the binary, /proc, /etc and the trap module where a static
        program looks for name-service modules."""
        root = tempfile.mkdtemp(prefix="hostagent-root.")
        shutil.copy2(os.environ["HOSTAGENT_BIN"], os.path.join(root, "hostagent"))
        os.mkdir(os.path.join(root, "proc"))
        etc = os.path.join(root, "etc")
        os.mkdir(etc)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n127.0.0.1 %s\n" % HOSTS_NAME)
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:2 attempts:2\n")
        with open(os.path.join(etc, "nsswitch.conf"), "w") as f:
            f.write("passwd: files\ngroup: files\nhosts: %s\n" % nsswitch_hosts)
        libdir = os.path.join(root, "lib", "x86_64-linux-gnu")
        os.makedirs(libdir)
        shutil.copy2(TRAP, os.path.join(libdir, "libnss_hatrap.so.2"))
        return root

    def _run_chrooted(self, root, server):
        wrapper = ["unshare", "--mount", "--propagation", "private", "--root", root,
                   "--mount-proc=/proc"]
        return AgentProcess(server, program="/hostagent", wrapper=wrapper)

    def test_lookups_use_only_hosts_and_dns_in_an_empty_root(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: mount and network namespaces, chroot, port 53")
        if not TRAP or not os.path.exists(TRAP):
            self.skipTest("the trap module was not built (HOSTAGENT_NSS_TRAP)")
        cases = [
            # (what, hosts: line of nsswitch.conf, the server's name, found by DNS)
            ("a plain host", "files dns", HOSTS_NAME, False),
            ("a plain host, name in DNS", "files dns", DNS_NAME, True),
            ("foreign modules first", "hatrap mymachines files myhostname dns", HOSTS_NAME, False),
            ("foreign modules only", "hatrap resolve [!UNAVAIL=return] myhostname", DNS_NAME,
             True),
        ]
        for what, line, name, by_dns in cases:
            with self.subTest(what):
                self._check_case(line, name, by_dns)

    def _check_case(self, nsswitch_hosts, name, by_dns):
        with contextlib.ExitStack() as stack:
            root = self._root(nsswitch_hosts)
            stack.callback(shutil.rmtree, root, ignore_errors=True)
            stack.callback(PrivateNetwork().close)
            dns = DnsServer(DNS_NAME)
            stack.callback(dns.close)
            listener = Listener()
            stack.callback(listener.close)
            agent = self._run_chrooted(root, "%s:%d" % (name, listener.port))
            stack.callback(agent.stop)
            link = listener.accept(timeout=30)
            stack.callback(link.close)
            self._check_agent(agent, link, listener.port)
            self.assertFalse(os.path.exists(os.path.join(root, MARKER)),
                             "the agent loaded a name-service module from its root")
            if by_dns:
                self.assertIn(name, dns.asked)
            else:
                self.assertNotIn(name, dns.asked)

    def _check_agent(self, agent, link, port):
        """Ping and a scan of the agent with its sockets, then SIGTERM."""
        self.assertEqual(link.call("ping")["result"], "pong")
        procs = link.call("process.scan", {"rule": {"pids": [agent.pid]}})["result"]["processes"]
        self.assertEqual([p["pid"] for p in procs], [agent.pid])
        self.assertEqual(procs[0]["cmdline"], " ".join(agent.argv))
        ours = [c for c in procs[0]["connections"]
                if c["remoteaddr"] == {"ip": "127.0.0.1", "port": port}]
        self.assertEqual(len(ours), 1, procs[0]["connections"])
        self.assertEqual(ours[0]["status"], "ESTABLISHED")

        agent.signal(signal.SIGTERM)
        self.assertTrue(link.wait_closed(10), "the peer never saw the link close")
        self.assertEqual(agent.wait_exit(10), 0, agent.lines())
        self.assertEqual([line for line in agent.lines() if "ERROR" in line], [])


if __name__ == "__main__":
    unittest.main()
