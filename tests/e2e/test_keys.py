"""Keys act at once: the receive that waits for replies ends as soon as a
key is waiting, idle and under a flood. A key's time is held against the
time the tool takes to list a datagram, measured in the same run, so that
a busy machine, which slows both, does not fail the test; bench/run holds
the exact figures."""
import os
import random
import time
import unittest

from harness import (BANNER, NOTICE, REPLY, REQUEST, Console, Flood, Sniffer, assert_private_namespace,
                     send_datagram, wait_until)

# A key may take this long, or this many times the slowest listing of a
# datagram in the same run, whichever is more: both far below the second
# (half a second on average) that a key waited behind a plain receive.
BOUND = 0.3
TIMES_THE_LISTING = 5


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
            listing = self.listing_times(console, reading=not flooded)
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
        return took, max(BOUND, TIMES_THE_LISTING * max(listing))

    @staticmethod
    def listing_times(console, reading):
        """Seconds from each of five datagrams sent to its line on the
        terminal: the reference a key is held against. Where a flood reads
        the terminal, it is only looked at."""
        took = []
        for number in range(5):
            mark = b"reference-%d   " % number
            sent = time.monotonic()
            send_datagram(REPLY + mark[:-3])

            def listed():
                if reading:
                    console.terminal.read_available(0.001)
                return mark in console.terminal.output
            wait_until(listed, "a datagram is listed")
            took.append(time.monotonic() - sent)
        return took

    def test_keys_act_at_once_when_idle(self):
        took, bound = self.latencies(flooded=False)
        self.assertLess(max(took), bound, took)

    def test_keys_act_at_once_under_a_flood(self):
        took, bound = self.latencies(flooded=True)
        self.assertLess(max(took), bound, took)

    def test_idle_it_wakes_about_once_a_second(self):
        """Waiting on the socket and the keyboard together, never polling in
        slices, and never spinning."""
        console = Console()
        self.addCleanup(console.close)
        console.wait_for(BANNER)

        def switches():
            with open(f"/proc/{console.process.pid}/status") as status:
                return sum(int(line.split()[1]) for line in status if line.startswith("voluntary_ctxt_switches"))

        def cpu_seconds():
            """User and system time the tool has taken: a loop that spins
            makes no voluntary switch, but it takes the processor."""
            with open(f"/proc/{console.process.pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        before, cpu_before = switches(), cpu_seconds()
        time.sleep(4)
        self.assertLessEqual(switches() - before, 12)
        self.assertLess(cpu_seconds() - cpu_before, 0.2, "the idle tool takes the processor")
        console.press("x")
        self.assertEqual(console.wait(), 0)

    def test_a_pasted_line_is_handled_whole_at_once(self):
        """Twenty keys take about as long as x alone, measured in the same
        run: not a key at a time behind a wait."""
        def to_the_end(keys):
            console = Console()
            self.addCleanup(console.close)
            console.wait_for(BANNER)
            pressed = time.monotonic()
            console.press(keys)
            self.assertEqual(console.wait(), 0)
            return time.monotonic() - pressed, console.text()

        reference, _ = to_the_end("x")
        took, text = to_the_end("abcdefghijklmnopqrsx")
        self.assertLess(took, max(BOUND, TIMES_THE_LISTING * reference) + 0.1, f"x alone took {reference:.3f} s")
        self.assertEqual(text, BANNER * 19 + NOTICE)


if __name__ == "__main__":
    unittest.main()
