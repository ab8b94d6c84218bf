"""Replies the kernel drops for a full receive buffer are said, with the
kernel's count, whatever the tool was doing when they were lost."""
import os
import re
import signal
import socket
import threading
import time
import unittest

from harness import (BANNER, NOTICE, PORT, REPLY, Console, Sniffer, as_nobody, assert_private_namespace,
                     kernel_drops, send_datagram, tool_path, uid_mapped, wait_until)

SO_RCVBUFFORCE = 33  # Linux's; Python's socket module does not name it


def setUpModule():
    assert_private_namespace()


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


class Trickle:
    """A device answering every 10 ms while it runs: the tool keeps taking
    replies, so that a read of the drop count is often waiting for its turn
    when the tool is stopped."""

    def __init__(self, name):
        self.name = name
        self.sent = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.2", 0))
            while not self.stop.is_set():
                s.sendto(REPLY + b"%s-%d" % (self.name, self.sent), ("127.0.0.1", PORT))
                self.sent += 1
                time.sleep(0.01)

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.sent


class LostRepliesTest(unittest.TestCase):
    """A burst past the receive buffer comes while the tool is stopped and a
    device keeps answering, idle or during a search, twice in one run. Once
    the queue has been emptied, after the last reply it held, one line says
    how many were lost since it was last said and why; the replies listed
    and the replies said lost add up to the replies sent, and the counts
    said to the kernel's. Where the setting held the buffer to its cap, the
    line says to raise it; where the buffer was forced past the cap (a
    privileged tool), raising it would not help, and the line says the
    replies came faster than the tool could read them."""

    SAID = re.compile(r"Error: (\d+) replies lost: the receive buffer \((\d+) bytes\) was full"
                      r"(\. Raise net\.core\.rmem_max\.|: the replies came faster than this tool could read them\.)\n")
    RAISE = ". Raise net.core.rmem_max."
    BURSTS = 2
    BOUND = 500  # four runs of two bursts each, listed on a terminal

    def test_bursts_past_the_buffer_are_accounted_for(self):
        users = [("this user, privileged where it may force the buffer", None, not may_force_buffers())]
        if os.getuid() == 0 and uid_mapped(65534):
            users.append(("nobody, held to the cap", as_nobody([tool_path()]), True))
        for user, argv, held in users:
            for searching in (False, True):
                with self.subTest(user=user, during="a search" if searching else "no search"):
                    console = Console(argv)
                    try:
                        self.bursts_into(console, held, searching)
                    finally:
                        if console.process.poll() is None:
                            os.kill(console.process.pid, signal.SIGCONT)
                        console.close()

    def said(self, console):
        return [int(count) for count, _, _ in self.SAID.findall(console.terminal.text())]

    def bursts_into(self, console, held, searching):
        console.wait_for(BANNER)
        requests = Sniffer(broadcasts_only=True)
        self.addCleanup(requests.close)
        sent = 0
        for burst in range(1, self.BURSTS + 1):
            if searching:
                console.press("s")
                console.wait_for(NOTICE, count=burst)
                # The tool hears its own request. Sent into the full buffer
                # (it may wait for its turn past the stop), it would be one
                # more drop than the replies lost.
                requests.wait_for(burst)
            trickle = Trickle(b"trickle-%d" % burst)
            try:
                console.wait_for("trickle-%d-3   127.0.0.2\n" % burst)
                sent += self.burst(console, burst)
            finally:
                sent += trickle.end()

            def listed():
                return console.terminal.text().count("   127.0.0.3\n") + console.terminal.text().count("   127.0.0.2\n")
            wait_until(lambda: len(self.said(console)) == burst and listed() + sum(self.said(console)) == sent,
                       lambda: f"burst {burst}: listed and said lost add up to {sent}: "
                               f"{listed()} + {self.said(console)}",
                       timeout=120, between=lambda: console.terminal.read_available(0.05))
            self.assertEqual(sum(self.said(console)), kernel_drops(), "the counts said add up to the kernel's")
            text = console.terminal.text()
            last_line = list(self.SAID.finditer(text))[-1]
            listed_after = text[last_line.end():].count(f"burst-{burst}-")
            self.assertEqual(listed_after, 0, "said before the replies queued ahead of the loss were listed")
        for _, buffer_bytes, why in self.SAID.findall(console.text()):
            self.assertEqual(int(buffer_bytes) == buffer_cap(), held, f"a buffer of {buffer_bytes} bytes")
            self.assertEqual(why == self.RAISE, held, "the setting is named only where it held the buffer")
        send_datagram(REPLY + b"after", source="127.0.0.4")
        console.wait_for("after   127.0.0.4\n")
        console.press("x")
        self.assertEqual(console.wait(), 0)
        self.assertEqual(len(self.SAID.findall(console.text())), self.BURSTS, "nothing more said: nothing more lost")

    @staticmethod
    def burst(console, number):
        """Stops the tool, fills its receive buffer past full and lets it go
        on; the number of replies sent. While stopped, the tool takes
        nothing off its socket."""
        os.kill(console.process.pid, signal.SIGSTOP)
        drops = kernel_drops()
        sent = 0
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.3", 0))
            # Until well past full, whatever the buffer's size.
            while kernel_drops() < drops + 2000:
                for _ in range(500):
                    s.sendto(REPLY + b"burst-%d-%05d-" % (number, sent) + b"x" * 900, ("127.0.0.1", PORT))
                    sent += 1
        os.kill(console.process.pid, signal.SIGCONT)
        return sent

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


if __name__ == "__main__":
    unittest.main()
