"""Runs the end-to-end suite against one agent binary.

    python3 tests/e2e/run_e2e.py --agent build/bin/hostagent
    python3 tests/e2e/run_e2e.py --agent build/bin/hostagent \
        --wrap build/tests/floor_exec --wrap 3.10     # under the kernel floor

Needs Debian's python3-pylsp-jsonrpc and python3-psutil (scripts/deps.sh installs both).
"""

import argparse
import os
import shlex
import sys
import unittest


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True, help="path of the hostagent binary")
    parser.add_argument("--wrap", action="append", default=[], metavar="WORD",
                        help="one word of a command that execs the agent in place, in order "
                             "(repeat for each word)")
    parser.add_argument("-k", dest="patterns", action="append", default=None,
                        help="only run tests whose name contains this text")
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
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    loader = unittest.TestLoader()
    if args.patterns:
        loader.testNamePatterns = ["*%s*" % p for p in args.patterns]
    suite = loader.discover(here, pattern="test_*.py", top_level_dir=here)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    passed = result.testsRun - failed - len(result.skipped)
    print("%d passed, %d failed, %d skipped" % (passed, failed, len(result.skipped)))
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
