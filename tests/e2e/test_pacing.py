"""Requests go on the wire at most once per 100 ms, whatever the keys: a
search shows its notice at once, and its request waits for its turn, shared
by every search in between. Keys at a human pace, and x, are not delayed."""
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import (BANNER, NOTICE, PORT, REPLY, REQUEST, Console, ErrorStream, Sniffer, assert_private_namespace, join_hosts,
                     on_host, on_two_link_host, tool_path, wait_until)

LEAST = 0.1  # seconds between two requests
# With every core busy the scheduler may keep a runnable program waiting
# for some tens of milliseconds at any moment, which a single reference
# measurement need not have met: a bound taken from the run is never
# tighter than this. The faults these bounds catch cost a whole pacing
# interval or a second's wait.
SCHEDULING = 0.05
# Loops go on until they have seen what they count, never for a fixed
# time: a busy machine only makes them take longer, up to this.
PATIENCE = 50
RUNS = 10


def end_if_running(process):
    """Ends a program a failed test left running, by the pid it holds."""
    if process.poll() is None:
        process.kill()
        process.wait()

# A device that answers every request at once, by broadcast, and says so.
DEVICE = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("0.0.0.0", 21999))
print("listening", file=sys.stderr, flush=True)
reply = b"0x12D687, QEL Client " + sys.argv[1].encode() + b"  IP List: "
while True:
    if b"0x12D687, QEL Discover Host" in s.recv(2048):
        s.sendto(reply, ("255.255.255.255", 21999))
        print("sent", file=sys.stderr, flush=True)
"""


def setUpModule():
    assert_private_namespace()


class PacingTest(unittest.TestCase):
    def requests(self, sniffer, wait=0.3):
        """The kernel's times of the requests seen so far."""
        sniffer.datagrams(wait)
        return [when for (_, _, payload), when in zip(sniffer.seen, sniffer.times) if payload == REQUEST]

    def time_to_end_on_x(self):
        """How long the tool takes here and now from x to its end, with no
        request to hold the port for: the reference for a run's own end."""
        console = Console()
        self.addCleanup(console.close)
        console.wait_for(BANNER)
        pressed = time.time()
        console.press("x")
        self.assertEqual(console.process.wait(60), 0)
        return time.time() - pressed

    def test_presses_on_a_terminal(self):
        """Each bound is the promise itself or taken from this run: a press's
        own time from key to wire (the reference, measured on the first
        press) bounds how late a request may be, not a fixed figure that a
        loaded machine can break."""
        cases = [
            # keys with the pause before each, requests expected (two searches each)
            {"name": "two presses 20 ms apart", "presses": [(0, "s"), (0.02, "s")], "requests": 2},
            {"name": "two presses 300 ms apart", "presses": [(0, "s"), (0.3, "s")], "requests": 2},
            # x comes while the second search's request waits for its turn:
            # that request is still sent, then the port held for its 100 ms.
            {"name": "three at once, the last x", "presses": [(0, "ssx")], "requests": 2},
        ]
        exit_reference = self.time_to_end_on_x()
        for case in cases:
            with self.subTest(case["name"]):
                sniffer = Sniffer(broadcasts_only=True)
                self.addCleanup(sniffer.close)
                console = Console()
                self.addCleanup(console.close)
                console.wait_for(BANNER)
                # The port was taken before the banner showed: from now on a
                # first request is not held back for its 100 ms.
                time.sleep(LEAST)
                # On the kernel's clock, as the requests' times are, and taken
                # before the write: the tool may read the key and send before
                # the write returns.
                pressed = []
                for pause, keys in case["presses"]:
                    time.sleep(pause)
                    pressed.append(time.time())
                    console.press(keys)
                searches = sum(keys.count("s") for _, keys in case["presses"])
                console.wait_for(NOTICE, count=searches)
                if "x" not in case["presses"][-1][1]:
                    deadline = time.monotonic() + 10
                    while len(self.requests(sniffer, 0.01)) < case["requests"] and time.monotonic() < deadline:
                        pass
                    console.press("x")
                status = console.process.wait(60)
                ended = time.time()
                self.assertEqual(status, 0)
                console.wait()  # and what it wrote last
                requests = self.requests(sniffer)
                self.assertEqual(len(requests), case["requests"], requests)
                reference = requests[0] - pressed[0]  # key to wire, this run
                allowance = max(3 * reference + 0.01, SCHEDULING)
                # The second search's time: its press's.
                second = [when for when, (_, keys) in zip(pressed, case["presses"]) for key in keys if key == "s"][1]
                self.assertGreaterEqual(requests[1] - requests[0], LEAST, requests)
                self.assertGreaterEqual(requests[1], second, "a request before its key")
                due = max(second, requests[0] + LEAST)
                self.assertLessEqual(requests[1], due + allowance, f"late beyond {allowance:.3f} s")
                if "x" in case["presses"][-1][1]:
                    self.assertLessEqual(ended - requests[1], LEAST + allowance + 3 * exit_reference,
                                         "x held the port beyond the last request's 100 ms")
                self.assertEqual(console.text(), BANNER + NOTICE * searches)
                self.doCleanups()

    def test_piped_keys_make_no_broadcast_storm(self):
        """s piped without pause until ten requests are on the wire: at most
        about ten requests a second, however slowly the machine runs."""
        sniffer = Sniffer(broadcasts_only=True)
        self.addCleanup(sniffer.close)
        with open(os.devnull, "wb") as null:
            tool = subprocess.Popen([tool_path()], stdin=subprocess.PIPE, stderr=null)
        self.addCleanup(end_if_running, tool)
        start = time.monotonic()
        try:
            while len(self.requests(sniffer, 0)) < 10:
                self.assertLess(time.monotonic() - start, PATIENCE, "ten requests on the wire")
                tool.stdin.write(b"s" * 4096)
                tool.stdin.flush()
            tool.stdin.close()
        except BrokenPipeError:
            pass
        self.assertEqual(tool.wait(60), 0)
        took = time.monotonic() - start
        requests = self.requests(sniffer)
        self.assertGreaterEqual(len(requests), 10)
        self.assertLessEqual(len(requests), took / LEAST + 2, f"{len(requests)} requests in {took:.1f} s")
        self.assertGreaterEqual(min(b - a for a, b in zip(requests, requests[1:])), LEAST * 0.9)

    def test_a_loop_of_runs_makes_no_broadcast_storm(self):
        """printf sx | findwerk, run after run: each run
        keeps the port until its request's 100 ms are over, so that the next
        cannot send sooner."""
        sniffer = Sniffer(broadcasts_only=True)
        self.addCleanup(sniffer.close)
        start = time.monotonic()
        runs = 0
        while runs < RUNS:
            self.assertLess(time.monotonic() - start, PATIENCE, f"{RUNS} runs")
            subprocess.run([tool_path()], input=b"sx", stderr=subprocess.DEVNULL, check=True, timeout=60)
            runs += 1
        took = time.monotonic() - start
        requests = self.requests(sniffer)
        self.assertEqual(len(requests), runs)
        self.assertLessEqual(len(requests), took / LEAST + 2, f"{len(requests)} requests in {took:.1f} s")
        self.assertGreaterEqual(min(b - a for a, b in zip(requests, requests[1:])), LEAST * 0.9)

    def test_a_loop_of_runs_ended_by_signals_makes_no_broadcast_storm(self):
        """A run that searches and is then ended by a signal once its request
        is on the wire, run after run: each run holds the
        port until its request's 100 ms are over, then ends by the signal."""
        for name in ("SIGTERM", "SIGINT", "SIGHUP"):
            with self.subTest(name):
                sniffer = Sniffer(broadcasts_only=True)
                self.addCleanup(sniffer.close)
                start = time.monotonic()
                runs = 0
                held = []  # from each run's request to its end
                while runs < RUNS:
                    self.assertLess(time.monotonic() - start, PATIENCE, f"{RUNS} runs")
                    tool = subprocess.Popen([tool_path()], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.addCleanup(end_if_running, tool)
                    stream = ErrorStream(tool)
                    tool.stdin.write(b"s")
                    tool.stdin.flush()
                    stream.wait_for(NOTICE)
                    wait_until(lambda: len(self.requests(sniffer, 0.01)) > runs, "the run's request is on the wire")
                    tool.send_signal(getattr(signal, name))
                    self.assertEqual(tool.wait(30), -getattr(signal, name), "ended by the signal")
                    held.append(time.time() - self.requests(sniffer, 0)[-1])
                    tool.stdin.close()
                    stream.close()
                    runs += 1
                took = time.monotonic() - start
                requests = self.requests(sniffer)
                self.assertLessEqual(len(requests), runs)
                self.assertGreaterEqual(len(requests), 2)
                self.assertLessEqual(len(requests), took / LEAST + 2, f"{len(requests)} requests in {took:.1f} s")
                self.assertGreaterEqual(min(b - a for a, b in zip(requests, requests[1:])), LEAST)
                self.assertGreaterEqual(min(held), LEAST, "the port held for the request's 100 ms")
                self.doCleanups()

    def test_loops_of_runs_ended_at_any_moment_by_signals_the_tool_cannot_hold(self):
        """s at once, then a signal the tool does not handle (SIGUSR1) or
        cannot (SIGKILL) at a random moment 10 to 300 ms later, run after
        run: a run's first request waits 100 ms after it took the port, and
        only one run holds the port, so the requests keep their gaps."""
        chance = random.Random(os.getpid())
        for name in ("SIGKILL", "SIGUSR1"):
            with self.subTest(name):
                sniffer = Sniffer(broadcasts_only=True)
                self.addCleanup(sniffer.close)
                start = time.monotonic()
                # A loaded machine may start a run so slowly that the signal
                # comes before its request: runs go on until three requests
                # are on the wire, whatever the load.
                while len(self.requests(sniffer, 0)) < 3:
                    self.assertLess(time.monotonic() - start, PATIENCE, "three requests on the wire")
                    tool = subprocess.Popen([tool_path()], stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
                    self.addCleanup(end_if_running, tool)
                    tool.stdin.write(b"s")
                    tool.stdin.flush()
                    time.sleep(chance.uniform(0.01, 0.3))
                    tool.send_signal(getattr(signal, name))
                    self.assertEqual(tool.wait(30), -getattr(signal, name))
                    tool.stdin.close()
                    sniffer.datagrams(0.01)
                requests = self.requests(sniffer)
                self.assertGreaterEqual(len(requests), 3)
                self.assertGreaterEqual(min(b - a for a, b in zip(requests, requests[1:])), LEAST, requests)
                self.doCleanups()

    def test_gaps_on_the_wire_with_the_listing_stalled_under_a_flood(self):
        """A flood of replies, a reader of the listing that stalls, and every
        core busy: a search's send may be late, behind the listing or for
        want of a core, and the next request still keeps its 100 ms from
        when the last one went on the wire."""
        sniffer = Sniffer(broadcasts_only=True)
        self.addCleanup(sniffer.close)
        tool = subprocess.Popen([tool_path()], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(tool.wait)
        stop = threading.Event()

        def flood():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                while not stop.is_set():
                    for i in range(200):
                        s.sendto(REPLY + b"flood-%d-" % i + b"x" * 400, ("127.0.0.1", PORT))
                    time.sleep(0.001)

        def stalling_reader():
            """Stalls for 90 ms, then reads all that comes for 150 ms, over
            and over: a send that waits behind a stall is late, and the
            next one, due in the reading time, is not."""
            began = time.monotonic()
            while True:
                phase = (time.monotonic() - began) % 0.24
                if phase < 0.09 and not stop.is_set():
                    time.sleep(0.09 - phase)
                elif not tool.stderr.read1(65536):
                    return

        # Every core busy as well: a send may be late for want of a core too.
        for _ in range(2 * (os.cpu_count() or 1)):
            busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
            self.addCleanup(busy.wait)
            self.addCleanup(busy.kill)
        threads = [threading.Thread(target=flood), threading.Thread(target=stalling_reader)]
        for thread in threads:
            thread.start()
        try:
            started = time.monotonic()
            while len(self.requests(sniffer, 0)) < 5:
                self.assertLess(time.monotonic() - started, PATIENCE, "five requests on the wire")
                tool.stdin.write(b"s")
                tool.stdin.flush()
                time.sleep(0.01)
        finally:
            stop.set()
            tool.stdin.write(b"x")
            tool.stdin.close()
            self.assertEqual(tool.wait(60), 0)
            for thread in threads:
                thread.join()
            tool.stderr.close()
        requests = self.requests(sniffer)
        self.assertGreaterEqual(len(requests), 3)
        self.assertGreaterEqual(min(b - a for a, b in zip(requests, requests[1:])), LEAST)

    def test_a_piped_storm_on_two_links_loses_no_reply(self):
        """Ten thousand piped searches on a host with two links, a device on
        each that answers at once: every reply that reaches the host is listed."""
        devices = []
        for name, address in (("plc-one", "198.18.1.2"), ("plc-two", "198.18.2.2")):
            process = subprocess.Popen(on_host(name, address, ["python3", "-c", DEVICE, name]),
                                       stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
            device = ErrorStream(process)
            self.addCleanup(device.close)
            devices.append(device)
        script = ('while ! [ -e "$0" ]; do sleep 0.01; done; exec "$@"')
        folder = tempfile.TemporaryDirectory()  # under TMPDIR
        self.addCleanup(folder.cleanup)
        go = os.path.join(folder.name, "go")
        listing = os.path.join(folder.name, "listing")
        with open(listing, "wb") as output:
            console = subprocess.Popen(on_two_link_host("findwerk-pc", ["sh", "-c", script, go, tool_path()]),
                                       stdin=subprocess.PIPE, stderr=output)
        # The same process from the host's shell that waits for go to the
        # tool: ended if the test fails before either ends by itself.
        self.addCleanup(end_if_running, console)
        for link, device in zip(("eth1", "eth2"), devices):
            join_hosts(console.pid, device.process.pid, first_link=link)
        for device in devices:
            device.wait_for("listening\n")
        open(go, "w").close()
        writer = threading.Thread(target=lambda: (console.stdin.write(b"s" * 10000), console.stdin.close()))
        writer.start()
        self.assertEqual(console.wait(120), 0)
        writer.join()
        with open(listing, "rb") as output:
            listed = [line for line in output.read().decode("latin-1").splitlines() if line.startswith("#")]
        sent = sum(device.text().count("sent\n") for device in devices)
        self.assertGreater(sent, 0)
        self.assertEqual(len(listed), sent, "every reply that reached the host is listed")


if __name__ == "__main__":
    unittest.main()
