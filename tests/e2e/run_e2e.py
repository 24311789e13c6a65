"""Runs the end-to-end suite against one agent binary.

    python3 tests/e2e/run_e2e.py --agent build/bin/hostagent
    python3 tests/e2e/run_e2e.py --agent build/bin/hostagent \
        --wrap build/tests/floor_exec --wrap 3.10     # under the kernel floor
    python3 tests/e2e/run_e2e.py --agent build-aarch64/bin/hostagent --emulator qemu-aarch64-static

Needs Debian's python3-pylsp-jsonrpc and python3-psutil (scripts/deps.sh installs both).
"""

import argparse
import os
import shlex
import sys
import unittest


def without(suite, texts, excluded):
    """The suite less the tests whose id contains one of `texts`; their ids go to `excluded`."""
    kept = unittest.TestSuite()
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            kept.addTest(without(test, texts, excluded))
        elif any(text in test.id() for text in texts):
            excluded.append(test.id())
        else:
            kept.addTest(test)
    return kept


def counts(result):
    """(passed, failed, skipped) of a finished unittest result, counting tests: the result
    lists a test once for each of its failed subtests."""
    def tests(entries):
        return {getattr(test, "test_case", test).id() for test in entries}

    failed = tests([t for t, _ in result.failures + result.errors] + result.unexpectedSuccesses)
    skipped = tests(t for t, _ in result.skipped) - failed
    return result.testsRun - len(failed) - len(skipped), len(failed), len(skipped)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True, help="path of the hostagent binary")
    parser.add_argument("--wrap", action="append", default=[], metavar="WORD",
                        help="one word of a command that execs the agent in place, in order "
                             "(repeat for each word)")
    parser.add_argument("--emulator", default=None,
                        help="command that runs an agent built for another machine, "
                             "e.g. 'qemu-aarch64-static' (sets HOSTAGENT_EMULATOR)")
    parser.add_argument("-k", dest="patterns", action="append", default=None,
                        help="only run tests whose name contains this text")
    parser.add_argument("--exclude", action="append", default=[],
                        help="leave out the tests whose id contains this text (listed as "
                             "excluded; a text that names no test is an error)")
    args = parser.parse_args()

    try:
        import psutil  # noqa: F401
        import pylsp_jsonrpc.streams  # noqa: F401
    except ImportError as err:
        sys.stderr.write("%s: %s\ninstall python3-pylsp-jsonrpc and python3-psutil "
                         "(bash scripts/deps.sh) and run with %s\n"
                         % (sys.executable, err, "/usr/bin/python3"))
        return 1

    os.environ["HOSTAGENT_BIN"] = os.path.abspath(args.agent)
    if args.wrap:
        os.environ["HOSTAGENT_WRAP"] = shlex.join(args.wrap)
    if args.emulator is not None:
        os.environ["HOSTAGENT_EMULATOR"] = args.emulator
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    loader = unittest.TestLoader()
    if args.patterns:
        loader.testNamePatterns = ["*%s*" % p for p in args.patterns]
    suite = loader.discover(here, pattern="test_*.py", top_level_dir=here)
    excluded = []
    suite = without(suite, args.exclude, excluded)
    for text in args.exclude:
        if not any(text in test_id for test_id in excluded):
            sys.stderr.write("--exclude %r names no test\n" % text)
            return 1
    for test_id in excluded:
        print("excluded: %s" % test_id)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    print("%d passed, %d failed, %d skipped" % counts(result))
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
