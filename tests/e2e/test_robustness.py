"""Floods, bad datagrams and leaks: nothing a datagram or a key does may
crash the tool, lose a reply unaccounted for, or make it grow."""
import os
import platform
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import (BANNER, NOTICE, PORT, REPLY, Console, as_nobody, assert_private_namespace, send_datagram,
                     tool_path, udp_socket_row, uid_mapped, wait_until)

# A build with AddressSanitizer holds freed memory back on purpose and cannot
# run under valgrind; its own leak check runs when the program ends.
SANITIZED = os.environ.get("FINDWERK_SANITIZED") == "1"


def setUpModule():
    assert_private_namespace()


def kernel_drops(port=PORT):
    """Datagrams the kernel dropped for the socket bound to port."""
    row = udp_socket_row(port)
    return int(row[-1]) if row else 0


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


SO_RCVBUFFORCE = 33  # Linux's; Python's socket module does not name it


def may_force_buffers():
    """Whether a process here may force a receive buffer past the cap. Root
    of a user namespace may not: the kernel asks for the capability in the
    first namespace."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 1 << 20)
        except PermissionError:
            return False
    return True


def buffer_cap():
    """The largest receive buffer an unprivileged socket is granted, as the
    kernel counts it: twice net.core.rmem_max."""
    with open("/proc/sys/net/core/rmem_max") as setting:
        return 2 * int(setting.read())


class LostRepliesTest(unittest.TestCase):
    """Replies the kernel drops for a full receive buffer are said: once the
    burst is over, one line with how many and why; the replies listed and
    the replies said lost add up to the replies sent. Where the setting held
    the buffer to its cap, the line says to raise it; where the buffer was
    forced past the cap (a privileged tool), raising it would not help, and
    the line says the replies came faster than the tool could read them.
    Nothing is said where nothing was lost."""

    SAID = re.compile(r"Error: (\d+) replies lost: the receive buffer \((\d+) bytes\) was full"
                      r"(\. Raise net\.core\.rmem_max\.|: the replies came faster than this tool could read them\.)\n")
    RAISE = ". Raise net.core.rmem_max."

    def test_a_burst_past_the_buffer_is_accounted_for(self):
        cases = [("as this user, privileged where it may force the buffer", None, not may_force_buffers())]
        if os.getuid() == 0 and uid_mapped(65534):
            cases.append(("as nobody, held to the cap", as_nobody([tool_path()]), True))
        for name, argv, held in cases:
            with self.subTest(name):
                self.burst_is_accounted_for(argv, held)

    def burst_is_accounted_for(self, argv, held):
        console = Console(argv)
        try:
            self.burst_into(console, held)
        finally:
            console.close()

    def burst_into(self, console, held):
        console.wait_for(BANNER)
        send_datagram(REPLY + b"before")
        console.wait_for("#1   before   127.0.0.2\n")
        # Stopped, the tool takes nothing off its socket: the burst fills it.
        os.kill(console.process.pid, signal.SIGSTOP)
        sent = 0
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.3", 0))
            for i in range(30000):
                s.sendto(REPLY + b"burst-%05d-" % i + b"x" * 900, ("127.0.0.1", PORT))
                sent += 1
        os.kill(console.process.pid, signal.SIGCONT)

        def said():
            return sum(int(count) for count, _, _ in self.SAID.findall(console.terminal.text()))

        def listed():
            return console.terminal.text().count("   127.0.0.3\n")
        wait_until(lambda: said() > 0 and listed() + said() == sent,
                   lambda: f"listed and said lost add up to {sent}: {listed()} + {said()}",
                   timeout=60, between=lambda: console.terminal.read_available(0.05))
        self.assertEqual(said(), kernel_drops(), "the count said is the kernel's")
        lines = self.SAID.findall(console.text())
        self.assertEqual(len(lines), 1, "one line after the burst")
        _, buffer_bytes, why = lines[0]
        self.assertEqual(int(buffer_bytes) == buffer_cap(), held, f"a buffer of {buffer_bytes} bytes")
        self.assertEqual(why == self.RAISE, held, "the setting is named only where it held the buffer")
        send_datagram(REPLY + b"after", source="127.0.0.4")
        console.wait_for("after   127.0.0.4\n")
        console.press("x")
        self.assertEqual(console.wait(), 0)
        self.assertEqual(len(self.SAID.findall(console.text())), 1, "nothing more said: nothing more lost")

    def test_nothing_said_where_nothing_was_lost(self):
        console = Console()
        self.addCleanup(console.close)
        console.wait_for(BANNER)
        for i in range(50):
            send_datagram(REPLY + b"dev-%d" % i)
        console.wait_for("#50   dev-49   127.0.0.2\n")
        console.press("x")
        self.assertEqual(console.wait(), 0)
        self.assertEqual(console.text(), BANNER + "".join(f"#{i + 1}   dev-{i}   127.0.0.2\n" for i in range(50)))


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
