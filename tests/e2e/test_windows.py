"""The Windows programs end to end under Wine.

Each program runs through tests/wine/run: a Wine prefix of its own whose
wineserver, which makes the sockets, starts inside this test's private
network namespace. Keys reach the console tool through the keys helper,
which writes them into its console as key events.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import test_networks
from harness import (BANNER, NOTICE, REPLY, REQUEST, ErrorStream, Responder, Sniffer, Terminal,
                     assert_private_namespace, in_namespace_without_route, join_hosts, on_host,
                     on_two_link_host, send_datagram, tool_path, with_port_taken)

START = "--- Starte discover Thread ---\n"
# Looser than on Linux: a key and the end of a process pass through Wine's
# own server first. A key may take this long, or this many times the
# slowest listing of a datagram in the same run, whichever is more, so that
# a busy machine, which slows both, does not fail the test.
WINE_BOUND = 0.5
TIMES_THE_LISTING = 5


def setUpModule():
    assert_private_namespace()


def wine(argv):
    return [os.environ["WINE_RUN"]] + argv


def go_file(test):
    """A path for the keys helper's KEYS_GO: its delays count from the moment
    the test creates the file, once the program is ready for keys."""
    folder = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, folder)
    return os.path.join(folder, "go")


def go(path, step=None):
    """Lets the keys helper start its delays, or press the keys of step
    @NAME (which come after the start)."""
    open(path, "a").close()
    if step is not None:
        open(f"{path}.{step}", "w").close()


class WindowsConsoleTest(unittest.TestCase):
    def test_keys_search_and_listing(self):
        sniffer = Sniffer()
        self.addCleanup(sniffer.close)
        terminal = Terminal()  # Wine gives the program a console on it
        self.addCleanup(terminal.close)
        # Wine's console draws on the terminal: keep reading it so it never blocks.
        drain = threading.Thread(target=terminal.read_available, args=(600,), daemon=True)
        ready = go_file(self)
        process = terminal.spawn(
            wine([tool_path("FINDWERK_KEYS"), tool_path(), "@search:s", "@banner:q", "@quit:x"]),
            stderr=subprocess.PIPE, env=dict(os.environ, KEYS_GO=ready))
        drain.start()
        console = ErrorStream(process)
        self.addCleanup(console.close)
        console.wait_for(BANNER, timeout=120)
        go(ready, "search")
        console.wait_for(NOTICE, timeout=30)
        seen = sniffer.wait_for(1)
        self.assertEqual([(destination, payload) for _, destination, payload in seen],
                         [("255.255.255.255", REQUEST)])
        send_datagram(REPLY + b"plc-linux-1", source="127.0.0.2")
        send_datagram(REPLY + b"plc-linux-2", source="127.0.0.3")
        console.wait_for("#2   plc-linux-2   127.0.0.3\n", timeout=30)
        go(ready, "banner")
        console.wait_for(BANNER, count=2, timeout=30)
        go(ready, "quit")
        self.assertEqual(process.wait(60), 0)
        self.assertEqual(console.text(),
                         BANNER + NOTICE
                         + "#1   plc-linux-1   127.0.0.2\n"
                         + "#2   plc-linux-2   127.0.0.3\n"
                         + BANNER)


class WindowsKeysTest(unittest.TestCase):
    def run_console(self, *presses, env=None):
        """The tool under the keys helper, whose delays count from the
        moment the tool has shown its banner."""
        ready = self.ready = go_file(self)
        env = dict(env or os.environ, KEYS_GO=ready)
        terminal = Terminal()  # Wine gives the program a console on it
        self.addCleanup(terminal.close)
        drain = threading.Thread(target=terminal.read_available, args=(600,), daemon=True)
        process = terminal.spawn(wine([tool_path("FINDWERK_KEYS"), tool_path()] + list(presses)),
                                 stderr=subprocess.PIPE, env=env)
        drain.start()
        console = ErrorStream(process)
        self.addCleanup(console.close)
        console.wait_for(BANNER, timeout=120)
        go(ready)
        return process, console

    def test_an_extended_key_is_two_codes_the_second_a_search(self):
        """Delete's second code acts without a further key."""
        process, console = self.run_console("@delete:\x7f", "@quit:x")
        go(self.ready, "delete")
        console.wait_for(BANNER + BANNER + NOTICE, timeout=30)
        go(self.ready, "quit")
        self.assertEqual(process.wait(60), 0)
        self.assertEqual(console.text(), BANNER + BANNER + NOTICE)

    def test_a_key_held_down_acts_once_for_each_repeat(self):
        """One key event with a repeat count of three (a key held down) is
        three keys: three banners, not one."""
        process, console = self.run_console("@held:\\*3b", "@quit:x")
        go(self.ready, "held")
        console.wait_for(BANNER * 4, timeout=30)
        go(self.ready, "quit")
        self.assertEqual(process.wait(60), 0)
        self.assertEqual(console.text(), BANNER * 4)

    def test_the_wait_and_the_read_agree_on_every_key(self):
        """F5 gives its two codes (two banners) and the listing goes on
        without a further key; the bytes 0xFE and 0xFF are keys like any
        other (once taken for the keyboard's failure and end)."""
        process, console = self.run_console("@f5:\\F5", "@high:\\xfe\\xff", "@quit:x")
        go(self.ready, "f5")
        console.wait_for(BANNER * 3, timeout=30)
        send_datagram(REPLY + b"after-f5", source="127.0.0.2")
        console.wait_for("#1   after-f5   127.0.0.2\n", timeout=30)
        go(self.ready, "high")
        console.wait_for(BANNER * 2, count=2, timeout=30)
        go(self.ready, "quit")
        self.assertEqual(process.wait(60), 0)
        self.assertEqual(console.text(), BANNER * 3 + "#1   after-f5   127.0.0.2\n" + BANNER * 2)

    def test_piped_keys_in_cmd_search_and_end(self):
        sniffer = Sniffer(broadcasts_only=True)
        self.addCleanup(sniffer.close)
        tool = "Z:" + tool_path().replace("/", "\\")
        result = subprocess.run(wine(["cmd", "/c", f"echo sx| {tool}"]), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=180)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr.decode("latin-1").replace("\r\n", "\n"), BANNER + NOTICE)
        self.assertEqual([payload for _, _, payload in sniffer.datagrams()], [REQUEST])

    def test_keys_from_a_file_are_bytes(self):
        """s, Ctrl+Z, s, CR, LF from a file: five keys, as on Linux. Ctrl+Z
        does not end the input, and CR LF is two keys, not one: two searches
        and three banners after the first."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        keys = os.path.join(folder, "keys.txt")
        with open(keys, "wb") as out:
            out.write(b"s\x1as\r\n")
        # As on Windows, in cmd: findwerk.exe < keys.txt.
        tool = "Z:" + tool_path().replace("/", "\\")
        result = subprocess.run(wine(["cmd", "/c", f"{tool} < Z:{keys.replace('/', chr(92))}"]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                timeout=180)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr.decode("latin-1").replace("\r\n", "\n"),
                         BANNER + NOTICE + BANNER + NOTICE + BANNER + BANNER)

    def test_keys_act_at_once(self):
        """From each press to its request on the wire, then from x to the end."""
        sniffer = Sniffer(broadcasts_only=True)
        self.addCleanup(sniffer.close)
        report = tempfile.NamedTemporaryFile(delete=False)
        report.close()
        self.addCleanup(os.unlink, report.name)

        def wait_for_press(count):
            deadline = time.monotonic() + 60
            while True:
                with open(report.name) as lines:
                    if len(lines.readlines()) >= count:
                        return time.monotonic()
                self.assertLess(time.monotonic(), deadline, "the helper never pressed")
                time.sleep(0.001)

        process, console = self.run_console("1500:s", "2800:s", "4200:s", "5600:x",
                                            env=dict(os.environ, KEYS_REPORT=report.name))
        listing = []  # before the first press
        for number in range(3):
            sent = time.monotonic()
            send_datagram(REPLY + b"reference-%d" % number, source="127.0.0.2")
            console.wait_for(f"   reference-{number}   127.0.0.2\n", timeout=30)
            listing.append(time.monotonic() - sent)
        took = []
        for searches in (1, 2, 3):
            pressed = wait_for_press(searches)
            while len(sniffer.seen) < searches:
                sniffer.collect()
                # Only a request that never comes fails here; how late one
                # may be is held against the listing's reference below.
                if time.monotonic() - pressed >= 60:
                    with open(report.name) as lines:
                        helper = lines.read().split()
                    self.fail(f"search {searches}: no request on the wire in 60 s; the helper reported {helper}, "
                              f"the tool {'ended with ' + str(process.poll()) if process.poll() is not None else 'runs'}"
                              f" and printed {console.text()!r}; seen: {sniffer.seen}")
            took.append(time.monotonic() - pressed)
        pressed = wait_for_press(4)
        took.append(wait_for_press(5) - pressed)  # the helper saw the tool end
        self.assertEqual(process.wait(60), 0)
        print(f"key latencies under Wine (s): {['%.3f' % t for t in took]}, "
              f"listing: {['%.3f' % t for t in listing]}", file=sys.stderr)
        self.assertLess(max(took), max(WINE_BOUND, TIMES_THE_LISTING * max(listing)), (took, listing))


class WindowsNoRouteTest(unittest.TestCase):
    def test_a_search_without_a_route_reports_the_real_reason(self):
        terminal = Terminal()  # Wine gives the program a console on it
        self.addCleanup(terminal.close)
        drain = threading.Thread(target=terminal.read_available, args=(600,), daemon=True)
        ready = go_file(self)
        process = terminal.spawn(
            in_namespace_without_route(wine([tool_path("FINDWERK_KEYS"), tool_path(), "0:s"])),
            stderr=subprocess.PIPE, env=dict(os.environ, KEYS_GO=ready))
        drain.start()
        console = ErrorStream(process)
        self.addCleanup(console.close)
        console.wait_for(BANNER, timeout=120)
        go(ready)
        self.assertEqual(process.wait(60), 1)
        self.assertEqual(console.text(),
                         BANNER + NOTICE
                         + "Error: Could send via socket (1).<0x12D687, QEL Discover Host>, <(null)>\n"
                         + "\nEXCEPTION: SendMessage \n"
                         + "The network cannot be reached from this host at this time."
                         + "\nEXCEPTION: Discover UDP  wait end ...")


class WindowsTwoNetworksTest(unittest.TestCase):
    def test_one_search_finds_the_devices_on_both_networks(self):
        responders = []
        for name, address in (("plc-one", "198.18.1.2"), ("plc-two", "198.18.2.2")):
            responder = Responder(name, on_host(name, address, wine([tool_path("FINDWERK_RESPONDER")])))
            self.addCleanup(responder.close)
            responders.append(responder)
        terminal = Terminal()
        self.addCleanup(terminal.close)
        drain = threading.Thread(target=terminal.read_available, args=(600,), daemon=True)
        ready = go_file(self)
        process = terminal.spawn(
            on_two_link_host("findwerk-pc", wine([tool_path("FINDWERK_KEYS"), tool_path(), "@search:s", "@quit:x"])),
            stderr=subprocess.PIPE, env=dict(os.environ, KEYS_GO=ready))
        drain.start()
        for link, responder in zip(("eth1", "eth2"), responders):
            join_hosts(process.pid, responder.process.pid, first_link=link)
        for responder in responders:
            responder.wait_for(START, timeout=120)
        console = ErrorStream(process)
        self.addCleanup(console.close)
        console.wait_for(BANNER, timeout=120)
        go(ready, "search")
        console.wait_for("plc-one  IP List:    198.18.1.2\n", timeout=30)
        console.wait_for("plc-two  IP List:    198.18.2.2\n", timeout=30)
        go(ready, "quit")
        self.assertEqual(process.wait(60), 0)
        self.assertEqual(console.text().count(NOTICE), 1)


class WindowsPortTest(unittest.TestCase):
    def test_a_port_held_elsewhere_gives_the_windows_code(self):
        result = subprocess.run(with_port_taken(wine([tool_path()])), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=180)
        self.assertEqual((result.returncode, result.stderr.decode("latin-1")),
                         (1, "bind() failed! Error: unknown error(10048)."))


class WindowsOwnWindowTest(unittest.TestCase):
    """Started as by a double-click, alone on its console, its keyboard and
    error stream there: a failure at the start stays readable until a key
    is pressed. Wine draws such a console nowhere and cannot read it back,
    so the pause shows only as a program that has not ended: it is given
    three times as long as the same failure takes on a shared console."""

    def test_a_failure_waits_for_a_key_before_the_window_closes(self):
        for program in (tool_path(), tool_path("FINDWERK_RESPONDER")):
            with self.subTest(program=os.path.basename(program)):
                terminal = Terminal()
                self.addCleanup(terminal.close)
                drain = threading.Thread(target=terminal.read_available, args=(600,), daemon=True)
                drain.start()
                started = time.monotonic()
                shared = terminal.spawn(with_port_taken(wine([tool_path("FINDWERK_KEYS"), program])),
                                        stderr=subprocess.PIPE)
                self.assertEqual(shared.wait(120), 1)
                shared.stderr.close()
                failure_takes = time.monotonic() - started
                ready = go_file(self)
                process = terminal.spawn(
                    with_port_taken(wine([tool_path("FINDWERK_KEYS"), "--own-console", program, "0:q"])),
                    env=dict(os.environ, KEYS_GO=ready))
                self.addCleanup(lambda: process.poll() is None and process.kill())
                with self.assertRaises(subprocess.TimeoutExpired, msg="it waits for a key"):
                    process.wait(3 * failure_takes)
                go(ready)
                self.assertEqual(process.wait(120), 1)

    def test_a_failure_with_the_keyboard_elsewhere_does_not_wait(self):
        """From a terminal, keys from a file and the port taken: no pause."""
        with tempfile.TemporaryFile() as keys:
            keys.write(b"sx")
            keys.seek(0)
            terminal = Terminal()
            self.addCleanup(terminal.close)
            process = terminal.spawn(with_port_taken(wine([tool_path()])), stdin=keys)
            self.addCleanup(lambda: process.poll() is None and process.kill())
            deadline = time.monotonic() + 120
            while process.poll() is None and time.monotonic() < deadline:
                terminal.read_available(0.1)
            self.assertEqual(process.poll(), 1)
            self.assertNotIn("Beenden mit beliebiger Taste", terminal.text())


class WindowsResponderTest(unittest.TestCase):
    def test_answers_a_request_with_its_host_name(self):
        sniffer = Sniffer()
        self.addCleanup(sniffer.close)
        responder = Responder("plc-win", wine([tool_path("FINDWERK_RESPONDER")]))
        self.addCleanup(responder.close)
        responder.wait_for(START, timeout=120)
        send_datagram(REQUEST, source="127.0.0.2")
        answer = REPLY + b"plc-win  IP List: "
        seen = sniffer.wait_for(2, timeout=10)
        self.assertIn(("255.255.255.255", answer), [(d, p) for _, d, p in seen])
        self.assertEqual(responder.text(), START)


class WindowsResponderLinksTest(test_networks.ResponderLinksTest):
    """The Windows responder, too, replies only on the link a request came
    in on, which WSARecvMsg tells it."""

    START_TIMEOUT = 120

    def responder(self):
        return wine([tool_path("FINDWERK_RESPONDER")])


if __name__ == "__main__":
    unittest.main()
