"""A hostile host: children whose names and command lines are full of control bytes, terminal
escapes and invalid UTF-8, command lines of a mebibyte and more, Unix-domain sockets whose names
break the socket table's lines (some of them forging whole lines), and children that exit, exec
and close descriptors while they are scanned. Every scan, by PID, by name and of everything, must
answer with strict JSON under its own id, report each hostile child as the documented encoding of
its /proc bytes, and keep every other process's entries: a few well-behaved children, each
holding a TCP listener, must be in every scan with that listener."""

import collections
import os
import random
import re
import socket
import sys
import threading
import time

from agent_case import AgentCase
from harness import SCAN_ALL, scale
from host_fixtures import (CMDLINE_MAX, Children, Expect, cmdline_of, entry_matches, name_of,
                           read_proc, tcp_listener_entry, unix_entry)
from netns import private_network

MARK = b"hh-mark-%d" % os.getpid()
SHORT = re.compile(r" %s short-(\d+)(?: |$)" % re.escape(MARK.decode()))

# Names set with prctl (at most 15 bytes stay), each with the first argument it runs under.
PRCTL_NAMES = [
    (b"hh\x1b[31mred\x1b[0m", b"python3"),
    (b"hh\x07\x08\x7f\x9b\xff\xfe", b"\x1b[2J\x1b[Hpy"),
    (b"hh\xe2\x80\xaeevil\xc2\x9b", b"/usr/bin/\xe2\x80\xaepy"),
    (b"hh\n\\n\r\t\x0b\x0c", b"python3"),
    (b"hh\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80", b"python3"),
    (b" \t \t ", b"python3"),  # only blanks: the executable's name stands in
    (b"hh/..//x/", b"/"),
    (b"hh<b>&amp;\xe2\x80\xa8\xe2\x80\xa9", b"python3"),
    # 15 bytes or more: completed from the first argument when its last element begins with
    # the name, else the first argument whole.
    (b"hh\x1b]0;title\x07xyz", b"python3"),
    (b"hh\x1b[1m\xff\xfe0123456", b"/opt/\x1b[1m//hh\x1b[1m\xff\xfe0123456789\xc3"),
    (b"hh\nnewline-long", b"/x/hh\nnewline-long-tail"),
]

# Names given by the kernel from the file executed: symbolic links to the shell.
LINK_NAMES = [
    b"hh\x1b[2J\x1b[H\x07\xff\xc2\x9b\xe2\x80\xaeqrstuvwxyz",
    b"hh \x01\x02\x1f\x80",
    b"hh\n\r\t\\",
]

# Arguments after the marker.
HOSTILE_ARGS = [
    [b"\x1b[31mred\x1b[0m", b"\x07bell", b"\x1b]0;owned\x07", b"\x1bP+q\x1b\\"],
    [b"", b"", b"x", b"", b"y", b""],
    [b"\xff\xfe", b"\xc3(", b"\xe2\x82", b"\xf0\x9f\x98", b"\xed\xa0\x80", b"\xc0\xaf", b"\x80",
     b"\xf4\x90\x80\x80", b"\xf8\x88\x80\x80\x80"],
    [b"\xe2\x80\xae", b"gpj.exe", b"\xe2\x81\xa6isolate\xe2\x81\xa9", b"\xc2\x9b31m",
     b"\x9b\x85\x90\x9d"],
    [b"tab\there", b"nl\nhere", b"cr\rhere", b"\x0b\x0c\x01\x1f", b"\x7f"],
    [b"<script>&", b"\xe2\x80\xa8\xe2\x80\xa9", b"\\\"\\u0000\"", b"\xef\xbf\xbd\xef\xbf\xbe"],
    [b"\xf0\x9f\x98\x80 emoji", b"  spaced  out  ", b"\xc2\xa0\xe3\x80\x80"],
]

# Abstract (leading NUL) and path names of Unix-domain sockets whose table lines break. The
# pieces after each line break have fewer than seven fields, or name an inode nobody holds, so
# no real process's line is changed by them.
UNIX_NAMES = [
    (b"\0hh\n", socket.SOCK_STREAM),
    (b"\0\n\n\n", socket.SOCK_DGRAM),
    (b"\0hh a b\tc", socket.SOCK_SEQPACKET),
    (b"\0hh\n\x1b[31m red \x07 bel \n\n  ", socket.SOCK_STREAM),
    (b"\0hh\n0: 00000002 00000000 00010000 0001 01 999999999 /nobody", socket.SOCK_STREAM),
    (b"\0\xff\xfe\n\xe2\x80\xae \x9b", socket.SOCK_DGRAM),
    (b"path\nwith newline", socket.SOCK_STREAM),
    (b"path with  blanks ", socket.SOCK_DGRAM),
    (b"\x1b[2J\n\n", socket.SOCK_SEQPACKET),
]

# Lines forged into the Unix-domain socket table by an abstract socket's name: a line break and
# then a whole line. {victim_unix} and {victim_tcp} stand for the inodes of a bystander's sockets.
FORGED = [
    ("non-decimal type", b"\0x\n0: 0 0 0 Z 01 1 /p"),
    ("negative type", b"\0x\n0: 0 0 0 -1 01 1 /p"),
    ("type past 64 bits", b"\0x\n0: 0 0 0 99999999999999999999 01 1 /p"),
    ("a bystander's Unix socket", b"\0y\n0: 00000002 00000000 00010000 0005 01 {victim_unix} /p"),
    ("a bystander's TCP socket", b"\0y\n0: 00000002 00000000 00010000 0001 01 {victim_tcp} /p"),
    ("bad type on a bystander's socket", b"\0y\n0: 0 0 0 Z 01 {victim_unix} /p"),
]

PROCESS_KEYS = {"pid": int, "name": str, "cmdline": str, "cpu_percent": (int, float),
                "memory_percent": (int, float), "status": str, "create_time": int}
CONNECTION_KEYS = {"fd", "family", "type", "localaddr", "remoteaddr", "status"}


def shape_problems(p):
    """Members and kinds of one process entry."""
    problems = []
    if set(p) != set(PROCESS_KEYS) | {"connections"}:
        problems.append("members %s" % sorted(p))
    for key, kind in PROCESS_KEYS.items():
        if not isinstance(p.get(key), kind) or isinstance(p.get(key), bool):
            problems.append("%s is %r" % (key, p.get(key)))
    conns = p.get("connections")
    if conns is not None and (not isinstance(conns, list) or not conns):
        problems.append("connections is %r" % (conns,))
    for c in conns or []:
        if not isinstance(c, dict) or set(c) != CONNECTION_KEYS:
            problems.append("connection %r" % (c,))
            continue
        for side in ("localaddr", "remoteaddr"):
            addr = c[side]
            if (not isinstance(addr, dict) or set(addr) != {"ip", "port"}
                    or not isinstance(addr["ip"], str) or not 0 <= addr["port"] <= 65535):
                problems.append("%s in %r" % (side, c))
        if c["family"] not in (1, 2, 10) or not isinstance(c["type"], int) or c["fd"] < 0:
            problems.append("connection %r" % (c,))
    return problems


def difference(got, want):
    """Where two long texts part, with a little of both around it."""
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    start = max(0, at - 40)
    return "%d and %d characters, from character %d %r instead of %r" % (
        len(got), len(want), at, got[start:at + 40], want[start:at + 40])


class HostileHostCase(AgentCase):
    """An agent, three well-behaved children each holding a TCP listener, and the checks of
    every scan. Runs in a private network namespace where the system allows one, so that the
    socket tables the agent reads hold only this test's sockets and the host's tables are left
    alone."""

    needs_private_network = False

    def setUp(self):
        net = private_network()
        if net is None and self.needs_private_network:
            self.skipTest("needs a private network namespace (run as root)")
        if net is not None:
            self.addCleanup(net.close)
        self.private = net is not None
        super().setUp()
        self.children = Children()
        self.addCleanup(self.children.close)
        self.expect = {}
        self.sockets = []
        self.addCleanup(self._close_sockets)
        self.sentinels = []
        for i in range(3):
            lst = self.socket(socket.AF_INET, socket.SOCK_STREAM)
            lst.bind(("127.0.0.1", 0))
            lst.listen(1)
            proc = self.children.sleeper(i + 1, fds=(lst.fileno(),))
            self.sentinels.append(proc.pid)
            self.expect[proc.pid] = Expect(
                "sleep", "/bin/sleep 3600.%07d" % (i + 1),
                [tcp_listener_entry(lst.fileno(), lst.getsockname()[1])], label="sentinel")

    def _close_sockets(self):
        for s in self.sockets:
            s.close()

    def socket(self, family, kind):
        s = socket.socket(family, kind)
        self.sockets.append(s)
        return s

    def settle(self, proc, sockets=(), exact=True, label=""):
        """Records what the agent must report for a child, from its /proc files."""
        cmdline = cmdline_of(read_proc(proc.pid, "cmdline"))
        self.expect[proc.pid] = Expect(name_of(proc.pid), cmdline, sockets, exact, label)
        return proc

    # Scans.

    def scan(self, params):
        resp = self.link.call("process.scan", params)
        body = self.link.last_body
        problems = []
        # Text from the host goes out with the markup characters and the line and paragraph
        # separators escaped, whatever the bytes were.
        for raw in (b"<", b">", b"&", b"\xe2\x80\xa8", b"\xe2\x80\xa9"):
            if raw in body:
                problems.append("unescaped %r in the response" % raw)
        result = resp.get("result")
        if not isinstance(result, dict) or set(result) != {"processes"}:
            problems.append("scan answered %r" % (resp if len(body) < 2000 else body[:2000],))
            return {}, problems
        procs = result["processes"] or []
        pids = [p.get("pid") for p in procs]
        if pids != sorted(set(pids)):
            problems.append("processes not in ascending, unique PID order")
        for p in procs:
            for problem in shape_problems(p):
                problems.append("PID %r: %s" % (p.get("pid"), problem))
        return {p["pid"]: p for p in procs if isinstance(p.get("pid"), int)}, problems

    def rules(self):
        return [{"process_name": "hh"}, {"arg_keyword": MARK.decode()},
                {"process_name": "SLEEP", "arg_keyword": "3600.000000"}]

    def scans(self):
        """(what, params) of a scan by PID, one by name and argument, and one of everything."""
        return [("by PID", {"rule": {"pids": sorted(self.expect)}}),
                ("by name", {"rule": {"cmd_line_rules": self.rules()}}),
                ("of everything", SCAN_ALL)]

    def check(self, what, seen, problems, pids=None):
        """Every expected child is in `seen` and looks as it must."""
        for pid in sorted(self.expect if pids is None else pids):
            want = self.expect[pid]
            who = "%s PID %d" % (want.label or "child", pid)
            p = seen.get(pid)
            if p is None:
                problems.append("scan %s: %s missing" % (what, who))
                continue
            if p["name"] != want.name:
                problems.append("scan %s: %s named %r, not %r" % (what, who, p["name"], want.name))
            if want.cmdline is not None and p["cmdline"] != want.cmdline:
                problems.append("scan %s: %s has another command line: %s"
                                % (what, who, difference(p["cmdline"], want.cmdline)))
            conns = p["connections"] or []
            lost = [w for w in want.sockets if not any(entry_matches(c, w) for c in conns)]
            if lost or (want.exact and len(conns) != len(want.sockets)):
                problems.append("scan %s: %s has the sockets %s, wants %s%s"
                                % (what, who, "null" if p["connections"] is None else conns,
                                   want.sockets, " and no more" if want.exact else ""))
            if self.private:
                # The only address of a private namespace is the loopback one.
                for c in conns:
                    if c["localaddr"]["ip"] != "127.0.0.1":
                        problems.append("scan %s: %s local address %r" % (what, who, c))

    def scan_and_check(self, rounds=1):
        problems = []
        for _ in range(rounds):
            for what, params in self.scans():
                seen, found = self.scan(params)
                problems += found
                self.check(what, seen, problems)
        if problems:
            self.fail_with_log("%d problems, first:\n%s"
                               % (len(problems), "\n".join(problems[:12])))

    def abstract(self, name):
        """An abstract socket name, made unique on a shared host by this process's PID."""
        return name if self.private else b"\0%d" % os.getpid() + name[1:]


class HostileTextTest(HostileHostCase):
    """Names, command lines and socket names that hold control bytes, escapes and invalid UTF-8."""

    def test_names_and_command_lines_full_of_hostile_bytes(self):
        for i, (name, argv0) in enumerate(PRCTL_NAMES):
            args = [MARK] + HOSTILE_ARGS[i % len(HOSTILE_ARGS)]
            self.settle(self.children.named(name, argv0, args), label="named %r" % name)
        for i, link in enumerate(LINK_NAMES):
            for j in range(i, len(HOSTILE_ARGS), len(LINK_NAMES)):
                proc = self.children.shell([MARK] + HOSTILE_ARGS[j], link_name=link)
                self.settle(proc, label="linked %r" % link)
        self.scan_and_check(rounds=scale(2, 50))
        # A name fragment with terminal escapes selects exactly by its decoded text.
        seen, problems = self.scan({"rule": {"cmd_line_rules": [
            {"process_name": "HH\x1b[31MRED", "arg_keyword": MARK.decode()}]}})
        self.assertEqual(problems, [])
        self.assertEqual([self.expect[pid].name for pid in seen], ["hh\x1b[31mred\x1b[0m"])
        self.assert_recovered()
        self.assert_terminates()

    def test_command_lines_at_and_past_the_read_limit(self):
        # (what, bytes in /proc/PID/cmdline, piece placed there, its offset; None: at the end)
        cases = [
            ("just under the limit", CMDLINE_MAX - 1, b"\xe2\x82\xac", None),
            ("exactly the limit", CMDLINE_MAX, b"\x1b[0m\xe2\x82\xac", None),
            ("a character cut by the limit", CMDLINE_MAX + 64 * 1024, b"\xe2\x82\xac",
             CMDLINE_MAX - 2),
            ("a four-byte character cut by the limit", CMDLINE_MAX + 64 * 1024,
             b"\xf0\x9f\x98\x80", CMDLINE_MAX - 1),
            ("an argument ending at the limit", CMDLINE_MAX + 300 * 1024, b"end\0",
             CMDLINE_MAX - 4),
            ("an escape cut by the limit", CMDLINE_MAX + 200 * 1024, b"\x1b[38;5;196m",
             CMDLINE_MAX - 5),
        ]
        # Hostile bytes among the filler; the unread rest holds a keyword found nowhere else.
        filler = b"abcdefgh\x1b[1m\xff\xc2\x9b\x07" * 3750 + b"\0"  # 60 001 bytes an argument
        unread = b"past-the-limit-%d" % os.getpid()
        procs = {}
        for what, total, piece, offset in cases:
            data = bytearray(b"/bin/sh\0-c\0read x\0" + MARK + b"\0")
            while len(data) < total:
                data += filler
            del data[total:]
            if offset is None:
                offset = total - 1 - len(piece)
            data[offset:offset + len(piece)] = piece
            if total > CMDLINE_MAX:
                after = offset + len(piece)
                data[after:after + len(unread) + 2] = b"\0" + unread + b"\0"
            data[-1] = 0
            self.assertEqual(len(data), total, what)
            proc = self.children.shell(bytes(data[:-1]).split(b"\0")[3:])
            raw = read_proc(proc.pid, "cmdline")
            self.assertEqual(raw, data, "%s: the kernel holds another argument list" % what)
            self.settle(proc, label=what)
            procs[what] = proc.pid
        # Answers of several megabytes; the agent must give that memory back afterwards, so
        # the baseline taken before them holds.
        self.scan_and_check(rounds=scale(2, 10))
        # Only the first mebibyte is searched for an argument keyword.
        for keyword, want in ((MARK.decode(), sorted(procs.values())),
                              (unread.decode(), [])):
            seen, problems = self.scan({"rule": {"cmd_line_rules": [{"arg_keyword": keyword}]}})
            self.assertEqual(problems, [])
            self.assertEqual(sorted(pid for pid in seen if pid in self.expect), want, keyword)
        self.assert_recovered()
        self.assert_terminates()

    def test_unix_socket_names_with_line_breaks(self):
        for i, (name, kind) in enumerate(UNIX_NAMES):
            s = self.socket(socket.AF_UNIX, kind)
            if name.startswith(b"\0"):
                s.bind(self.abstract(name))
            else:
                s.bind(os.path.join(self.children.dir, name))
            if kind != socket.SOCK_DGRAM:
                s.listen(1)
            proc = self.children.shell([MARK, b"%d" % i], fds=(s.fileno(),))
            self.settle(proc, [unix_entry(s.fileno(), kind)], label="holder of %r" % name)
        self.scan_and_check(rounds=scale(2, 50))
        self.assert_recovered()
        self.assert_terminates()


class ForgedSocketLinesTest(HostileHostCase):
    """Abstract Unix-domain sockets whose names forge whole lines of the socket table: a bad type
    field, or the inode of a bystander's socket. The forger's own line, the bystander's and every
    other process's sockets must still be reported."""

    needs_private_network = True

    def test_forged_socket_table_lines(self):
        # A bystander with a Unix-domain and a TCP socket, whose inodes the forgers copy.
        unix = self.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        unix.bind(os.path.join(self.children.dir, b"bystander.sock"))
        unix.listen(1)
        tcp = self.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.bind(("127.0.0.1", 0))
        tcp.listen(1)
        bystander = self.children.shell([MARK, b"bystander"], fds=(unix.fileno(), tcp.fileno()))
        self.settle(bystander, [tcp_listener_entry(tcp.fileno(), tcp.getsockname()[1]),
                                unix_entry(unix.fileno(), 1)], exact=False, label="bystander")
        inodes = {b"{victim_unix}": b"%d" % os.fstat(unix.fileno()).st_ino,
                  b"{victim_tcp}": b"%d" % os.fstat(tcp.fileno()).st_ino}
        for what, name in FORGED:
            for key, value in inodes.items():
                name = name.replace(key, value)
            with self.subTest(forged=what):
                forger = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                proc = None
                try:
                    forger.bind(name)
                    forger.listen(1)
                    proc = self.children.shell([MARK, b"forger"], fds=(forger.fileno(),))
                    self.settle(proc, [unix_entry(forger.fileno(), 1)], exact=False,
                                label="forger")
                    self.scan_and_check(rounds=scale(1, 20))
                finally:
                    forger.close()
                    if proc is not None:
                        self.expect.pop(proc.pid, None)
                        Children.kill(proc)
        self.assert_recovered()
        self.assert_terminates()


class ChangingChildrenTest(HostileHostCase):
    """Children that exit, exec themselves and close descriptors while scans run back to back."""

    def test_scans_while_children_exit_exec_and_close_descriptors(self):
        # Steady hostile children, checked exactly in every scan.
        for i, (name, argv0) in enumerate(PRCTL_NAMES[:4]):
            self.settle(self.children.named(name, argv0, [MARK] + HOSTILE_ARGS[i]),
                        label="named %r" % name)
        # Children that keep changing: name and command line (exec), or descriptors.
        names = [name.hex().encode() for name, _ in PRCTL_NAMES]
        churners = [self.children.churner(b"exec-churn", [b"0", b"%d" % len(names)] + names
                                          + [MARK] + HOSTILE_ARGS[2] + HOSTILE_ARGS[0]),
                    self.children.churner(b"fd-churn", [MARK])]
        pool = []
        for name, kind in UNIX_NAMES[:5]:
            s = self.socket(socket.AF_UNIX, kind)
            s.bind(self.abstract(name) if name.startswith(b"\0") else
                   os.path.join(self.children.dir, name))
            pool.append(s.fileno())
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            s = self.socket(socket.AF_INET, kind)
            s.bind(("127.0.0.1", 0))
            pool.append(s.fileno())

        total = scale(300, 20000)
        rng = random.Random(11)
        problems = []
        scans = collections.Counter()
        spawned = {}  # number -> (PID, name, command line) of each short-lived child
        started = []  # their PIDs, in order
        done = threading.Event()

        def spawner():
            live = collections.deque()
            try:
                for i in range(total):
                    if done.is_set():
                        return
                    link = LINK_NAMES[i % len(LINK_NAMES)]
                    args = [MARK, b"short-%d" % i] + HOSTILE_ARGS[i % len(HOSTILE_ARGS)]
                    fds = (pool[rng.randrange(len(pool))],) if i % 2 else ()
                    proc = self.children.shell(args, fds=fds, link_name=link)
                    spawned[i] = (proc.pid, name_of(proc.pid),
                                  cmdline_of(read_proc(proc.pid, "cmdline")))
                    started.append(proc.pid)
                    live.append(proc)
                    while len(live) > 30:
                        old = live.popleft()
                        Children.kill(old)
                        self.children.procs.remove(old)
                        time.sleep(0.005)
            except Exception as err:  # reported with the scans' problems
                problems.append("spawner failed: %r" % (err,))
            finally:
                done.set()

        thread = threading.Thread(target=spawner)
        thread.start()
        try:
            steady = [pid for pid, want in self.expect.items() if want.cmdline is not None]
            i = 0
            while not done.is_set() or i < 3:
                what, params = self.scans()[i % 3]
                if what == "by PID":
                    params = {"rule": {"pids": steady + started[-20:]}}
                i += 1
                seen, found = self.scan(params)
                scans[what] += 1
                problems += found
                self.check(what, seen, problems, steady)
                for pid, p in seen.items():
                    m = SHORT.search(p["cmdline"])
                    if m and int(m.group(1)) in spawned:
                        # Name, command line and PID of one child belong together.
                        got = (pid, p["name"], p["cmdline"])
                        if got != spawned[int(m.group(1))]:
                            problems.append("short-lived child reported as %r; started as %r"
                                            % (got, spawned[int(m.group(1))]))
                if len(problems) > 50:
                    break
        finally:
            done.set()
            thread.join(120)
        self.assertFalse(thread.is_alive(), "the spawner did not stop")
        if problems:
            self.fail_with_log("%d problems in %s, first:\n%s"
                               % (len(problems), dict(scans), "\n".join(problems[:12])))
        for proc in churners:
            self.assertIsNone(proc.poll(), "a churning child ended early")
        sys.stderr.write("\n  %d children started, scans %s\n" % (len(started), dict(scans)))
        self.assert_recovered()
        self.assert_terminates()


if __name__ == "__main__":
    import unittest
    unittest.main()
