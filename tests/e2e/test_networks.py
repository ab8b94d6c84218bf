"""Hosts with several networks: a search sends one request out of every
link, chosen by the link's index, so that labelled addresses and one
address on two links neither double nor hide a network; a link that cannot
take its copy is named, and the search goes on."""
import os
import subprocess
import unittest

from harness import (Capture, Console, Responder, assert_private_namespace, join_hosts, on_host,
                     on_linked_host, tool_path, wait_until)

START = "--- Starte discover Thread ---\n"
NOTICE = "\nStarte Suche ... \n"
FIREWALL = ("nft add table ip fw && nft add chain ip fw out '{ type filter hook output priority 0; }'"
            " && for link in %s; do nft add rule ip fw out oifname $link udp dport 21999 drop; done")
DROPPED = ("The requested address is a broadcast address, but the appropriate flag was not set.")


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
        console = Console(on_linked_host("findwerk-pc", links, layout["console"], [tool_path()]))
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


# The README's recipe for a router between two subnets.
RELAY = ["bcrelay", "-n", "-i", "r1", "-o", "r2"]


def holds_a_socket(pid):
    """True when process pid (ours) holds a socket."""
    return any(os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:") for fd in os.listdir(f"/proc/{pid}/fd"))


class RelayTest(unittest.TestCase):
    def test_a_relay_on_the_router_lists_a_device_behind_it_once_with_its_own_address(self):
        device = Responder("plc-far", on_host("plc-far", "198.18.2.2", [tool_path("FINDWERK_RESPONDER")]))
        self.addCleanup(device.close)
        router = subprocess.Popen(on_linked_host("router", ["r1", "r2"], "ip addr add 198.18.1.1/24 dev r1 && "
                                                 "ip addr add 198.18.2.1/24 dev r2", RELAY))
        self.addCleanup(router.wait)
        self.addCleanup(router.terminate)
        console = Console(on_host("findwerk-pc", "198.18.1.2", [tool_path()]))
        self.addCleanup(console.close)
        join_hosts(router.pid, console.process.pid, first_link="r1")
        join_hosts(router.pid, device.process.pid, first_link="r2")
        device.wait_for(START)
        console.wait_for("Suche starten")
        wait_until(lambda: holds_a_socket(router.pid), "the relay has opened its socket")
        console.press("s")
        console.wait_for("#1   plc-far  IP List:    198.18.2.2\n")
        console.press("x")
        self.assertEqual(console.wait(), 0)
        self.assertEqual([line for line in console.text().splitlines() if line.startswith("#")],
                         ["#1   plc-far  IP List:    198.18.2.2"])


if __name__ == "__main__":
    unittest.main()
