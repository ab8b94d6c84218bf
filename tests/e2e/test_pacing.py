"""Requests go on the wire at most once per 100 ms, whatever the keys: a
search shows its notice at once, and its request waits for its turn, shared
by every search in between. Keys at a human pace, and x, are not delayed."""
import os
import subprocess
import threading
import time
import unittest

from harness import (BANNER, NOTICE, REQUEST, Console, ErrorStream, Sniffer, assert_private_namespace, join_hosts,
                     on_host, on_two_link_host, tool_path)

LEAST = 0.1  # seconds between two requests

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

    def test_presses_on_a_terminal(self):
        cases = [
            # keys with the pause before each, requests expected, their least and greatest gap
            {"name": "two presses 20 ms apart", "presses": [(0, "s"), (0.02, "s")], "requests": 2,
             "gap": (LEAST * 0.9, LEAST * 3)},
            {"name": "two presses 300 ms apart", "presses": [(0, "s"), (0.3, "s")], "requests": 2,
             "gap": (0.3 * 0.9, 0.3 + LEAST)},
            {"name": "three at once, the last x", "presses": [(0, "ssx")], "requests": 1, "gap": None},
        ]
        for case in cases:
            with self.subTest(case["name"]):
                sniffer = Sniffer(broadcasts_only=True)
                self.addCleanup(sniffer.close)
                console = Console()
                self.addCleanup(console.close)
                console.wait_for(BANNER)
                pressed = None
                for pause, keys in case["presses"]:
                    time.sleep(pause)
                    console.press(keys)
                    pressed = time.monotonic()
                searches = sum(keys.count("s") for _, keys in case["presses"])
                console.wait_for(NOTICE, count=searches)
                if "x" not in case["presses"][-1][1]:
                    deadline = time.monotonic() + 10
                    while len(self.requests(sniffer, 0.01)) < case["requests"] and time.monotonic() < deadline:
                        pass
                    console.press("x")
                self.assertEqual(console.wait(), 0)
                ended = time.monotonic() - pressed
                requests = self.requests(sniffer)
                self.assertEqual(len(requests), case["requests"], requests)
                if case["gap"]:
                    low, high = case["gap"]
                    self.assertTrue(low <= requests[1] - requests[0] <= high, requests)
                else:
                    self.assertLess(ended, 0.5, "x waited for the paced request")
                self.assertEqual(console.text(), BANNER + NOTICE * searches)
                self.doCleanups()

    def test_piped_keys_make_no_broadcast_storm(self):
        """yes s for three seconds: at most about ten requests a second."""
        sniffer = Sniffer(broadcasts_only=True)
        self.addCleanup(sniffer.close)
        with open(os.devnull, "wb") as null:
            tool = subprocess.Popen([tool_path()], stdin=subprocess.PIPE, stderr=null)
        start = time.monotonic()
        try:
            while time.monotonic() - start < 3:
                tool.stdin.write(b"s" * 4096)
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
        """printf sx | findwerk, over and over for three seconds: each run
        keeps the port until its request's 100 ms are over, so that the next
        cannot send sooner."""
        sniffer = Sniffer(broadcasts_only=True)
        self.addCleanup(sniffer.close)
        start = time.monotonic()
        runs = 0
        while time.monotonic() - start < 3:
            subprocess.run([tool_path()], input=b"sx", stderr=subprocess.DEVNULL, check=True)
            runs += 1
        took = time.monotonic() - start
        requests = self.requests(sniffer)
        self.assertEqual(len(requests), runs)
        self.assertLessEqual(len(requests), took / LEAST + 2, f"{len(requests)} requests in {took:.1f} s")
        self.assertGreaterEqual(min(b - a for a, b in zip(requests, requests[1:])), LEAST * 0.9)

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
        go = f"/tmp/findwerk-pacing-{os.getpid()}"
        self.addCleanup(lambda: os.path.exists(go) and os.unlink(go))
        listing = f"{go}.listing"
        self.addCleanup(lambda: os.path.exists(listing) and os.unlink(listing))
        with open(listing, "wb") as output:
            console = subprocess.Popen(on_two_link_host("findwerk-pc", ["sh", "-c", script, go, tool_path()]),
                                       stdin=subprocess.PIPE, stderr=output)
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
