"""Hosts with several networks: a search sends one request out of every
link, chosen by the link's index, so that labelled addresses and one
address on two links neither double nor hide a network; a link that cannot
take its copy is named, and the search goes on."""
import json
import os
import platform
import subprocess
import sys
import unittest

from harness import (TIMEOUT, Capture, Console, Responder, assert_private_namespace, join_hosts, on_host,
                     on_linked_host, tool_path, wait_until)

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
        return responder, peers

    def test_a_link_without_an_address(self):
        responder, peers = self.start("ip addr add 198.18.1.1/24 dev eth1")
        lan = Capture(peers[0].pid, "eth0")
        subprocess.run(["nsenter", "-t", str(peers[1].pid), "-n"] + broadcast_request(), check=True)
        responder.wait_for("Error: No reply via link eth2: the link has no IPv4 address.\n")
        self.assertEqual(lan.datagrams(), [], "the LAN heard a reply nobody there asked for")

    def test_a_tunnel(self):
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
                peer = subprocess.Popen(on_host("peer", "198.18.1.2", ["cat"], "ip link set eth0 down"),
                                        stdin=subprocess.PIPE)
                self.addCleanup(peer.wait)
                self.addCleanup(peer.stdin.close)
                # No IPv6 either, whose own chatter on a new link would count as sent.
                setup = "echo 1 > /proc/sys/net/ipv6/conf/eth1/disable_ipv6 && ip addr add 198.18.1.1/24 dev eth1"
                console = Console(on_linked_host("findwerk-pc", ["eth1"], setup, [tool_path()], after))
                self.addCleanup(console.close)
                join_hosts(console.process.pid, peer.pid, first_link="eth1")
                console.wait_for("Suche starten")
                before = link_counters(console.process.pid, "eth1")
                for search in (1, 2):
                    console.press("s")
                    console.wait_for(NOTICE + self.LINE, count=search)
                self.assertEqual(link_counters(console.process.pid, "eth1"), before, "something went on the wire")
                console.press("x")
                self.assertEqual(console.wait(), 0)
                self.assertNotIn("EXCEPTION", console.text())
                self.doCleanups()


def relay_rules(links):
    """The README's relay for a router between the subnets on `links`: in the
    kernel's netdev family, each link's ingress duplicates the discovery's
    limited broadcasts, and nothing else, out of every other link."""
    chains = []
    for link in links:
        dups = "".join(f'    ip daddr 255.255.255.255 udp dport 21999 dup to "{other}"\n'
                       for other in links if other != link)
        chains.append(f'  chain from-{link} {{\n    type filter hook ingress device "{link}" priority 0;\n'
                      f'{dups}  }}\n')
    return "table netdev findwerk-relay {\n" + "".join(chains) + "}\n"


def unrelayed_broadcast():
    """A broadcast to another port, sent on the console's host."""
    return ["python3", "-c", "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1); "
            "s.sendto(b'not for the relay', ('255.255.255.255', 9999))"]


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

    def start_router(self, relayed):
        setup = ("ip addr add 198.18.1.1/24 dev r1 && ip addr add 198.18.2.1/24 dev r2 && "
                 "ip addr add 198.18.3.1/24 dev r21")
        rules = relay_rules(relayed)
        router = subprocess.Popen(on_linked_host("router", ["r1", "r2", "r21"], setup,
                                                 ["sh", "-c", 'printf "%s" "$0" | nft -f - && echo ready && exec cat',
                                                  rules]),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(router.wait)
        self.addCleanup(router.stdout.close)
        self.addCleanup(router.stdin.close)
        return router

    def test_the_relay_carries_only_discovery_between_the_named_links(self):
        for row in self.ROWS:
            with self.subTest(row["name"]):
                router = self.start_router(row["relayed"])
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


if __name__ == "__main__":
    unittest.main()
