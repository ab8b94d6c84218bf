"""Hosts with several networks: a search sends one request out of every
link, chosen by the link's index, so that labelled addresses and one
address on two links neither double nor hide a network; a link that cannot
take its copy is named, and the search goes on."""
import json
import os
import re
import shutil
import platform
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (REQUEST, TIMEOUT, Capture, Console, Responder, assert_private_namespace, join_hosts, on_host,
                     on_linked_host, tool_path, wait_for_own_namespace, wait_until)

START = "--- Starte discover Thread ---\n"
NOTICE = "\nStarte Suche ... \n"
FIREWALL = ("nft add table ip fw && nft add chain ip fw out '{ type filter hook output priority 0; }'"
            " && for link in %s; do nft add rule ip fw out oifname $link udp dport 21999 drop; done")
DROPPED = ("The requested address is a broadcast address, but the appropriate flag was not set.")
HERE = os.path.dirname(os.path.abspath(__file__))
LABEL = f"{sys.executable} {HERE}/netlink_label.py"
WITHOUT_NETLINK = [sys.executable, os.path.join(HERE, "without_netlink.py")]
NO_CARRIER = "the link has no carrier (its cable or its peer is down).\n"
# The kernel relabels a renamed link's further addresses with the new name,
# cut to make room for ":2" where it is 15 characters long: no link's name.
RENAME = ("ip link set plant-network-a down && ip link set plant-network-a name plant-network-b"
          " && ip link set plant-network-b up")


def setUpModule():
    assert_private_namespace()


def device(link, name, address, setup="true"):
    """A device on the console host's `link`: a responder on a host of its own."""
    return {"link": link, "name": name, "address": address, "setup": setup}


# Each layout: the console host's set-up, its devices, and per search the
# requests each device's network hears (None where its link is gone), the
# devices listed and the links named as missed. "between" runs on the console host after the first search.
LAYOUTS = [
    {"name": "labelled second addresses on both ends of a cable",
     "console": "ip addr add 198.18.1.1/24 dev eth1 && ip addr add 198.18.1.5/24 dev eth1 label eth1:1",
     "devices": [device("eth1", "plc-one", "198.18.1.2", "ip addr add 198.18.1.6/24 dev eth0 label eth0:1")],
     "searches": [{"requests": [1], "listed": ["plc-one  IP List:    198.18.1.2"], "missed": []}]},
    {"name": "one address on two links",
     "console": "ip addr add 198.18.1.1/24 dev eth1 && ip addr add 198.18.1.1/24 dev eth2",
     "devices": [device("eth1", "plc-one", "198.18.1.2"), device("eth2", "plc-two", "198.18.1.3")],
     "searches": [{"requests": [1, 1],
                   "listed": ["plc-one  IP List:    198.18.1.2", "plc-two  IP List:    198.18.1.3"],
                   "missed": []}]},
    {"name": "a firewall drop on one of three links",
     "console": ("ip addr add 198.18.1.1/24 dev eth1 && ip addr add 198.18.2.1/24 dev eth2"
                 " && ip addr add 198.18.3.1/24 dev eth3 && " + FIREWALL % "eth3"),
     "devices": [device("eth1", "plc-one", "198.18.1.2"), device("eth2", "plc-two", "198.18.2.2"),
                 device("eth3", "plc-three", "198.18.3.2")],
     "searches": [{"requests": [1, 1, 0],
                   "listed": ["plc-one  IP List:    198.18.1.2", "plc-two  IP List:    198.18.2.2"],
                   "missed": ["Error: Could not send via link eth3 (198.18.3.1): " + DROPPED + "\n"]}]},
    {"name": "labels of every kind: the link's name, with a suffix, another name, set by netlink",
     "console": ("ip addr add 198.18.1.1/24 dev eth1 label eth1 && ip addr add 198.18.2.1/24 dev eth2 label eth2:1"
                 " && ip addr add 198.18.3.1/24 dev eth3 label eth3X && " + LABEL + " eth4 198.18.4.1/24 mgmt"),
     "devices": [device("eth1", "plc-one", "198.18.1.2"), device("eth2", "plc-two", "198.18.2.2"),
                 device("eth3", "plc-three", "198.18.3.2"), device("eth4", "plc-four", "198.18.4.2")],
     "searches": [{"requests": [1, 1, 1, 1],
                   "listed": ["plc-one  IP List:    198.18.1.2", "plc-two  IP List:    198.18.2.2",
                              "plc-three  IP List:    198.18.3.2", "plc-four  IP List:    198.18.4.2"],
                   "missed": []}]},
    {"name": "a long link renamed: its second address labelled by the kernel",
     "console": ("ip addr add 198.18.1.1/24 dev eth1 && ip addr add 198.18.2.1/24 dev plant-network-a"
                 " && ip addr add 198.18.2.5/24 dev plant-network-a"),
     "after": RENAME,
     "devices": [device("eth1", "plc-one", "198.18.1.2"), device("plant-network-a", "plc-two", "198.18.2.2")],
     "searches": [{"requests": [1, 1],
                   "listed": ["plc-one  IP List:    198.18.1.2", "plc-two  IP List:    198.18.2.2"],
                   "missed": []}]},
    {"name": "a link without carrier is named and not sent to",
     "console": "ip addr add 198.18.1.1/24 dev eth1 && ip addr add 198.18.2.1/24 dev eth2",
     "devices": [device("eth1", "plc-one", "198.18.1.2"), device("eth2", "plc-two", "198.18.2.2", "ip link set eth0 down")],
     "searches": [{"requests": [1, 0], "listed": ["plc-one  IP List:    198.18.1.2"],
                   "missed": ["Error: Could not send via link eth2 (198.18.2.1): " + NO_CARRIER]}]},
    {"name": "links that cannot be read (netlink refused): said, and the routed copy sent",
     "console": "ip addr add 198.18.1.1/24 dev eth1 && ip addr add 198.18.2.1/24 dev eth2",
     "wrap": WITHOUT_NETLINK,
     "devices": [device("eth1", "plc-one", "198.18.1.2"), device("eth2", "plc-two", "198.18.2.2")],
     "searches": [{"requests": [1, 0], "listed": ["plc-one  IP List:    198.18.1.2"],
                   "missed": ["Error: Could not read the network links (10013): " + DROPPED + "\n"]}]},
    {"name": "a link removed between two searches",
     "console": "ip addr add 198.18.1.1/24 dev eth1 && ip addr add 198.18.2.1/24 dev eth2",
     "devices": [device("eth1", "plc-one", "198.18.1.2"), device("eth2", "plc-two", "198.18.2.2")],
     "between": ["ip", "link", "del", "eth2"],
     "searches": [{"requests": [1, 1],
                   "listed": ["plc-one  IP List:    198.18.1.2", "plc-two  IP List:    198.18.2.2"],
                   "missed": []},
                  {"requests": [1, None], "listed": ["plc-one  IP List:    198.18.1.2"], "missed": []}]},
]


class LinkLayoutsTest(unittest.TestCase):
    def start(self, layout):
        """The devices and the console of a layout, joined and ready."""
        responders = []
        for each in layout["devices"]:
            argv = on_host(each["name"], each["address"], [tool_path("FINDWERK_RESPONDER")], each["setup"])
            responder = Responder(each["name"], argv)
            self.addCleanup(responder.close)
            responders.append(responder)
        links = [each["link"] for each in layout["devices"]]
        console = Console(on_linked_host("findwerk-pc", links, layout["console"],
                                         layout.get("wrap", []) + [tool_path()], layout.get("after", "true")))
        self.addCleanup(console.close)
        for link, responder in zip(links, responders):
            join_hosts(console.process.pid, responder.process.pid, first_link=link)
        for responder in responders:
            responder.wait_for(START)
        console.wait_for("Suche starten")
        return console, responders

    def search(self, console, responders, expected, searches_before):
        captures = [Capture(responder.process.pid, "eth0") if heard is not None else None
                    for responder, heard in zip(responders, expected["requests"])]
        before = len(console.text())
        console.press("s")
        console.wait_for(NOTICE, count=searches_before + 1)
        for text in expected["listed"]:
            console.wait_for(f"{text}\n", count=searches_before + 1)
        # Every device that heard the request has answered: nothing further comes.
        self.assertEqual([capture and capture.requests() for capture in captures], expected["requests"],
                         "requests heard on each device's network")
        shown = console.text()[before:]
        listing = sorted(line.split("   ", 1)[1] for line in shown.splitlines() if line.startswith("#"))
        self.assertEqual(listing, sorted(expected["listed"]), shown)
        self.assertEqual([line + "\n" for line in shown.splitlines() if line.startswith("Error")],
                         expected["missed"], shown)

    def test_every_link_hears_one_request_and_a_missed_link_is_named(self):
        for layout in LAYOUTS:
            if "wrap" in layout and platform.machine() != "x86_64":
                continue  # the seccomp filter is written for x86_64
            with self.subTest(layout["name"]):
                console, responders = self.start(layout)
                for number, expected in enumerate(layout["searches"]):
                    if number == 1:
                        subprocess.run(["nsenter", "-t", str(console.process.pid), "-n"] + layout["between"],
                                       check=True)
                    self.search(console, responders, expected, number)
                console.press("x")
                self.assertEqual(console.wait(), 0)
                self.doCleanups()

    def test_every_link_dropped_is_the_failed_search(self):
        layout = {"console": ("ip addr add 198.18.1.1/24 dev eth1 && ip addr add 198.18.2.1/24 dev eth2 && "
                              + FIREWALL % "eth1 eth2"),
                  "devices": [device("eth1", "plc-one", "198.18.1.2"), device("eth2", "plc-two", "198.18.2.2")]}
        console, _ = self.start(layout)
        console.press("s")
        self.assertEqual(console.wait(), 1)
        self.assertTrue(console.text().endswith(
            NOTICE + "Error: Could send via socket (1).<0x12D687, QEL Discover Host>, <(null)>\n"
            "\nEXCEPTION: SendMessage \n" + DROPPED + "\nEXCEPTION: Discover UDP  wait end ..."), console.text())


def ask_and_wait(destination):
    """A program that asks for a reply (a request to `destination`, port
    21999, from port 21999) and ends once one has come, with status 0, or
    after ten seconds with status 1."""
    code = ("import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1); s.bind(('0.0.0.0', 21999)); "
            "s.settimeout(10); s.sendto(b'0x12D687, QEL Discover Host', (sys.argv[1], 21999))\n"
            "while not s.recv(2048).startswith(b'0x12D687, QEL Client '): pass")
    return [sys.executable, "-c", code, destination]


class ResponderLinksTest(unittest.TestCase):
    """A responder on a host with three links answers on the link a request
    came in on, and on no other: no network hears replies it did not ask for.
    The Windows tests run it with the Windows responder."""

    START_TIMEOUT = TIMEOUT

    def responder(self):
        return [tool_path("FINDWERK_RESPONDER")]

    def test_a_request_on_one_link_draws_a_reply_on_that_link_only(self):
        links = ["eth1", "eth2", "eth3"]
        setup = " && ".join(f"ip addr add 198.18.{n}.1/24 dev eth{n}" for n in (1, 2, 3))
        responder = Responder("plc-multi", on_linked_host("plc-multi", links, setup, self.responder()))
        self.addCleanup(responder.close)
        peers = []
        for n in (1, 2, 3):
            peer = subprocess.Popen(on_host(f"peer-{n}", f"198.18.{n}.2", ["cat"]), stdin=subprocess.PIPE)
            self.addCleanup(peer.wait)
            self.addCleanup(peer.stdin.close)
            join_hosts(responder.process.pid, peer.pid, first_link=f"eth{n}")
            peers.append(peer)
        responder.wait_for(START, timeout=self.START_TIMEOUT)
        for asking, destination in ((0, "255.255.255.255"), (1, "198.18.2.1")):
            with self.subTest(destination=destination):
                others = [Capture(peer.pid, "eth0") for number, peer in enumerate(peers) if number != asking]
                subprocess.run(["nsenter", "-t", str(peers[asking].pid), "-n"] + ask_and_wait(destination),
                               check=True, timeout=30)
                for capture in others:
                    self.assertEqual(capture.datagrams(), [], "a link where nobody asked heard the responder")


def broadcast_request():
    """A program that broadcasts one request and ends."""
    return [sys.executable, "-c", "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1); "
            "s.sendto(b'0x12D687, QEL Discover Host', ('255.255.255.255', 21999))"]


def on_responder_host(responder_pid, argv, **kwargs):
    """argv run in the network namespace of the responder's host."""
    return subprocess.Popen(["nsenter", "-t", str(responder_pid), "-n"] + argv, **kwargs)


class NoReplyElsewhereTest(unittest.TestCase):
    """Where the link a request came in on cannot carry the reply, no reply
    goes out at all: none takes the routed way onto the LAN (eth1, which
    holds the default route), whose peer never asked. A request over
    loopback is answered over loopback alone."""

    def start(self, setup):
        responder = Responder("plc-edge", on_linked_host("plc-edge", ["eth1", "eth2"], setup,
                                                         [tool_path("FINDWERK_RESPONDER")]))
        self.addCleanup(responder.close)
        peers = []
        for n in (1, 2):
            peer = subprocess.Popen(on_host(f"peer-{n}", f"198.18.{n}.2", ["cat"]), stdin=subprocess.PIPE)
            self.addCleanup(peer.wait)
            self.addCleanup(peer.stdin.close)
            join_hosts(responder.process.pid, peer.pid, first_link=f"eth{n}")
            peers.append(peer)
        responder.wait_for(START)
        for peer in peers:
            wait_until(lambda: link_ready(peer.pid, "eth0"), "the peer's link is up, with its address and carrier")
        return responder, peers

    def test_a_link_without_an_address(self):
        responder, peers = self.start("ip addr add 198.18.1.1/24 dev eth1")
        lan = Capture(peers[0].pid, "eth0")
        subprocess.run(["nsenter", "-t", str(peers[1].pid), "-n"] + broadcast_request(), check=True)
        responder.wait_for("Error: No reply via link eth2: the link has no IPv4 address.\n")
        self.assertEqual(lan.datagrams(), [], "the LAN heard a reply nobody there asked for")

    def test_a_link_that_keeps_asking_is_said_once_a_minute(self):
        """Requests that keep coming over a link that cannot carry the reply
        fill no log: the link is said once, not once a reply."""
        responder, peers = self.start("ip addr add 198.18.1.1/24 dev eth1")
        for _ in range(3):
            subprocess.run(["nsenter", "-t", str(peers[1].pid), "-n"] + broadcast_request(), check=True)
            # A reply on the link that can carry one comes once the request
            # over the other has been dealt with: it came first.
            subprocess.run(["nsenter", "-t", str(peers[0].pid), "-n"] + ask_and_wait("255.255.255.255"),
                           check=True, timeout=30)
        self.assertEqual(responder.text().count("Error: No reply via link eth2: "), 1, responder.text())

    def test_a_tunnel(self):
        try:
            os.close(os.open("/dev/net/tun", os.O_RDWR))
        except OSError as error:
            self.skipTest(f"no tunnel can be made here (/dev/net/tun: {error.strerror})")
        responder, peers = self.start("ip addr add 198.18.1.1/24 dev eth1 && ip addr add 198.18.2.1/24 dev eth2")
        lan = Capture(peers[0].pid, "eth0")
        tunnel = on_responder_host(responder.process.pid,
                                   [sys.executable, os.path.join(HERE, "tun_request.py"), "198.18.5.1", "198.18.5.2"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(tunnel.wait)
        self.assertEqual(tunnel.stdout.readline(), "sent\n")
        responder.wait_for("Error: No reply via link tun0: the link cannot broadcast (it is point-to-point).\n")
        tunnel.stdin.close()
        self.assertEqual(tunnel.stdout.readline(), "heard 0\n")
        tunnel.stdout.close()
        self.assertEqual(lan.datagrams(), [], "the LAN heard a reply nobody there asked for")

    def test_loopback(self):
        responder, peers = self.start("ip addr add 198.18.1.1/24 dev eth1 && ip addr add 198.18.2.1/24 dev eth2")
        lans = [Capture(peer.pid, "eth0") for peer in peers]
        here = Capture(responder.process.pid, "lo")
        ask = ("import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
               "s.bind(('127.0.0.1', 0)); s.sendto(b'0x12D687, QEL Discover Host', ('127.0.0.1', 21999))")
        sent_before = link_counters(responder.process.pid, "lo")[0]
        on_responder_host(responder.process.pid, [sys.executable, "-c", ask]).wait()
        wait_until(lambda: link_counters(responder.process.pid, "lo")[0] >= sent_before + 2,
                   "the request and then the reply have gone over loopback")
        replies = [(source, payload) for source, _, payload in here.datagrams()
                   if payload.startswith(b"0x12D687, QEL Client ")]
        self.assertEqual(replies, [("127.0.0.1", b"0x12D687, QEL Client plc-edge  IP List: ")])
        for lan in lans:
            self.assertEqual(lan.datagrams(), [], "a LAN heard a reply to a request over loopback")


def link_ready(pid, link):
    """True once link in pid's network namespace is up with a carrier and
    an IPv4 address."""
    shown = subprocess.run(["nsenter", "-t", str(pid), "-n", "ip", "-4", "-o", "addr", "show", "dev", link],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    flags = subprocess.run(["nsenter", "-t", str(pid), "-n", "ip", "link", "show", "dev", link],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return " inet " in shown and "LOWER_UP" in flags


def link_counters(pid, link):
    """What link has sent or dropped on sending, in pid's network namespace."""
    shown = subprocess.run(["nsenter", "-t", str(pid), "-n", "ip", "-j", "-s", "link", "show", link],
                           check=True, stdout=subprocess.PIPE, text=True).stdout
    tx = json.loads(shown)[0]["stats64"]["tx"]
    return tx["packets"], tx["dropped"]


class CableOutTest(unittest.TestCase):
    """The only link's cable out (its peer down): a search says so on one
    line, puts nothing on the wire, routed or not, and the tool keeps
    running for the next search and ends with x as always."""

    LINE = ("Error: Nothing sent, no link can carry it: eth1 (198.18.1.1): "
            "the link has no carrier (its cable or its peer is down).\n")

    def test_the_cable_out_with_and_without_a_route(self):
        for route in ("with the default route on the dead link", "without a route"):
            with self.subTest(route):
                after = "true" if route.startswith("with ") else "ip route del default"
                peer = subprocess.Popen(on_host("peer", "198.18.1.2", ["sh", "-c", "echo ready && exec cat"],
                                                "ip link set eth0 down"),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                self.addCleanup(peer.wait)
                self.addCleanup(peer.stdout.close)
                self.addCleanup(peer.stdin.close)
                # No IPv6 either, whose own chatter on a new link would count as sent.
                setup = "echo 1 > /proc/sys/net/ipv6/conf/eth1/disable_ipv6 && ip addr add 198.18.1.1/24 dev eth1"
                console = Console(on_linked_host("findwerk-pc", ["eth1"], setup, [tool_path()], after))
                self.addCleanup(console.close)
                join_hosts(console.process.pid, peer.pid, first_link="eth1")
                console.wait_for("Suche starten")
                # The peer brings its end up and then takes it down: only
                # once it has, is a lost carrier the cable out for good (a
                # search in between would find the carrier and send).
                self.assertEqual(peer.stdout.readline(), "ready\n")
                wait_until(lambda: "NO-CARRIER" in subprocess.run(
                    ["nsenter", "-t", str(console.process.pid), "-n", "ip", "link", "show", "dev", "eth1"],
                    stdout=subprocess.PIPE, text=True).stdout, "the console's link has lost its carrier")
                before = link_counters(console.process.pid, "eth1")
                for search in (1, 2):
                    console.press("s")
                    console.wait_for(NOTICE + self.LINE, count=search)
                self.assertEqual(link_counters(console.process.pid, "eth1"), before, "something went on the wire")
                console.press("x")
                self.assertEqual(console.wait(), 0)
                self.assertNotIn("EXCEPTION", console.text())
                self.doCleanups()


def relay(argv):
    """findwerk-relay with argv."""
    return ["sh", tool_path("FINDWERK_RELAY")] + argv


def ttl_setting_refused():
    """Why the relay's rules cannot be loaded here, or None: a user namespace
    (the tests run as a user other than root) refuses nftables' writing of a
    packet's header (ip ttl set), which the relay's copies need."""
    rules = ("table ip probe { chain c { type filter hook prerouting priority 0; policy accept; "
             "ip ttl set 2; }; }")
    probe = subprocess.run(["unshare", "--net", "nft", "-f", "-"], input=rules.encode(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if probe.returncode == 0:
        return None
    said = (probe.stderr.decode().strip().splitlines() or ["no reason given"])[0]
    return f"nftables refuses 'ip ttl set' here, as a user namespace does: {said}"


NO_RELAY = ttl_setting_refused()


def link_address(pid, link):
    """The Ethernet address of link in process pid's network namespace."""
    shown = subprocess.run(["nsenter", "-t", str(pid), "-n", "ip", "-j", "link", "show", "dev", link],
                           check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(shown)[0]["address"]


def unit_commands(links):
    """What the relay's unit runs to install and to remove the relay for
    `links` (its instance), as systemd would run them: [install argv,
    remove argv]. (Between the two it runs --follow.)"""
    with open(os.path.join(HERE, "..", "..", "packaging", "findwerk-relay@.service.in")) as unit:
        lines = dict(line.split("=", 1) for line in unit.read().splitlines() if line.startswith("Exec"))
    return [relay(lines[key].split()[1:-1] + [links]) for key in ("ExecStartPre", "ExecStopPost")
            if lines[key].split()[-1] == "%I"]


# Sends broadcasts to the discovery port from an address: argv[1] of them,
# argv[3] seconds apart, from argv[2].
BROADCASTS = ("import socket, sys, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
              "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1); s.bind((sys.argv[2], 0)); "
              "[(s.sendto(b'0x12D687, QEL Discover Host', ('255.255.255.255', 21999)), time.sleep(float(sys.argv[3])))"
              " for _ in range(int(sys.argv[1]))]")


def unrelayed_broadcast():
    """A broadcast to another port, sent on the console's host."""
    return ["python3", "-c", "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1); "
            "s.sendto(b'not for the relay', ('255.255.255.255', 9999))"]


@unittest.skipIf(NO_RELAY, NO_RELAY)
class RelayTest(unittest.TestCase):
    """A router between the console's subnet (r1) and the devices' subnets:
    r2, and r21, whose name starts with r2's."""

    ROWS = [
        {"name": "two subnets: r21, not named, hears nothing",
         "relayed": ["r1", "r2"], "listed": ["plc-far  IP List:    198.18.2.2"], "silent": ["r21"]},
        {"name": "three subnets",
         "relayed": ["r1", "r2", "r21"],
         "listed": ["plc-far  IP List:    198.18.2.2", "plc-farther  IP List:    198.18.3.2"], "silent": []},
    ]
    FAR = {"r2": ("plc-far", "198.18.2.2"), "r21": ("plc-farther", "198.18.3.2")}

    ROUTER = {"r1": "198.18.1.1/24", "r2": "198.18.2.1/24", "r21": "198.18.3.1/24"}

    def host(self, argv):
        """A test host that holds on until the test ends (its standard input
        closed), and says "ready" on its standard output once set up."""
        host = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(host.wait)
        self.addCleanup(host.stdout.close)
        self.addCleanup(host.stdin.close)
        return host

    def start_router(self, relayed, links=("r1", "r2", "r21"), command=None):
        """A router on `links`, with their addresses, that runs the relay for
        `relayed` (or `command`) and is ready once it has."""
        setup = " && ".join(f"ip addr add {self.ROUTER[link]} dev {link}" for link in links)
        return self.host(on_linked_host("router", list(links), setup,
                                        ["sh", "-c", '"$@" && echo ready && exec cat', "sh"]
                                        + (command or relay(relayed))))

    def start_hosts(self, router):
        """A responder on each far link (r2, r21) and the console on r1,
        joined to the router, the responders listening: (devices by
        link, console)."""
        devices = {}
        for link, (name, address) in self.FAR.items():
            devices[link] = Responder(name, on_host(name, address, [tool_path("FINDWERK_RESPONDER")]))
            self.addCleanup(devices[link].close)
        console = Console(on_host("findwerk-pc", "198.18.1.2", [tool_path()]))
        self.addCleanup(console.close)
        join_hosts(router.pid, console.process.pid, first_link="r1")
        for link, device in devices.items():
            join_hosts(router.pid, device.process.pid, first_link=link)
            device.wait_for(START)
        return devices, console

    def test_the_relay_carries_only_discovery_between_the_named_links(self):
        for row in self.ROWS:
            with self.subTest(row["name"]):
                router = self.start_router(row["relayed"])
                devices, console = self.start_hosts(router)
                console.wait_for("Suche starten")
                self.assertEqual(router.stdout.readline(), "ready\n")
                other_port = Capture(devices["r2"].process.pid, "eth0", port=9999)
                silent = [Capture(devices[link].process.pid, "eth0") for link in row["silent"]]

                # Sent before the search: had it crossed, it would be seen before the listed replies.
                subprocess.run(["nsenter", "-t", str(console.process.pid), "-n"] + unrelayed_broadcast(), check=True)
                console.press("s")
                for line in row["listed"]:
                    console.wait_for(f"   {line}\n")
                console.press("x")
                self.assertEqual(console.wait(), 0)
                self.assertEqual(sorted(line.split("   ", 1)[1] for line in console.text().splitlines()
                                        if line.startswith("#")), sorted(row["listed"]))
                self.assertEqual(other_port.datagrams(), [], "a broadcast to another port crossed")
                for capture in silent:
                    self.assertEqual(capture.requests(), 0, "a link the relay does not name heard the request")
                self.doCleanups()

    def test_a_set_that_shares_a_link_is_refused_until_the_other_stops(self):
        """r1-r2 relayed by a unit, then a unit for r1-r21: the second is
        refused, naming the first (each request would cross r1 twice); once
        the first has stopped, the second starts and relays."""
        router = self.start_router(["r1", "r2"])
        _, console = self.start_hosts(router)
        self.assertEqual(router.stdout.readline(), "ready\n")
        second_start, _ = unit_commands("r1 r21")
        _, first_stop = unit_commands("r1 r2")
        refused = subprocess.run(["nsenter", "-t", str(router.pid), "-n"] + second_start,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("link 'r1' is relayed already, between r1 r2", refused.stdout)
        console.wait_for("Suche starten")
        console.press("s")
        console.wait_for("   plc-far  IP List:    198.18.2.2\n")
        subprocess.run(["nsenter", "-t", str(router.pid), "-n"] + first_stop, check=True)
        subprocess.run(["nsenter", "-t", str(router.pid), "-n"] + second_start, check=True)
        console.press("s")
        console.wait_for("   plc-farther  IP List:    198.18.3.2\n")
        console.press("x")
        self.assertEqual(console.wait(), 0)
        self.assertEqual(console.text().count("plc-far  IP List"), 1, "the stopped relay still copied")

    def test_a_flood_from_one_source_is_not_multiplied(self):
        """20,000 broadcasts from one address, and at the same time ten
        requests 100 ms apart from another: the flood crosses a few dozen
        times at most (20 a second, 20 at once), the paced requests all."""
        router = self.start_router(["r1", "r2"], links=("r1", "r2"))
        near = self.host(on_host("near", "198.18.1.2", ["sh", "-c", "ip addr add 198.18.1.3/24 dev eth0"
                                                               " && echo ready && exec cat"]))
        far = Responder("plc-far", on_host("plc-far", "198.18.2.2", [tool_path("FINDWERK_RESPONDER")]))
        self.addCleanup(far.close)
        join_hosts(router.pid, near.pid, first_link="r1")
        join_hosts(router.pid, far.process.pid, first_link="r2")
        self.assertEqual(near.stdout.readline(), "ready\n")
        self.assertEqual(router.stdout.readline(), "ready\n")
        far.wait_for(START)
        heard = Capture(far.process.pid, "eth0")
        send = ["nsenter", "-t", str(near.pid), "-n", sys.executable, "-c", BROADCASTS]
        paced = subprocess.Popen(send + ["10", "198.18.1.2", "0.1"])
        began = time.monotonic()
        subprocess.run(send + ["20000", "198.18.1.3", "0"], check=True)
        flooded = time.monotonic() - began
        self.assertEqual(paced.wait(30), 0)
        requests = [source for source, _, payload in heard.datagrams() if payload == REQUEST]
        self.assertLessEqual(requests.count("198.18.1.3"), 20 + 20 * (flooded + 1), f"flooded for {flooded:.2f} s")
        self.assertEqual(requests.count("198.18.1.2"), 10, "every paced request crossed")

    def test_a_link_made_again_is_relayed_again_under_the_units_mechanism(self):
        """The device's link deleted and made again, its unit stopped and
        started as systemd does it for a unit bound to the link's device:
        the relay reaches the new link."""
        start, stop = unit_commands("r1 r2")
        router = self.start_router(None, links=("r1", "r2"), command=start)
        far = Responder("plc-far", on_host("plc-far", "198.18.2.2", [tool_path("FINDWERK_RESPONDER")]))
        self.addCleanup(far.close)
        console = Console(on_host("findwerk-pc", "198.18.1.2", [tool_path()]))
        self.addCleanup(console.close)
        join_hosts(router.pid, console.process.pid, first_link="r1")
        join_hosts(router.pid, far.process.pid, first_link="r2")
        self.assertEqual(router.stdout.readline(), "ready\n")
        far.wait_for(START)
        console.wait_for("Suche starten")
        console.press("s")
        console.wait_for("#1   plc-far  IP List:    198.18.2.2\n")

        def on(pid, script):
            subprocess.run(["nsenter", "-t", str(pid), "-n", "sh", "-c", script], check=True)

        on(router.pid, "ip link del r2")
        subprocess.run(["nsenter", "-t", str(router.pid), "-n"] + stop, check=True)
        join_hosts(router.pid, far.process.pid, first_link="r2")
        on(far.process.pid, "ip addr add 198.18.2.2/24 dev eth0 && ip link set eth0 up && ip route add default dev eth0")
        on(router.pid, "ip addr add 198.18.2.1/24 dev r2 && ip link set r2 up")
        wait_until(lambda: link_ready(router.pid, "r2") and link_ready(far.process.pid, "eth0"),
                   "the new link is up with its carrier")
        subprocess.run(["nsenter", "-t", str(router.pid), "-n"] + start, check=True)
        console.press("s")
        console.wait_for("#1   plc-far  IP List:    198.18.2.2\n", count=2)
        console.press("x")
        self.assertEqual(console.wait(), 0)


def switch(ports):
    """A host that is one Ethernet switch: a bridge of `ports` (veth ends
    that the test makes), ready once it says so: once every port has its
    carrier. Two ends of a veth pair brought up at the same moment can
    both miss the other and stay without carrier; a port that waits for
    it is brought up once more."""
    script = ('for port in $0; do while ! ip link show dev "$port" >/dev/null 2>&1; do sleep 0.02; done; done; '
              'ip link add br0 type bridge && ip link set br0 up && '
              'for port in $0; do ip link set dev "$port" master br0 && ip link set dev "$port" up || exit 1; done; '
              'for port in $0; do while ip link show dev "$port" | grep -q NO-CARRIER; do '
              'sleep 0.05; ip link set dev "$port" down && ip link set dev "$port" up; done; done; '
              'echo ready; exec cat')
    return subprocess.Popen(["unshare", "--net", "--uts", "sh", "-c", script, " ".join(ports)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def cable(first_pid, first_link, second_pid, second_link):
    wait_for_own_namespace(first_pid)
    wait_for_own_namespace(second_pid)
    subprocess.run(["ip", "link", "add", "name", first_link, "netns", str(first_pid), "type", "veth",
                    "peer", "name", second_link, "netns", str(second_pid)], check=True)


@unittest.skipIf(NO_RELAY, NO_RELAY)
@unittest.skipIf(NO_RELAY, NO_RELAY)
class RelayFloodTest(unittest.TestCase):
    """Raw frames with made-up sources on the PC's link (r1, 198.18.0.0/16)
    of a router that relays it to the device's (r2, 198.19.2.0/24, which
    holds the router's default route), copies counted on the far link.
    Sources the router would not reach back through r1 are never copied; a
    flood from many sources crosses at most at the link's ceiling (100 a
    second, 50 at once), however many sources it makes up; and afterwards
    a PC's paced requests from an address the flood did not use all cross,
    though the flood has filled the per-source meter's set."""

    PC = "198.18.200.2"
    ROWS = [
        {"name": "65,536 sources off the link's subnet", "first": "198.19.128.0", "count": 65536, "repeat": 1,
         "copies": lambda seconds: 0, "counter": "unanswerable source"},
        {"name": "every other address of the /16 link: the meter's set is full", "first": "198.18.0.0",
         "count": 65536, "repeat": 1, "copies": lambda seconds: 50 + 100 * (seconds + 1),
         "counter": "link ceiling"},
        {"name": "1,000 sources on the link, 20 requests each", "first": "198.18.100.0", "count": 1000,
         "repeat": 20, "copies": lambda seconds: 50 + 100 * (seconds + 1), "counter": "link ceiling"},
    ]

    def host(self, argv):
        host = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(host.wait)
        self.addCleanup(host.stdout.close)
        self.addCleanup(host.stdin.close)
        return host

    def test_made_up_sources_cannot_flood_or_blind_the_relay(self):
        for row in self.ROWS:
            with self.subTest(row["name"]):
                router = self.host(on_linked_host(
                    "router", ["r2", "r1"], "ip addr add 198.19.2.1/24 dev r2 && ip addr add 198.18.0.1/16 dev r1",
                    ["sh", "-c", '"$@" && echo ready && exec cat', "sh"] + relay(["r1", "r2"])))
                ready = ["sh", "-c", "echo ready && exec cat"]
                near = self.host(on_host("findwerk-pc", self.PC, ready))
                far = self.host(on_host("plc-far", "198.19.2.2", ready))
                join_hosts(router.pid, near.pid, first_link="r1")
                join_hosts(router.pid, far.pid, first_link="r2")
                for each in (router, near, far):
                    self.assertEqual(each.stdout.readline(), "ready\n")
                heard = Capture(far.pid, "eth0")
                sent = subprocess.run(["nsenter", "-t", str(near.pid), "-n", sys.executable,
                                       os.path.join(HERE, "raw_requests.py"), "eth0", row["first"], str(row["count"]),
                                       str(row["repeat"]), self.PC],
                                      check=True, stdout=subprocess.PIPE, text=True, cwd=HERE)
                seconds = float(sent.stdout)
                subprocess.run(["nsenter", "-t", str(near.pid), "-n", sys.executable, "-c", BROADCASTS, "10",
                                self.PC, "0.1"], check=True)
                status = subprocess.run(["nsenter", "-t", str(router.pid), "-n"] + relay(["--status"]),
                                        check=True, stdout=subprocess.PIPE, text=True).stdout
                sources = [source for source, _, payload in heard.datagrams() if payload == REQUEST]
                flood = len(sources) - sources.count(self.PC)
                self.assertLessEqual(flood, row["copies"](seconds), f"sent in {seconds:.2f} s; {status}")
                self.assertEqual(sources.count(self.PC), 10, f"every paced request crossed; {status}")
                dropped = re.search(rf"{row['counter']} (\d+)", status.split("  r1:")[1])
                self.assertTrue(dropped and int(dropped.group(1)) > 0, f"counted as {row['counter']}: {status}")
                print(f"{row['name']}: {flood} of {row['count'] * row['repeat']} copied in {seconds:.2f} s",
                      file=sys.stderr)
                self.doCleanups()


class RedundantRelayTest(unittest.TestCase):
    """Two routers, each running findwerk-relay between the same two
    switched subnets, as redundant plant networks have them: each request
    reaches the far device once per router and no relay copies the other's
    copies (a storm), each reply comes back once per router, and port 9999
    never crosses."""

    def test_two_routers_relay_a_bounded_number_of_copies(self):
        near, far = switch(["c", "a1", "b1"]), switch(["d", "a2", "b2"])
        for each in (near, far):
            self.addCleanup(each.wait)
            self.addCleanup(each.stdout.close)
            self.addCleanup(each.stdin.close)
        routers = {}
        for name, host in (("a", 1), ("b", 254)):
            setup = f"ip addr add 198.18.1.{host}/24 dev s1 && ip addr add 198.18.2.{host}/24 dev s2"
            router = subprocess.Popen(on_linked_host(f"router-{name}", ["s1", "s2"], setup,
                                                     ["sh", "-c", '"$@" && echo ready && exec cat', "sh"]
                                                     + relay(["s1", "s2"])),
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.addCleanup(router.wait)
            self.addCleanup(router.stdout.close)
            self.addCleanup(router.stdin.close)
            routers[name] = router
        device = Responder("plc-far", on_host("plc-far", "198.18.2.2", [tool_path("FINDWERK_RESPONDER")]))
        self.addCleanup(device.close)
        console = Console(on_host("findwerk-pc", "198.18.1.2", [tool_path()]))
        self.addCleanup(console.close)
        cable(console.process.pid, "eth0", near.pid, "c")
        cable(device.process.pid, "eth0", far.pid, "d")
        for name, router in routers.items():
            cable(router.pid, "s1", near.pid, f"{name}1")
            cable(router.pid, "s2", far.pid, f"{name}2")
        for each in (near, far, *routers.values()):
            self.assertEqual(each.stdout.readline(), "ready\n")
        device.wait_for(START)
        console.wait_for("Suche starten")
        heard = Capture(device.process.pid, "eth0")
        other_port = Capture(device.process.pid, "eth0", port=9999)

        subprocess.run(["nsenter", "-t", str(console.process.pid), "-n"] + unrelayed_broadcast(), check=True)
        console.press("s")
        console.wait_for("#2   plc-far  IP List:    198.18.2.2\n")
        senders = sorted(mac for _, _, payload, mac in heard.frames() if payload == REQUEST)
        console.press("x")
        self.assertEqual(console.wait(), 0)
        routers_own = sorted(link_address(router.pid, "s2") for router in routers.values())
        self.assertEqual(senders, routers_own, "one copy per router, each from the router's own link")
        listed = [line for line in console.text().splitlines() if line.startswith("#")]
        self.assertEqual(listed, ["#1   plc-far  IP List:    198.18.2.2", "#2   plc-far  IP List:    198.18.2.2"])
        self.assertEqual(other_port.datagrams(), [], "a broadcast to another port crossed")


# Waits until the follower $f has looked at its relay and waits for a
# change (its standard input is then its pipe of changes, and only then),
# or has ended.
WAITING_FOR_A_CHANGE = ('until readlink /proc/$f/fd/0 2>/dev/null | grep -q "/changes$" '
                        "|| ! kill -0 $f 2>/dev/null; do sleep 0.02; done")


class RelayCommandTest(unittest.TestCase):
    """findwerk-relay's own ways: --print shows the rules and installs
    nothing, each set of links has a table of its own that --remove takes
    and no other, and a wrong link or a missing nft is said and changes
    nothing."""

    LINKS = ["r1", "r2", "r3", "r4"]

    def run_on_router(self, script, scratch):
        """Runs the shell script on a router with the links r1 to r4 (and
        another table of its own in nftables), with $SCRATCH a folder of its
        own as its working folder; its output."""
        argv = on_linked_host("router", self.LINKS, "nft add table ip theirs",
                              ["sh", "-c", script, tool_path("FINDWERK_RELAY")])
        peer = subprocess.Popen(["unshare", "--net", "cat"], stdin=subprocess.PIPE)  # the links' far ends
        self.addCleanup(peer.wait)
        self.addCleanup(peer.stdin.close)
        router = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=scratch,
                                  env=dict(os.environ, SCRATCH=scratch))
        for number, link in enumerate(self.LINKS, 1):
            cable(router.pid, link, peer.pid, f"x{number}")
        out, _ = router.communicate(timeout=60)
        return out

    def test_print_install_remove_and_refusals(self):
        tables = "nft list tables | sort"
        usage = ("usage: findwerk-relay [--print | --remove | --follow] [--] LINK LINK... | --remove --all"
                 " | --status\n")
        gone = ("findwerk-relay: the relay r1 r2 is gone: its table ip findwerk-relay/r1/r2 was deleted, not by this"
                " relay's stop\n")
        cases = [
            {"name": "--print installs nothing", "loads": False,
             "script": f'sh "$0" --print r1 r2 | grep -c "dup to"; {tables}',
             "output": "2\ntable ip theirs\n"},
            {"name": "--print shows the rules of a link that is not here, and says so", "loads": False,
             "script": 'sh "$0" --print r1 r9 | grep -c "dup to"; echo "status $?"',
             "output": "findwerk-relay: there is no link 'r9' here; its rules are shown all the same\n2\nstatus 0\n"},
            {"name": "installed, then removed: its own table alone",
             "script": f'sh "$0" r1 r2 && {tables} && sh "$0" --remove r1 r2 && {tables}',
             "output": "table ip findwerk-relay/r1/r2\ntable ip theirs\ntable ip theirs\n"},
            {"name": "installed twice, the links in another order: replaced, not doubled",
             "script": 'sh "$0" r1 r2 && sh "$0" "r2 r1" && nft list table ip findwerk-relay/r1/r2 | grep -c "dup to"',
             "output": "2\n"},
            {"name": "two sets side by side; one removed as its unit stops, the other stays",
             "script": (f'sh "$0" -- "r1 r2" && sh "$0" -- "r3 r4" && {tables} && sh "$0" --remove -- "r1 r2"'
                        f' && {tables}'),
             "output": ("table ip findwerk-relay/r1/r2\ntable ip findwerk-relay/r3/r4\ntable ip theirs\n"
                        "table ip findwerk-relay/r3/r4\ntable ip theirs\n")},
            {"name": "--remove --all: every relay's table and an earlier version's, no other",
             "script": (f'sh "$0" r1 r2 && sh "$0" r3 r4 && nft add table netdev findwerk-relay'
                        f' && sh "$0" --remove --all && {tables}'),
             "output": "table ip theirs\n"},
            {"name": "an earlier version's table goes when a set is installed",
             "script": f'nft add table netdev findwerk-relay && sh "$0" r1 r2 && {tables}',
             "output": "table ip findwerk-relay/r1/r2\ntable ip theirs\n"},
            {"name": "a file pattern is no link name, whatever files match it", "loads": False,
             "script": f'touch r1 r2 && sh "$0" "r*" r3; echo "status $?"; {tables}',
             "output": "findwerk-relay: 'r*' is not a link name this relay can take\nstatus 1\ntable ip theirs\n"},
            {"name": "a name that starts with a dash, after --", "loads": False,
             "script": 'sh "$0" -- -r1 r2; echo "status $?"',
             "output": "findwerk-relay: '-r1': a link name may not start with '-'\nstatus 1\n"},
            {"name": "an option it does not know", "loads": False, "script": 'sh "$0" -r1 r2; echo "status $?"',
             "output": usage + "status 2\n"},
            {"name": "--all with links", "loads": False, "script": 'sh "$0" --remove --all r1 r2; echo "status $?"',
             "output": usage + "status 2\n"},
            {"name": "--remove checks the names it puts in a command for nft", "loads": False,
             "script": f"sh \"$0\" --remove 'r1;flush' r2; echo \"status $?\"; {tables}",
             "output": ("findwerk-relay: 'r1;flush' is not a link name this relay can take\nstatus 1\n"
                        "table ip theirs\n")},
            {"name": "a wrong link name changes nothing", "loads": False,
             "script": f'sh "$0" r1 r5; echo "status $?"; {tables}',
             "output": "findwerk-relay: there is no link 'r5' (see: ip link)\nstatus 1\ntable ip theirs\n"},
            {"name": "a link named twice", "loads": False, "script": 'sh "$0" r1 r1; echo "status $?"',
             "output": "findwerk-relay: link 'r1' is named twice\nstatus 1\n"},
            {"name": "a set that shares a link with a relay is refused, naming it",
             "script": f'sh "$0" r1 r2 && sh "$0" r2 r3; echo "status $?"; {tables}',
             "output": ("findwerk-relay: link 'r2' is relayed already, between r1 r2: one router copies a request "
                        "once; remove that relay first (findwerk-relay --remove r1 r2), or name all the links in "
                        "one relay\nstatus 1\ntable ip findwerk-relay/r1/r2\ntable ip theirs\n")},
            {"name": "a bridge's port is refused, naming the bridge", "loads": False,
             "script": ('ip link add br0 type bridge && ip link set r3 master br0 && sh "$0" r1 r3; '
                        f'echo "status $?"; {tables}'),
             "output": ("findwerk-relay: link 'r3' is a port of bridge 'br0': name the bridge 'br0' instead\n"
                        "status 1\ntable ip theirs\n")},
            {"name": "--status: each link as it is now against the relay's, and the counters",
             "script": ('sh "$0" r1 r2 && old=$(ip -o link show r2 | cut -d: -f1) && ip link del r2 '
                        '&& { sh "$0" --status && ip link add r2 type veth peer name r2p && sh "$0" --status; } '
                        '| sed "s/index [0-9]*, relayed as $old/index NEW, relayed as OLD/; s/index [0-9]*)/index N)/"'),
             "output": ("relay r1 r2 (table ip findwerk-relay/r1/r2)\n"
                        "  r1: present (index N)\n"
                        "    copied 0, dropped: unanswerable source 0, per-source limit 0, link ceiling 0\n"
                        "  r2: gone\n"
                        "    copied 0, dropped: unanswerable source 0, per-source limit 0, link ceiling 0\n"
                        "relay r1 r2 (table ip findwerk-relay/r1/r2)\n"
                        "  r1: present (index N)\n"
                        "    copied 0, dropped: unanswerable source 0, per-source limit 0, link ceiling 0\n"
                        "  r2: made again (index NEW, relayed as OLD): not relayed\n"
                        "    copied 0, dropped: unanswerable source 0, per-source limit 0, link ceiling 0\n")},
            {"name": "--status: a link gone whose old index another link took, which the rules still reach",
             "script": ('sh "$0" r1 r2 && old=$(ip -o link show r2 | cut -d: -f1) && ip link del r2 '
                        '&& ip link add name r9 index "$old" type veth peer name r9p && sh "$0" --status '
                        '| sed "s/index $old/index OLD/g; s/index [0-9]*)/index N)/" | grep "r2:"'),
             "output": "  r2: gone; its old index OLD is now 'r9'\n"},
            {"name": "--follow ends with a failure once its table is deleted by another hand",
             "script": 'sh "$0" r1 r2 && { sh "$0" --follow r1 r2 & nft delete table ip findwerk-relay/r1/r2; wait $!; '
                       'echo "status $?"; }',
             "output": gone + "status 1\n"},
            {"name": "--follow of a table that is not there ends at once", "loads": False,
             "script": 'sh "$0" --follow r2 r1; echo "status $?"',
             "output": gone + "status 1\n"},
            {"name": "--follow stays through the relay's replacement; an ending signal ends it as asked",
             "script": ('sh "$0" r1 r2 && { sh "$0" --follow r1 r2 & f=$!; sh "$0" "r2 r1" && sh "$0" r1 r2 '
                        '&& kill $f; wait $f; s=$?; [ $s = 0 ] || [ $s = 143 ]; echo "ended as asked: $?"; '
                        f'{tables}; }}'),
             "output": "ended as asked: 0\ntable ip findwerk-relay/r1/r2\ntable ip theirs\n"},
            {"name": "--follow ends as asked when the signal reaches all its processes at once, as a group's does",
             "script": ('sh "$0" r1 r2 && { FINDWERK_RELAY_UNBOUND=/sys setsid sh "$0" --follow r1 r2 2>/dev/null '
                        '& f=$!; ' + WAITING_FOR_A_CHANGE + '; kill -TERM -$f; wait $f; echo "status $?"; }'),
             "output": "status 0\n"},
            {"name": "--follow where udev follows the links: a link gone is udev's to follow, not its own",
             "script": ('sh "$0" r1 r2 && ip link del r2 && { sh "$0" --follow r1 r2 & f=$!; '
                        + WAITING_FOR_A_CHANGE + '; kill $f 2>/dev/null; wait $f; echo "status $?"; }'),
             "output": "status 0\n"},
            {"name": "--follow where udev does not run: a link gone ends it, saying so",
             "script": ('sh "$0" r1 r2 && { FINDWERK_RELAY_UNBOUND=/sys sh "$0" --follow r1 r2 & ip link del r2; '
                        'wait $!; echo "status $?"; }'),
             "output": ("findwerk-relay: link 'r2' is gone: the relay r1 r2 ends, as nothing here starts it again"
                        " with its links; start it again once they are there\nstatus 1\n")},
            {"name": "--follow where udev does not run: a link made again ends it, saying so",
             "script": ('sh "$0" r1 r2 && ip link del r2 && ip link add r2 type veth peer name r2p '
                        '&& FINDWERK_RELAY_UNBOUND=/sys sh "$0" --follow r1 r2; echo "status $?"'),
             "output": ("findwerk-relay: link 'r2' was made again, which the rules do not reach: the relay r1 r2"
                        " ends, as nothing here starts it again with its links; start it again once they are"
                        " there\nstatus 1\n")},
            {"name": "nft missing changes nothing", "loads": False,
             "script": ('for c in sh ip sort; do ln -s "$(command -v $c)" "$SCRATCH/$c"; done; '
                        'PATH="$SCRATCH" sh "$0" r1 r2; echo "status $?"; ' + tables),
             "output": "findwerk-relay: nft is missing: install the nftables package\nstatus 1\ntable ip theirs\n"},
        ]
        for case in cases:
            with self.subTest(case["name"]):
                if NO_RELAY and case.get("loads", True):
                    self.skipTest(NO_RELAY)
                scratch = tempfile.mkdtemp(prefix="findwerk-relay-")
                self.addCleanup(shutil.rmtree, scratch, True)
                self.assertEqual(self.run_on_router(case["script"], scratch), case["output"])
                self.doCleanups()


if __name__ == "__main__":
    unittest.main()
