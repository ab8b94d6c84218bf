"""Keys act at once: the receive that waits for replies ends as soon as a
key is waiting, idle and under a flood. The bounds are loose enough for a
busy machine and far below the second a key once waited; bench/run holds
the exact figures."""
import random
import time
import unittest

from harness import BANNER, NOTICE, REQUEST, Console, Flood, Sniffer, assert_private_namespace

BOUND = 0.3


def setUpModule():
    assert_private_namespace()


class KeyLatencyTest(unittest.TestCase):
    def latencies(self, flooded):
        """Seconds from each of five presses of s to its request on the
        wire, then from x to the tool's end."""
        sniffer = Sniffer(broadcasts_only=True)
        self.addCleanup(sniffer.close)
        console = Console()
        self.addCleanup(console.close)
        console.wait_for(BANNER)
        flood = Flood(console, burst=20, pause=0.002) if flooded else None
        try:
            took = []
            for searches in range(1, 6):
                time.sleep(random.uniform(0.2, 0.9))  # a press at any moment of a pass
                sniffer.datagrams(0)
                pressed = time.monotonic()
                console.press("s")
                while sum(1 for _, _, payload in sniffer.seen if payload == REQUEST) < searches:
                    sniffer.collect()
                    self.assertLess(time.monotonic() - pressed, 10, "no request on the wire")
                took.append(time.monotonic() - pressed)
            time.sleep(random.uniform(0.2, 0.9))
            pressed = time.monotonic()
            console.press("x")
            console.process.wait(10)
            took.append(time.monotonic() - pressed)
        finally:
            if flood:
                flood.end()
        self.assertEqual(console.wait(), 0)
        return took

    def test_keys_act_at_once_when_idle(self):
        took = self.latencies(flooded=False)
        self.assertLess(max(took), BOUND, took)

    def test_keys_act_at_once_under_a_flood(self):
        took = self.latencies(flooded=True)
        self.assertLess(max(took), BOUND, took)

    def test_idle_it_wakes_about_once_a_second(self):
        """Waiting on the socket and the keyboard together, never polling in slices."""
        console = Console()
        self.addCleanup(console.close)
        console.wait_for(BANNER)

        def switches():
            with open(f"/proc/{console.process.pid}/status") as status:
                return sum(int(line.split()[1]) for line in status if "ctxt_switches" in line)

        before = switches()
        time.sleep(4)
        self.assertLessEqual(switches() - before, 12)
        console.press("x")
        self.assertEqual(console.wait(), 0)

    def test_a_pasted_line_is_handled_whole_at_once(self):
        console = Console()
        self.addCleanup(console.close)
        console.wait_for(BANNER)
        pressed = time.monotonic()
        console.press("abcdefghijklmnopqrsx")
        self.assertEqual(console.wait(), 0)
        self.assertLess(time.monotonic() - pressed, 1.0)
        self.assertEqual(console.text(), BANNER * 19 + NOTICE)


if __name__ == "__main__":
    unittest.main()
