"""findwerk-responder end to end, and the console finding it on a second host."""
import os
import socket
import subprocess
import sys
import time
import unittest

from harness import (RefusedBroadcasts, PORT, REPLY, REQUEST, Capture, Console, Responder, Sniffer, as_nobody,
                     assert_private_namespace, join_hosts, on_host, queue_empty, run_piped, send_datagram, tool_path,
                     uid_mapped, wait_until)

START = "--- Starte discover Thread ---\n"

# The same work in a few lines of Python, on a port of its own: a request
# in, a second's wait, a broadcast out. How late it answers here and now is
# the reference a responder's answer is held against, so that a busy
# machine, which slows both, does not fail the test.
REFERENCE_PORT = 21998
REFERENCE_DEVICE = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
print("listening", flush=True)
while True:
    s.recv(2048)
    time.sleep(1.0)
    s.sendto(b"answer", ("255.255.255.255", int(sys.argv[1])))
"""
# An answer may be late by this much, or by this many times the
# reference's lateness, whichever is more.
LATE = 2.0
TIMES_THE_REFERENCE = 5
_reference = []


def setUpModule():
    assert_private_namespace()


def reference_lateness():
    """Seconds the reference device answers after its second, measured once
    a run."""
    if not _reference:
        sniffer = Sniffer(port=REFERENCE_PORT)
        device = subprocess.Popen([sys.executable, "-c", REFERENCE_DEVICE, str(REFERENCE_PORT)],
                                  stdout=subprocess.PIPE)
        try:
            device.stdout.readline()
            asked = time.monotonic()
            send_datagram(REQUEST, port=REFERENCE_PORT)
            wait_until(lambda: any(p == b"answer" for _, _, p in sniffer.seen), "the reference answers",
                       between=sniffer.collect)
            _reference.append(time.monotonic() - asked - 1.0)
        finally:
            device.kill()
            device.wait()
            sniffer.close()
    return _reference[0]


def allowed_lateness(least):
    return max(least, TIMES_THE_REFERENCE * reference_lateness())


class ResponderTest(unittest.TestCase):
    HOST = "plc-a"
    ANSWER = REPLY + b"plc-a  IP List: "

    def setUp(self):
        self.sniffer = Sniffer()
        self.addCleanup(self.sniffer.close)
        self.responder = Responder(self.HOST)
        self.addCleanup(self.responder.close)
        self.responder.wait_for(START)

    def answers(self, wait):
        """The destination of each answer seen, after watching for `wait` seconds."""
        return [destination for _, destination, payload in self.sniffer.datagrams(wait)
                if payload == self.ANSWER]

    def ask(self, payload=REQUEST, source="127.0.0.2"):
        send_datagram(payload, source=source)
        return time.monotonic()

    def wait_for_answers(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sniffer.datagrams(0.02)
            answers = [payload for _, _, payload in self.sniffer.seen if payload == self.ANSWER]
            if len(answers) >= count:
                return time.monotonic()
        self.fail(f"fewer than {count} answers: {self.sniffer.seen}")

    def test_starts_with_its_start_line_only(self):
        self.assertEqual(self.responder.text(), START)

    def test_a_request_is_answered_once_by_broadcast_after_a_second(self):
        asked = self.ask()
        answered = self.wait_for_answers(1)
        self.assertGreaterEqual(answered - asked, 0.95)
        self.assertLess(answered - asked, 1.0 + allowed_lateness(LATE))
        self.assertEqual(self.answers(2.5), ["255.255.255.255"],
                         "answered once, and not again on hearing its own reply")
        self.assertEqual(self.responder.text(), START)

    def test_only_datagrams_holding_the_request_marker_are_answered(self):
        """...and no reply, whatever its device text holds: two responders
        whose names hold the request marker would answer each other for ever."""
        for payload in (REPLY + b"other-device", REQUEST.lower(), REQUEST.replace(b"Discover", b"discover"),
                        b"x\0" + REQUEST, b"", REQUEST + b"x" * 1100, REPLY + b"plc  " + REQUEST):
            self.ask(payload)
        self.assertEqual(self.answers(2.5), [])
        for answered, payload in enumerate((b"before " + REQUEST + b" after", REQUEST + REPLY + b"plc"), 1):
            with self.subTest(payload=payload):
                self.ask(payload)
                self.assertEqual(len(self.answers(1.6)), answered)

    def test_requests_within_a_second_get_one_reply(self):
        asked = self.ask(source="127.0.0.2")
        time.sleep(0.3)
        self.ask(source="127.0.0.3")
        answered = self.wait_for_answers(1)
        self.assertGreaterEqual(answered - asked, 0.95)
        self.assertEqual(len(self.answers(2.0)), 1, "the one broadcast reply answers both askers")

    def test_a_flood_of_requests_gets_about_one_reply_a_second(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.2", 0))
            started = time.monotonic()
            for _ in range(1000):
                s.sendto(REQUEST, ("127.0.0.1", PORT))
            flooded_for = time.monotonic() - started
        # The first reply is waited for, however late a busy machine makes
        # it; then whatever else the flood drew comes within its seconds.
        self.wait_for_answers(1, timeout=30.0)
        replies = len(self.answers(2.5))
        self.assertLessEqual(replies, 2 + int(flooded_for), "not one reply per request")
        self.assertEqual(len(self.answers(2.0)), replies, "nothing stale is answered after the flood")
        asked = self.ask(source="127.0.0.3")
        answered = self.wait_for_answers(replies + 1, timeout=5.0)
        self.assertLess(answered - asked, 1.0 + allowed_lateness(LATE / 2),
                        "a request after the flood is answered after its second")

    def test_a_second_copy_fails_at_the_bind(self):
        status, errors = run_piped(["unshare", "--uts", tool_path("FINDWERK_RESPONDER")])
        self.assertEqual((status, errors), (1, "bind() failed! Error: "))

    def test_a_reply_that_cannot_be_sent_starts_it_over(self):
        self.ask(source="127.0.0.4")
        wait_until(queue_empty, "the responder has taken the request")  # and waits its second
        refused = RefusedBroadcasts(self)  # the reply's send is tried and fails
        self.responder.wait_for(START, count=2)
        self.assertRegex(
            self.responder.text(),
            r"\A--- Starte discover Thread ---\n"
            r"Error: Could send via socket \(1\)\.<0x12D687, QEL Client plc-a  IP List: >, <127\.0\.0\.4>\n"
            r"\nEXCEPTION: SendMessage \n"
            r"The requested address is a broadcast address, but the appropriate flag was not set\."
            r"Error: Could send via socket \([0-9]+\)\. \(Thread\)"
            r"--- Starte discover Thread ---\n\Z")
        refused.lift()
        self.ask()
        self.wait_for_answers(1)


@unittest.skipUnless(os.getuid() == 0 and uid_mapped(65534),
                     "needs root and the user nobody (65534), which a user namespace of one user lacks")
class ServiceIdentityTest(unittest.TestCase):
    """The responder as its service runs it: an unprivileged user with no
    capabilities at all and no way to gain any."""

    def test_answers_without_privileges(self):
        sniffer = Sniffer()
        self.addCleanup(sniffer.close)
        responder = Responder("plc-service", as_nobody([tool_path("FINDWERK_RESPONDER")]))
        self.addCleanup(responder.close)
        responder.wait_for(START)
        send_datagram(REQUEST, source="127.0.0.2")
        seen = sniffer.wait_for(2, timeout=5)
        self.assertIn(REPLY + b"plc-service  IP List: ", [payload for _, _, payload in seen])
        with open(f"/proc/{responder.process.pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status)
        self.assertEqual(fields["Uid"].split()[0], "65534")
        self.assertEqual(int(fields["CapEff"], 16), 0)
        self.assertEqual(int(fields["CapBnd"], 16), 0)


def named(name, argv):
    """argv with the host name `name`, which may hold any bytes."""
    set_name = "import os, socket, sys; socket.sethostname(sys.argv[1].encode()); os.execvp(sys.argv[2], sys.argv[2:])"
    return [sys.executable, "-c", set_name, name] + argv


class TwoRespondersTest(unittest.TestCase):
    def test_responders_named_with_the_request_marker_do_not_answer_each_other(self):
        """Each answers the one request once; neither takes the other's reply,
        which holds the request marker in its host name, for a request. (They
        once answered each other about once a second, without end.)"""
        hosts = [("plc-a", "198.18.0.1"), ("plc-b", "198.18.0.2")]
        responders = []
        for host, address in hosts:
            name = f"{REQUEST.decode()} {host}"
            responder = Responder(host, on_host(host, address, named(name, [tool_path("FINDWERK_RESPONDER")])))
            self.addCleanup(responder.close)
            responders.append(responder)
        first, second = responders
        join_hosts(first.process.pid, second.process.pid)
        for responder in responders:
            responder.wait_for(START)
        capture = Capture(second.process.pid, "eth0")  # what reaches the second from the first
        ask = ("import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
               "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1); "
               "s.sendto(b'0x12D687, QEL Discover Host', ('255.255.255.255', 21999))")
        subprocess.run(["nsenter", "-t", str(second.process.pid), "-n", sys.executable, "-c", ask], check=True)
        # A reply comes a second after a request: in four, an exchange would
        # have gone back and forth at least once more.
        time.sleep(4)
        replies = [payload for source, _, payload in capture.datagrams()
                   if source == "198.18.0.1" and payload.startswith(REPLY)]
        self.assertEqual(len(replies), 1, replies)


class TwoHostsTest(unittest.TestCase):
    def test_the_console_lists_the_responder_on_another_host(self):
        responder = Responder("plc-b", on_host("plc-b", "198.18.0.2", [tool_path("FINDWERK_RESPONDER")]))
        self.addCleanup(responder.close)
        console = Console(on_host("findwerk-pc", "198.18.0.1", [tool_path()]))
        self.addCleanup(console.close)
        join_hosts(console.process.pid, responder.process.pid)
        responder.wait_for(START)
        console.wait_for("Suche starten")
        console.press("s")
        console.wait_for("#1   plc-b  IP List:    198.18.0.2\n")
        console.press("x")
        self.assertEqual(console.wait(), 0)

    def test_the_demo_finds_its_responder_and_ends_with_x(self):
        demo = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "demo")
        console = Console([demo])
        self.addCleanup(console.close)
        console.wait_for("Suche starten")
        console.press("s")
        console.wait_for("#1   plc-demo  IP List:    198.18.0.2\n")
        console.press("x")
        self.assertEqual(console.wait(), 0)


if __name__ == "__main__":
    unittest.main()
