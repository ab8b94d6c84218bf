"""Both programs started carelessly and attacked from the network: closed
standard streams, a keyboard that fails, job control, flow control keys,
datagrams and host names that try to print lines or control sequences of
their own."""
import os
import subprocess
import termios
import unittest

from harness import (RefusedBroadcasts, BANNER, NOTICE, REPLY, REQUEST, Console, Responder, Sniffer, Terminal,
                     assert_private_namespace, interactive_shell, queue_empty, send_datagram, tool_path,
                     udp_socket_row, wait_until)

START = "--- Starte discover Thread ---\n"
LFLAG, IFLAG = 3, 0


def setUpModule():
    assert_private_namespace()


def descriptor_target(pid, descriptor):
    return os.readlink(f"/proc/{pid}/fd/{descriptor}")


class StandardStreamsTest(unittest.TestCase):
    def test_a_closed_standard_input_is_an_ended_one(self):
        result = subprocess.run(["sh", "-c", 'exec "$0" <&-', tool_path()], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, timeout=10)
        self.assertEqual((result.returncode, result.stderr.decode("latin-1")), (0, BANNER))

    def test_with_standard_error_closed_no_socket_takes_its_place(self):
        terminal = Terminal()
        self.addCleanup(terminal.close)
        process = terminal.spawn(["sh", "-c", 'exec "$0" 2>&-', tool_path()])
        self.addCleanup(lambda: process.poll() is None and process.kill())
        wait_until(lambda: udp_socket_row() is not None, "the tool has bound its socket")
        self.assertEqual([descriptor_target(process.pid, d) for d in (0, 1)], [os.ttyname(terminal.slave)] * 2)
        self.assertEqual(descriptor_target(process.pid, 2), "/dev/null")
        send_datagram(b"x")
        send_datagram(REPLY + b"still-listed")
        wait_until(queue_empty, "the tool has taken both datagrams")
        self.assertIsNone(process.poll(), "a datagram is no key")
        terminal.type("x")
        self.assertEqual(process.wait(10), 0)

    def test_the_responder_with_closed_streams_answers_and_writes_no_socket(self):
        sniffer = Sniffer()
        self.addCleanup(sniffer.close)
        responder = subprocess.Popen(["sh", "-c", 'exec "$0" <&- 2>&-', tool_path("FINDWERK_RESPONDER")],
                                     stdout=subprocess.DEVNULL)
        self.addCleanup(lambda: (responder.terminate(), responder.wait()))
        wait_until(lambda: udp_socket_row() is not None, "the responder has bound its socket")
        self.assertEqual([descriptor_target(responder.pid, d) for d in (0, 2)], ["/dev/null"] * 2)
        send_datagram(REQUEST)
        seen = sniffer.wait_for(2, timeout=5)
        self.assertEqual([payload for _, _, payload in seen][1:], [REPLY + b"findwerk-test  IP List: "])


class KeyboardFailureTest(unittest.TestCase):
    def test_a_keyboard_that_cannot_be_read_ends_the_tool_as_a_failure(self):
        for name, redirect, text in (("write-only", "0>/dev/null", "Bad file descriptor"),
                                     ("a folder", "</", "Is a directory")):
            with self.subTest(name):
                result = subprocess.run(["sh", "-c", f'exec "$0" {redirect}', tool_path()],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode("latin-1"),
                                 BANNER + f"Error: cannot read the keyboard: {text}\n")


class ShellTest(unittest.TestCase):
    """The tool under a real interactive shell with job control."""

    def setUp(self):
        self.terminal = Terminal()
        self.addCleanup(self.terminal.close)
        self.before = self.terminal.settings()
        self.shell = interactive_shell(self.terminal)
        self.addCleanup(lambda: self.shell.poll() is None and self.shell.kill())

    def tearDown(self):
        self.terminal.type("exit\n")
        self.shell.wait(10)

    def in_single_key_mode(self):
        return not self.terminal.settings()[LFLAG] & (termios.ICANON | termios.ECHO)

    def test_stop_background_foreground_and_a_single_key_searches(self):
        self.terminal.type(f"{tool_path()}\n")
        self.terminal.wait_for(BANNER)
        self.terminal.type("\x1a")
        self.terminal.wait_for("Stopped")
        self.terminal.type("bg\n")
        self.terminal.wait_for("$ ", count=3)
        send_datagram(REPLY + b"heard-in-background")
        self.terminal.wait_for("#1   heard-in-background   127.0.0.2\n")
        # It has run passes in the background, and left the terminal alone.
        self.assertEqual(self.terminal.settings()[LFLAG], self.before[LFLAG], "the shell's own modes in the background")
        self.terminal.type("fg\n")
        wait_until(self.in_single_key_mode, "single-key mode is back without a signal", timeout=3)
        self.terminal.type("s")
        self.terminal.wait_for(NOTICE)
        self.terminal.type("x")
        self.terminal.type("echo status=$?\n")
        self.terminal.wait_for("status=0")
        self.assertEqual(self.terminal.settings(), self.before)

    def test_started_in_the_background_it_lists_replies_and_ends_on_kill(self):
        self.terminal.type(f"{tool_path()} &\n")
        self.terminal.wait_for(BANNER)
        send_datagram(REPLY + b"plc-bg")
        self.terminal.wait_for("#1   plc-bg   127.0.0.2\n")
        self.terminal.type("jobs\n")
        self.terminal.wait_for("Running")
        self.assertNotIn("Stopped", self.terminal.text())
        self.assertEqual(self.terminal.settings(), self.before)
        self.terminal.type("kill %1; wait %1; echo status=$?\n")
        self.terminal.wait_for("status=143")
        self.assertEqual(self.terminal.settings(), self.before)


class KeysAndLinesTest(unittest.TestCase):
    def setUp(self):
        self.console = Console()
        self.addCleanup(self.console.close)
        self.console.wait_for(BANNER)

    def test_flow_control_keys_are_keys_and_freeze_nothing(self):
        self.assertFalse(self.console.terminal.settings()[IFLAG] & termios.IXON)
        self.console.press("\x13")
        self.console.wait_for(BANNER, count=2)
        send_datagram(REPLY + b"not-frozen")
        self.console.wait_for("#1   not-frozen   127.0.0.2\n")
        self.console.press("\x11")
        self.console.wait_for(BANNER, count=3)
        self.console.press("x")
        self.assertEqual(self.console.wait(), 0)
        self.assertEqual(self.console.terminal.settings(), self.console.before)

    def test_one_reply_is_one_line_and_escapes_are_unambiguous(self):
        send_datagram(REPLY + b"plc\n#2   fake   10.0.0.1\nStarte Suche ... \\x1b\t.", source="127.0.0.3")
        self.console.wait_for("127.0.0.3\n")
        self.console.press("x")
        self.console.wait()
        self.assertEqual(self.console.text(),
                         BANNER + "#1   plc\\x0a#2   fake   10.0.0.1\\x0aStarte Suche ... \\x5cx1b\t.   127.0.0.3\n")


class HostileHostNameTest(unittest.TestCase):
    def test_an_escape_in_the_host_name_reaches_no_terminal_when_a_reply_fails(self):
        responder = Responder("plc\x1b[2J")
        self.addCleanup(responder.close)
        responder.wait_for(START)
        send_datagram(REQUEST, source="127.0.0.4")
        wait_until(queue_empty, "the responder has taken the request")  # and waits its second
        RefusedBroadcasts(self)  # the reply's send is tried and fails
        responder.wait_for(START, count=2)
        self.assertNotIn("\x1b", responder.text())
        self.assertIn("<0x12D687, QEL Client plc\\x1b[2J  IP List: >, <127.0.0.4>\n", responder.text())

    def test_a_host_name_holding_the_request_marker_gets_one_reply_per_request(self):
        name = REQUEST.decode()
        sniffer = Sniffer()
        self.addCleanup(sniffer.close)
        responder = Responder(name)
        self.addCleanup(responder.close)
        responder.wait_for(START)
        own_reply = REPLY + REQUEST + b"  IP List: "

        def replies():
            return sum(1 for _, _, payload in sniffer.seen if payload == own_reply)
        for asked in (1, 2):
            send_datagram(REQUEST)
            wait_until(lambda: replies() >= asked, f"reply {asked} is seen", between=sniffer.collect)
        # Taken for a request, its own reply would draw another a second later.
        sniffer.datagrams(1.5)
        self.assertEqual(replies(), 2)


if __name__ == "__main__":
    unittest.main()
