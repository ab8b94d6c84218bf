"""Floods, bad datagrams and leaks: nothing a datagram or a key does may
crash the tool, lose a reply unaccounted for, or make it grow."""
import os
import platform
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

from harness import (BANNER, NOTICE, PORT, REPLY, Console, assert_private_namespace, kernel_drops, send_datagram,
                     tool_path, wait_until)

# A build with AddressSanitizer holds freed memory back on purpose and cannot
# run under valgrind; its own leak check runs when the program ends.
SANITIZED = os.environ.get("FINDWERK_SANITIZED") == "1"


def setUpModule():
    assert_private_namespace()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class FloodTest(unittest.TestCase):
    def test_a_mixed_flood_is_accounted_for_and_keys_still_work(self):
        console = Console()
        self.addCleanup(console.close)
        console.wait_for(BANNER)
        rss_before = resident_kib(console.process.pid)
        drops_before = kernel_drops()

        garbage = [b"", b"\x00" * 40, b"\xff\x1b[2J" * 10, REPLY + b"x" * 1100, b"0x12D687, QEL client lower",
                   REPLY.rstrip(), b"\x00" + REPLY + b"hidden"]
        sent_replies = 0
        stop = threading.Event()

        def flood():
            nonlocal sent_replies
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                i = 0
                while not stop.is_set():
                    s.sendto(REPLY + b"dev-%d" % i, ("127.0.0.1", PORT))
                    sent_replies += 1
                    s.sendto(garbage[i % len(garbage)], ("127.0.0.1", PORT))
                    i += 1
                    if i % 50 == 0:
                        time.sleep(0.001)

        sender = threading.Thread(target=flood)
        sender.start()
        try:
            for banners in range(2, 6):
                time.sleep(1)
                console.press("a")
                console.wait_for(BANNER, count=banners)
        finally:
            stop.set()
            sender.join()
        # Replies are listed in the order they came: once the last one is,
        # every reply before it is listed or was dropped by the kernel.
        send_datagram(REPLY + b"the-last", source="127.0.0.9")
        wait_until(lambda: "the-last   127.0.0.9\n" in console.terminal.text(), "the last reply is listed",
                   timeout=60, between=lambda: console.terminal.read_available(0.05))
        listed = console.text().count("   127.0.0.1\n")
        drops = kernel_drops() - drops_before
        rss_after = resident_kib(console.process.pid)

        pressed = time.monotonic()
        console.press("x")
        self.assertEqual(console.wait(), 0)
        self.assertLess(time.monotonic() - pressed, 5, "x acts within the one-second bound, with room for a loaded machine")

        self.assertGreater(sent_replies, 1000)
        self.assertLessEqual(listed, sent_replies)
        self.assertGreaterEqual(listed + drops, sent_replies, "every reply listed or dropped by the kernel")
        self.assertNotIn("hidden", console.text())
        self.assertNotIn("\x1b", console.text())
        if not SANITIZED:
            self.assertLess(rss_after - rss_before, 1024, "memory does not grow with the flood")


def cpu_seconds(pid):
    """The processor time process pid has used so far, user and system."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


HERE = os.path.dirname(os.path.abspath(__file__))


@unittest.skipUnless(platform.machine() == "x86_64", "the seccomp filter is written for x86_64")
class PersistentReceiveErrorTest(unittest.TestCase):
    """A receive error that does not clear, with a datagram queued that
    keeps the socket readable: said once, with its code; the tool backs off
    rather than waking again at once, and keys still work."""

    LINE = "Error: ReceivingSocket - recvfrom failed (10055): No buffer space is available.\n"

    def test_said_once_no_spin_keys_still_work(self):
        console = Console([sys.executable, os.path.join(HERE, "failing_receives.py"), tool_path()])
        self.addCleanup(console.close)
        console.wait_for(BANNER)
        send_datagram(REPLY + b"stuck")
        console.wait_for(self.LINE)
        # A second of the error: a loop that woke at once again and again
        # would take most of it; backed off, it takes next to nothing.
        used = cpu_seconds(console.process.pid)
        started = time.monotonic()
        time.sleep(1)
        share = (cpu_seconds(console.process.pid) - used) / (time.monotonic() - started)
        self.assertLess(share, 0.2, "the tool spins on the error")
        console.press("a")
        console.wait_for(BANNER, count=2)
        console.press("x")
        self.assertEqual(console.wait(), 0)
        self.assertEqual(console.text().count(self.LINE), 1, console.text())
        self.assertNotIn("stuck", console.text())


@unittest.skipIf(SANITIZED, "a sanitized build checks its leaks itself")
@unittest.skipUnless(shutil.which("valgrind"), "valgrind is not installed")
class LeakTest(unittest.TestCase):
    def test_a_run_with_searches_and_replies_leaks_nothing(self):
        log = tempfile.NamedTemporaryFile(suffix=".valgrind", delete=False)
        log.close()
        self.addCleanup(os.unlink, log.name)
        console = Console(["valgrind", "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                           "--error-exitcode=3", f"--log-file={log.name}", tool_path()])
        self.addCleanup(console.close)
        console.wait_for(BANNER, timeout=60)
        send_datagram(REPLY + b"before", source="127.0.0.2")
        console.wait_for("#1   before   127.0.0.2\n", timeout=30)
        for searches in (1, 2):
            console.press("s")
            console.wait_for(NOTICE, count=searches, timeout=30)
            send_datagram(REPLY + b"after", source="127.0.0.3")
            console.wait_for("#1   after   127.0.0.3\n", count=searches, timeout=30)
        console.press("x")
        status = console.wait(60)
        with open(log.name) as report:
            text = report.read()
        self.assertEqual(status, 0, text)
        self.assertIn("ERROR SUMMARY: 0 errors", text)


if __name__ == "__main__":
    unittest.main()
