"""Runs the fault-injection, churn and soak tests against one agent binary.

    python3 tests/reliability/run_reliability.py --agent build/bin/hostagent [-k hostile] [--long]

The quick forms run by default (a few minutes in all); --long, or HOSTAGENT_LONG=1, runs the long
forms (thousands of cycles and processes, tens of thousands of requests; an hour or more).
"""

import argparse
import os
import sys
import unittest


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True, help="path of the hostagent binary")
    parser.add_argument("-k", dest="patterns", action="append", default=None,
                        help="only run tests whose name contains this text")
    parser.add_argument("--long", action="store_true", help="run the long forms")
    args = parser.parse_args()

    os.environ["HOSTAGENT_BIN"] = os.path.abspath(args.agent)
    if args.long:
        os.environ["HOSTAGENT_LONG"] = "1"
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    loader = unittest.TestLoader()
    if args.patterns:
        loader.testNamePatterns = ["*%s*" % p for p in args.patterns]
    suite = loader.discover(here, pattern="test_*.py", top_level_dir=here)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    # A test with failing subtests appears once per subtest; count it once.
    failed = len({getattr(test, "test_case", test).id()
                  for test, _ in result.failures + result.errors}) + len(result.unexpectedSuccesses)
    passed = result.testsRun - failed - len(result.skipped)
    print("%d passed, %d failed, %d skipped" % (passed, failed, len(result.skipped)))
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
