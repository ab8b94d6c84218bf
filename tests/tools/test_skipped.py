"""tools/skipped names every case a run skipped, in each form the test
runners write one, and counts them."""
import os
import subprocess
import tempfile
import unittest

SKIPPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "skipped")

LOG = """\
3/9 Testing: e2e.networks
test_plain (test_networks.RelayTest.test_plain) ... skipped "nftables refuses 'ip ttl set' here"
  test_table (test_networks.RelayCommandTest.test_table) [installed twice] ... skipped 'no nft'
test_documented (test_networks.RelayTest.test_documented)
A flood from one address ... skipped 'no nft'
test_ran (test_networks.RelayTest.test_ran) ... ok
5/9 Testing: Posix.Tun
[  SKIPPED ] Posix.Tun (0 ms)
[  SKIPPED ] Posix.Tun
"""


class SkippedTest(unittest.TestCase):
    def said(self, log):
        with tempfile.TemporaryDirectory() as build:
            os.makedirs(os.path.join(build, "Testing", "Temporary"))
            with open(os.path.join(build, "Testing", "Temporary", "LastTest.log"), "w") as out:
                out.write(log)
            return subprocess.run([SKIPPED, build], capture_output=True, text=True, check=True).stdout

    def test_each_form_of_skip_is_named_once_with_its_reason(self):
        self.assertEqual(self.said(LOG).splitlines(), [
            "Skipped in e2e.networks: test_networks.RelayTest.test_plain: nftables refuses 'ip ttl set' here",
            "Skipped in e2e.networks: test_networks.RelayCommandTest.test_table [installed twice]: no nft",
            "Skipped in e2e.networks: test_networks.RelayTest.test_documented: A flood from one address: no nft",
            "Skipped in Posix.Tun: Posix.Tun: skipped by the test",
            "4 cases skipped",
        ])

    def test_a_run_without_skips_says_so(self):
        self.assertEqual(self.said("1/1 Testing: a\ntest_a (m.C.test_a) ... ok\n"), "No case skipped.\n")


if __name__ == "__main__":
    unittest.main()
