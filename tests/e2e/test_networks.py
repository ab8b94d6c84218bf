"""A host on two networks, the default route on one: a search reaches the
devices on both, once each, and their replies are listed."""
import time
import unittest

from harness import (REQUEST, Console, Responder, assert_private_namespace, capture_in, join_hosts,
                     on_host, on_two_link_host, tool_path)

START = "--- Starte discover Thread ---\n"


def setUpModule():
    assert_private_namespace()


class TwoNetworksTest(unittest.TestCase):
    def start_responders(self):
        """One responder on each network; returns them, in network order."""
        responders = []
        for name, address in (("plc-one", "198.18.1.2"), ("plc-two", "198.18.2.2")):
            responder = Responder(name, on_host(name, address, [tool_path("FINDWERK_RESPONDER")]))
            self.addCleanup(responder.close)
            responders.append(responder)
        return responders

    def join(self, console_pid, responders):
        for link, responder in zip(("eth1", "eth2"), responders):
            join_hosts(console_pid, responder.process.pid, first_link=link)
        for responder in responders:
            responder.wait_for(START)

    def requests_seen(self, captures):
        """Requests per network, once the captures have ended."""
        counts = []
        for capture in captures:
            out, _ = capture.communicate(timeout=30)
            counts.append(sum(1 for line in out.split() if line == REQUEST.hex()))
        return counts

    def test_one_search_finds_the_devices_on_both_networks(self):
        responders = self.start_responders()
        console = Console(on_two_link_host("findwerk-pc", [tool_path()]))
        self.addCleanup(console.close)
        self.join(console.process.pid, responders)
        console.wait_for("Suche starten")
        captures = [capture_in(r.process.pid, "eth0", 4) for r in responders]
        time.sleep(0.5)
        console.press("s")
        console.wait_for("plc-one  IP List:    198.18.1.2\n")
        console.wait_for("plc-two  IP List:    198.18.2.2\n")
        self.assertEqual(self.requests_seen(captures), [1, 1], "exactly one request on each network")
        lines = [line for line in console.text().splitlines() if line.startswith("#")]
        self.assertEqual(sorted(line.split("   ", 1)[0] for line in lines), ["#1", "#2"], lines)
        console.press("x")
        self.assertEqual(console.wait(), 0)


if __name__ == "__main__":
    unittest.main()
