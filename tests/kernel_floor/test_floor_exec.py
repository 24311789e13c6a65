"""floor_exec refuses exactly the system calls newer than the floor it is given.

    FLOOR_EXEC=build/tests/floor_exec FLOOR_PROBE=build/tests/floor_probe \
        python3 tests/kernel_floor/test_floor_exec.py
"""

import errno
import os
import platform
import signal
import subprocess
import sys
import unittest

LAUNCHER = os.environ.get("FLOOR_EXEC", "")
PROBE = os.environ.get("FLOOR_PROBE", "")

# The calls the probe knows, oldest first, with the release that added each.
CALLS = [
    ("getpid", (1, 0)),
    ("finit_module", (3, 8)),
    ("sched_setattr", (3, 14)),
    ("sched_getattr", (3, 14)),
    ("renameat2", (3, 15)),
    ("getrandom", (3, 17)),
    ("memfd_create", (3, 17)),
    ("statx", (4, 11)),
    ("clone3", (5, 3)),
]

# The highest number each floor allows, per architecture, and getrandom's number: the
# boundaries the launcher must hit.
LAST_NUMBER = {
    "x86_64": {"3.10": 313, "3.14": 315, "3.15": 316, "3.16": 316, "3.17": 320, "4.14": 332},
    "aarch64": {"3.10": 273, "3.14": 275, "3.15": 276, "3.16": 276, "3.17": 279, "4.14": 291},
}
GETRANDOM = {"x86_64": 318, "aarch64": 278}


def probe(args, floor=None, options=()):
    """Runs the probe (under the launcher when floor is given); returns (result, exit status)."""
    argv = ([LAUNCHER] + list(options) + [floor] if floor is not None else []) + [PROBE] + list(args)
    out = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    result = {}
    for line in out.stdout.splitlines():
        name, verdict = line.split(" ", 1)
        result[name] = verdict
    return result, out.returncode, out.stderr


def version(text):
    return tuple(int(p) for p in text.split("."))


@unittest.skipUnless(LAUNCHER and PROBE, "set FLOOR_EXEC and FLOOR_PROBE")
class FloorExecTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        names = [name for name, _ in CALLS]
        cls.host, status, err = probe(names)
        if status != 0:
            raise RuntimeError("the probe failed without a floor: " + err)

    def test_calls_newer_than_the_floor_fail_with_enosys(self):
        for floor in ("3.10", "3.14", "3.15", "3.16", "3.17", "4.14"):
            got, status, err = probe([name for name, _ in CALLS], floor)
            self.assertEqual(status, 0, err)
            self.assertEqual(err, "", "the launcher must leave the command's stderr alone")
            for name, added in CALLS:
                with self.subTest(floor=floor, call=name):
                    if added > version(floor):
                        self.assertEqual(got[name], "ENOSYS")
                    else:
                        # What this host's kernel answers, whatever that is.
                        self.assertEqual(got[name], self.host[name])

    def test_a_number_floor_is_the_highest_call_allowed(self):
        arch = platform.machine()
        if arch not in LAST_NUMBER:
            self.skipTest("no table for " + arch)
        names = [name for name, _ in CALLS]
        for floor, last in LAST_NUMBER[arch].items():
            with self.subTest(floor=floor):
                by_name, _, _ = probe(names, floor)
                by_number, status, err = probe(names, str(last))
                self.assertEqual(status, 0, err)
                self.assertEqual(by_number, by_name)
        # The number given is allowed, the one above it is not.
        at, _, _ = probe(["getrandom"], str(GETRANDOM[arch]))
        below, _, _ = probe(["getrandom"], str(GETRANDOM[arch] - 1))
        self.assertEqual((at["getrandom"], below["getrandom"]), (self.host["getrandom"], "ENOSYS"))

    @unittest.skipUnless(platform.machine() == "x86_64", "x32 and i386 calls are x86_64's")
    def test_x32_calls_refused(self):
        got, status, _ = probe(["x32_getpid", "getpid"], "4.14")
        self.assertEqual(status, 0)
        self.assertEqual(got, {"x32_getpid": "ENOSYS", "getpid": "ok"})

    @unittest.skipUnless(platform.machine() == "x86_64", "i386 calls are x86_64's")
    def test_foreign_architecture_killed(self):
        host, status, _ = probe(["i386_getpid"])
        if status != 0 or host.get("i386_getpid") != "ok":
            self.skipTest("this kernel runs no i386 calls")
        got, status, _ = probe(["i386_getpid", "getpid"], "4.14")
        self.assertEqual(status, -signal.SIGSYS)
        self.assertEqual(got, {})

    def test_no_sock_diag_refuses_that_netlink_family_only(self):
        names = ["sock_diag", "route_netlink", "getpid", "getrandom"]
        host, status, err = probe(names)
        self.assertEqual(status, 0, err)
        self.assertEqual(host["sock_diag"], "ok", "this kernel makes no sock_diag socket")
        got, status, err = probe(names, "3.10", ["--no-sock-diag"])
        self.assertEqual(status, 0, err)
        self.assertEqual(got, {"sock_diag": "errno %d" % errno.EPROTONOSUPPORT,
                               "route_netlink": host["route_netlink"], "getpid": "ok",
                               "getrandom": "ENOSYS"})
        # Without the option the family is left alone.
        got, _, _ = probe(["sock_diag"], "3.10")
        self.assertEqual(got, {"sock_diag": "ok"})

    def test_command_keeps_its_arguments_environment_and_pid(self):
        script = "import os, sys; print(os.getpid(), os.environ['FLOOR_MARK'], sys.argv[1:])"
        proc = subprocess.Popen([LAUNCHER, "4.14", sys.executable, "-c", script, "a b", ""],
                                stdout=subprocess.PIPE, text=True,
                                env=dict(os.environ, FLOOR_MARK="m1"))
        out, _ = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out.strip(), "%d m1 ['a b', '']" % proc.pid)

    def test_bad_invocations(self):
        cases = [
            ([], 2, "usage: floor_exec"),
            (["3.10"], 2, "usage: floor_exec"),
            (["3.7", "true"], 2, "no %s table" % platform.machine()),
            (["4.18", "true"], 2, "no %s table" % platform.machine()),
            (["3.x", "true"], 2, "not a kernel version"),
            (["3.10.0", "true"], 2, "not a kernel version"),
            (["-1", "true"], 2, "not a kernel version"),
            (["3.10", "/no/such/program"], 127, "/no/such/program"),
            (["--no-sock-diag"], 2, "usage: floor_exec"),
            (["--no-sock-diag", "3.10"], 2, "usage: floor_exec"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                out = subprocess.run([LAUNCHER] + args, capture_output=True, text=True,
                                     timeout=30)
                self.assertEqual(out.returncode, status)
                self.assertIn(message, out.stderr)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    # A failed subtest stands for its test: count each test once.
    failed = len({getattr(t, "test_case", t).id() for t, _ in result.failures + result.errors})
    skipped = len(result.skipped)
    print("%d passed, %d failed, %d skipped" % (result.testsRun - failed - skipped, failed,
                                                 skipped))
    sys.exit(0 if result.wasSuccessful() and result.testsRun > 0 else 1)
