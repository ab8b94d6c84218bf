"""The console tool end to end: the real program on a pseudo-terminal."""
import fcntl
import os
import select
import signal
import subprocess
import termios
import time
import unittest

from harness import (BANNER, NOTICE, REPLY, REQUEST, Console, Sniffer, Terminal,
                     assert_private_namespace, in_namespace_without_route, interactive_shell, run_piped,
                     send_datagram, tool_path, wait_until)

LFLAG = 3
F_GETPIPE_SZ = 1032
# A host whose one link (besides loopback) is up without carrier: its peer
# is down. A search says so.
WITHOUT_CARRIER = ("ip link set lo up && ip link add eth1 type veth peer name peer1"
                   " && ip addr add 198.18.1.1/24 dev eth1 && ip link set eth1 up && exec \"$0\"")
NO_CARRIER_REPORT = "Error: Could not send via link "


def setUpModule():
    assert_private_namespace()


class ConsoleTest(unittest.TestCase):
    def setUp(self):
        self.console = Console()
        self.addCleanup(self.console.close)
        self.console.wait_for(BANNER)

    def quit(self):
        self.console.press("x")
        self.assertEqual(self.console.wait(), 0)

    def test_banner_is_exact_and_comes_first(self):
        self.assertEqual(self.console.text(), BANNER)
        self.quit()
        self.assertEqual(self.console.text(), BANNER)

    def test_search_broadcasts_the_exact_request(self):
        sniffer = Sniffer()
        self.addCleanup(sniffer.close)
        self.console.press("s")
        self.console.wait_for(NOTICE)
        seen = sniffer.wait_for(1)
        self.assertEqual([(destination, payload) for _, destination, payload in seen],
                         [("255.255.255.255", REQUEST)])
        self.quit()
        self.assertEqual(self.console.text(), BANNER + NOTICE)

    def test_replies_are_listed_and_numbered_per_search(self):
        send_datagram(REPLY + b"before-search", source="127.0.0.2")
        self.console.wait_for("#1   before-search   127.0.0.2\n")
        self.console.press("s")
        self.console.wait_for(NOTICE)
        send_datagram(REPLY + b"PLC-7  IP List: ", source="127.0.0.3")
        self.console.wait_for("#1   PLC-7  IP List:    127.0.0.3\n")
        send_datagram(REPLY + b"50% %s %n", source="127.0.0.4")
        send_datagram(b"noise without a marker", source="127.0.0.5")
        send_datagram(REPLY + b"\x1b[2Jred\x1b[31m\r", source="127.0.0.6")
        self.console.wait_for("#3   ")
        self.console.press("S")
        self.console.wait_for(NOTICE, count=2)
        send_datagram(REPLY + b"late", source="127.0.0.7")
        self.console.wait_for("#1   late   127.0.0.7\n")
        self.quit()
        self.assertEqual(self.console.text(),
                         BANNER
                         + "#1   before-search   127.0.0.2\n"
                         + NOTICE
                         + "#1   PLC-7  IP List:    127.0.0.3\n"
                         + "#2   50% %s %n   127.0.0.4\n"
                         + "#3   \\x1b[2Jred\\x1b[31m\\x0d   127.0.0.6\n"
                         + NOTICE
                         + "#1   late   127.0.0.7\n")

    def test_other_keys_reprint_the_banner(self):
        # Enter, space, a letter, and a cursor key, which delivers three codes.
        for keys, banners in (("\r", 2), (" ", 3), ("q", 4), ("\x1b[A", 7)):
            self.console.press(keys)
            self.console.wait_for(BANNER, count=banners)
        self.quit()
        self.assertEqual(self.console.text(), BANNER * 7)

    def test_ctrl_s_at_once_after_the_banner_is_a_key(self):
        """The keyboard is taken before the banner asks for a key: the
        terminal never takes Ctrl+S as its own."""
        self.console.press("\x13")
        self.console.wait_for(BANNER, count=2)
        self.quit()

    def test_upper_case_x_quits_too(self):
        self.console.press("X")
        self.assertEqual(self.console.wait(), 0)

    def test_a_second_copy_fails_at_the_bind_and_the_first_goes_on(self):
        status, errors = run_piped([tool_path()], b"x")
        self.assertEqual((status, errors), (1, "bind() failed! Error: unknown error(10048)."))
        send_datagram(REPLY + b"still-here", source="127.0.0.9")
        self.console.wait_for("#1   still-here   127.0.0.9\n")
        self.quit()


class TerminalTest(unittest.TestCase):
    """The terminal is left as it was found, whichever way the tool ends."""

    def start(self):
        console = Console()
        self.addCleanup(console.close)
        console.wait_for(BANNER)
        console.press("a")  # the keyboard is in use from the first key on
        console.wait_for(BANNER, count=2)
        single_key = console.terminal.settings()
        self.assertFalse(single_key[LFLAG] & (termios.ICANON | termios.ECHO))
        return console

    def test_quit_restores_the_terminal(self):
        console = self.start()
        console.press("x")
        self.assertEqual(console.wait(), 0)
        self.assertEqual(console.terminal.settings(), console.before)

    def test_ending_signals_restore_the_terminal_and_end_with_the_signal(self):
        for name, how in (("Ctrl+C", "\x03"), ("Ctrl+\\", "\x1c"), ("SIGTERM", signal.SIGTERM),
                          ("SIGHUP", signal.SIGHUP)):
            with self.subTest(name):
                console = self.start()
                if isinstance(how, str):
                    console.press(how)
                    expected = {"\x03": signal.SIGINT, "\x1c": signal.SIGQUIT}[how]
                else:
                    console.process.send_signal(how)
                    expected = how
                self.assertEqual(console.wait(), -expected)
                self.assertEqual(console.terminal.settings(), console.before)
                self.assertNotIn("EXCEPTION", console.text())

    def test_ctrl_z_restores_and_fg_takes_the_keyboard_again(self):
        terminal = Terminal()
        self.addCleanup(terminal.close)
        before = terminal.settings()
        shell = interactive_shell(terminal)
        self.addCleanup(lambda: shell.poll() is None and shell.kill())
        terminal.type(f"{tool_path()}\n")
        terminal.wait_for(BANNER)
        terminal.type("\x1a")
        terminal.wait_for("Stopped")
        wait_until(lambda: terminal.settings()[LFLAG] == before[LFLAG], "the terminal is restored")
        terminal.type("fg\n")
        wait_until(lambda: not terminal.settings()[LFLAG] & (termios.ICANON | termios.ECHO),
                   "single-key mode is back")
        terminal.type("s")
        terminal.wait_for(NOTICE)
        terminal.type("x")
        terminal.wait_for("$ ", count=3)
        terminal.type("echo status=$?\n")
        terminal.wait_for("status=0")
        self.assertEqual(terminal.settings()[LFLAG], before[LFLAG])
        terminal.type("exit\n")
        shell.wait(10)


class StalledReaderTest(unittest.TestCase):
    def start(self):
        """The tool on a host with a link without carrier, its error stream
        a pipe that the test reads and can fill: (tool, read end, write end)."""
        read, write = os.pipe()
        self.addCleanup(os.close, read)
        self.addCleanup(os.close, write)
        tool = subprocess.Popen(["unshare", "--net", "sh", "-c", WITHOUT_CARRIER, tool_path()],
                                stdin=subprocess.PIPE, stderr=write)
        self.addCleanup(lambda: tool.poll() is None and (tool.kill(), tool.wait()))
        shown = [b""]

        def read_what_came():
            if select.select([read], [], [], 0.05)[0]:
                shown[0] += os.read(read, 4096)

        # The test holds the write end too: a tool that never prints would
        # otherwise leave a plain read waiting for ever.
        wait_until(lambda: BANNER.encode() in shown[0], "the banner shows", between=read_what_came)
        return tool, read, write

    def time_to_end(self, tool):
        began = time.monotonic()
        tool.send_signal(signal.SIGINT)
        try:
            status = tool.wait(10)
        except subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - began
        self.assertEqual(status, -signal.SIGINT, "ended by the signal")
        return took

    def test_ctrl_c_ends_the_tool_while_a_link_report_waits_for_the_reader(self):
        """The pipe filled but for the search notice: the report of the link
        without carrier waits for a reader that never comes, and SIGINT still
        ends the tool within the 100 ms it may hold the port for its
        request, allowing for the end of an idle run measured here."""
        idle, _, _ = self.start()
        reference = self.time_to_end(idle)
        tool, read, write = self.start()
        room = fcntl.fcntl(write, F_GETPIPE_SZ)
        os.write(write, b"." * (room - len(NOTICE) - 10))
        tool.stdin.write(b"s")
        tool.stdin.flush()
        wait_until(lambda: "pipe_write" in open(f"/proc/{tool.pid}/wchan").read(), "the tool waits on the reader")
        left = int.from_bytes(fcntl.ioctl(read, termios.FIONREAD, b"\0\0\0\0"), "little")
        self.assertEqual(left, room - 10, "the notice is written, the report waits")
        took = self.time_to_end(tool)
        self.assertLessEqual(took, 0.1 + max(3 * reference, 0.05), f"reference {reference:.3f} s")


class PipedInputTest(unittest.TestCase):
    def test_each_byte_is_a_key_and_the_end_of_input_quits(self):
        status, errors = run_piped([tool_path()], b"?s")
        self.assertEqual(status, 0)
        self.assertEqual(errors, BANNER + BANNER + NOTICE)

    def test_a_search_without_a_route_ends_the_tool_with_both_reports(self):
        status, errors = run_piped(in_namespace_without_route([tool_path()]), b"s")
        self.assertEqual(status, 1)
        self.assertEqual(errors,
                         BANNER + NOTICE
                         + "Error: Could send via socket (1).<0x12D687, QEL Discover Host>, <(null)>\n"
                         + "\nEXCEPTION: SendMessage \n"
                         + "The network cannot be reached from this host at this time."
                         + "\nEXCEPTION: Discover UDP  wait end ...")


if __name__ == "__main__":
    unittest.main()
