"""The suite runner's closing counts, on a small suite of known outcomes."""

import io
import unittest

from run_e2e import counts


def outcomes():
    """A suite of known outcomes, kept out of the discovered suite by living in here."""

    class Outcomes(unittest.TestCase):
        def test_passes(self):
            pass

        def test_two_cases_fail(self):
            for case in (1, 2):
                with self.subTest(case=case):
                    self.fail("case %d" % case)

        def test_one_case_errs_one_fails(self):
            with self.subTest(case="errs"):
                raise RuntimeError("broken")
            with self.subTest(case="fails"):
                self.fail("wrong")

        def test_skipped(self):
            self.skipTest("not here")

        @unittest.expectedFailure
        def test_expected_failure(self):
            self.fail("known")

    return unittest.TestLoader().loadTestsFromTestCase(Outcomes)


class CountsTest(unittest.TestCase):
    def test_a_test_counts_once_however_many_of_its_cases_fail(self):
        result = unittest.TextTestRunner(stream=io.StringIO(), verbosity=0).run(outcomes())
        # The expected failure went as expected: it counts as passed.
        self.assertEqual(counts(result), (2, 2, 1))


if __name__ == "__main__":
    unittest.main()
