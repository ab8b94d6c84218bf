// The links a broadcast goes out on, and what a search says when a link
// cannot take its copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "links.h"
#include "protocol.h"
#include "sender.h"
#include "support.h"

namespace {

using plat::NetworkLink;
using plat::testing::Operation;

// Turns dotted text into the address value that links and plans compare, through plat::inet_addr.
std::uint32_t address(const char* dotted) { return plat::inet_addr(dotted); }

// By default the built link is up, not loopback, can broadcast and has carrier; a case passes
// false for one flag to make the link unfit. The index is what planBroadcast and the only-lists
// match on.
NetworkLink link(unsigned index, const char* name, const char* dotted, bool up = true, bool loopback = false,
                 bool broadcast = true, bool carrier = true) {
    return {index, name, address(dotted), up, loopback, broadcast, carrier};
}

// Takes a copy and keeps index, name and address, so only the carrier differs.
NetworkLink withoutCarrier(NetworkLink link) {
    link.carrier = false;
    return link;
}

// An address of 0 is what the plan reports as "the link has no IPv4 address".
NetworkLink withoutAddress(NetworkLink link) {
    link.address = 0;
    return link;
}

// The links a broadcast goes out of, as planBroadcast picks them from a
// list that was read.
std::vector<NetworkLink> linksToSearch(const std::vector<NetworkLink>& listed,
                                       const findwerk::LinkIndices& only = {}) {
    // The list counts as read, so no routed fallback stands in for a choice, and only the chosen
    // links are returned.
    return findwerk::planBroadcast(listed, true, only).links;
}

std::vector<std::string> namesAndAddresses(const std::vector<NetworkLink>& links) {
    std::vector<std::string> result;
    // One "name dotted" entry per copy to be sent, so that cases compare readable text.
    for (const NetworkLink& each : links) result.push_back(each.name + " " + plat::inet_ntoa(each.address));
    return result;
}

// A link index decides what a copy is: repeated entries of one index give one copy, with the first
// address known for it. Separate indices give separate copies, even with one address or one name
// between them.
TEST(LinksToSearch, OneCopyPerLinkIndexThatIsUpNotLoopbackAndCanBroadcast) {
    const struct {
        const char* layout;
        std::vector<NetworkLink> listed;
        std::vector<std::string> searched;
    } cases[] = {
        {"nothing listed", {}, {}},
        {"loopback only", {link(1, "lo", "127.0.0.1", true, true, false)}, {}},
        {"a second address, labelled or not, adds no link",
         {link(2, "eth1", "198.18.1.1"), link(2, "eth1", "198.18.1.5"), link(2, "eth1", "198.18.1.9")},
         {"eth1 198.18.1.1"}},
        {"a link listed first without an address is searched, in its first place, by the address listed later",
         {withoutAddress(link(3, "eth2", "0.0.0.0")), link(2, "eth1", "198.18.1.1"), link(3, "eth2", "198.18.2.1")},
         {"eth2 198.18.2.1", "eth1 198.18.1.1"}},
        {"one address on two links reaches both",
         {link(2, "eth1", "198.18.1.1"), link(3, "eth2", "198.18.1.1")},
         {"eth1 198.18.1.1", "eth2 198.18.1.1"}},
        {"two links of one name are still two (a name is no identity)",
         {link(2, "eth1", "198.18.1.1"), link(3, "eth1", "198.18.2.1")},
         {"eth1 198.18.1.1", "eth1 198.18.2.1"}},
        {"down, loopback and point-to-point links are left out, the order kept",
         {link(1, "lo", "127.0.0.1", true, true, false), link(4, "wlan0", "198.18.4.1"),
          link(2, "eth1", "198.18.2.1", false), link(5, "tun0", "198.18.3.1", true, false, false),
          link(6, "eth0", "198.18.1.1")},
         {"wlan0 198.18.4.1", "eth0 198.18.1.1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(namesAndAddresses(linksToSearch(c.listed)), c.searched) << c.layout;
    }
}

// Named indices filter the listed links, but the order follows the list, not the named list. For
// instance, {4, 2} gives eth1 before eth3, and an index absent from the list gives nothing.
TEST(LinksToSearch, OnlyTheLinksAskedForWhenSomeAreNamed) {
    const std::vector<NetworkLink> listed = {link(1, "lo", "127.0.0.1", true, true, false), link(2, "eth1", "198.18.1.1"),
                                             link(3, "eth2", "198.18.2.1"), link(3, "eth2", "198.18.2.5"),
                                             link(4, "eth3", "198.18.3.1")};
    const struct {
        const char* name;
        findwerk::LinkIndices only;
        std::vector<std::string> searched;
    } cases[] = {
        {"none named: every link", {}, {"eth1 198.18.1.1", "eth2 198.18.2.1", "eth3 198.18.3.1"}},
        {"one named, once for its two addresses", {3}, {"eth2 198.18.2.1"}},
        {"two named, in the order listed", {4, 2}, {"eth1 198.18.1.1", "eth3 198.18.3.1"}},
        {"loopback named: a request that came over it is answered over it", {1}, {"lo 127.0.0.1"}},
        {"a link gone since", {9}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(namesAndAddresses(linksToSearch(listed, c.only)), c.searched) << c.name;
    }
}

// Links are scripted through the seam. A copy that reaches the system goes
// out of loopback, the one link of the test's namespace (index 1 here;
// under Windows the address picks it): every scripted link that is sent on
// for real is loopback under another name.
using SearchOnLinksTest = DiscoveryPortTest;

// The request marker is used as the whole message of each search.
const std::string kRequest(findwerk::kRequestMarker);
const NetworkLink kFirst = link(1, "eth1", "127.0.0.1");
const NetworkLink kSecond = link(2, "eth2", "127.0.0.1");
// The name holds an escape sequence, and reports must print it escaped as eth\x1b[2J.
const NetworkLink kThird = link(3, "eth\x1b[2J", "127.0.0.1");

// Each failure pair arms SendToLink with a code after letting the given number of calls through.
// In the two-link cases one copy fails, one arrives, and only the failed link is named.
TEST_F(SearchOnLinksTest, ALinkThatMissesItsCopyIsNamedAndTheSearchGoesOn) {
    const struct {
        const char* name;
        std::vector<NetworkLink> links;
        std::vector<std::pair<int, int>> failures;  // code, calls to skip
        std::string report;
    } cases[] = {
        {"the second of two", {kFirst, kSecond}, {{plat::kWSAENETUNREACH, 1}},
         "Error: Could not send via link eth2 (127.0.0.1): "
         "The network cannot be reached from this host at this time.\n"},
        {"the first of two", {kSecond, kFirst}, {{plat::kWSAEACCES, 0}},
         "Error: Could not send via link eth2 (127.0.0.1): "
         "The requested address is a broadcast address, but the appropriate flag was not set.\n"},
        {"two of three, each named once, its name escaped", {kSecond, kFirst, kThird}, {{plat::kWSAEADDRNOTAVAIL, 0}, {plat::kWSAENETDOWN, 1}},
         "Error: Could not send via link eth2 (127.0.0.1): "
         "The specified address is not available from the local machine.\n"
         "Error: Could not send via link eth\\x1b[2J (127.0.0.1): The network subsystem has failed\n"},
    };
    for (const auto& c : cases) {
        plat::testing::scriptLinks(c.links);
        for (const auto& [code, skip] : c.failures) plat::testing::failCall(Operation::SendToLink, code, skip);
        bool sent = false;
        EXPECT_EQ(stderrOf([&] { sent = findwerk::SendMessage(kRequest, 1, nullptr); }), c.report) << c.name;
        // A search counts as sent when at least one link took its copy, however many others
        // failed.
        EXPECT_TRUE(sent) << c.name;
        EXPECT_EQ(datagramsReceived(), 1) << c.name;
        plat::testing::reset();
    }
}

// Two armed failures with no skip fail the first and the second send in turn. With no copy out,
// the report is the general failed-send one, it carries the last reason (host unreachable), and
// SendMessage returns false.
TEST_F(SearchOnLinksTest, EveryLinkMissingItsCopyIsTheFailedSendWithTheLastReason) {
    plat::testing::scriptLinks({kFirst, kSecond});
    plat::testing::failCall(Operation::SendToLink, plat::kWSAENETUNREACH);
    plat::testing::failCall(Operation::SendToLink, plat::kWSAEHOSTUNREACH);
    bool sent = true;
    EXPECT_EQ(stderrOf([&] { sent = findwerk::SendMessage(kRequest, 1, nullptr); }),
              "Error: Could send via socket (1).<" + kRequest + ">, <(null)>\n"
              "\nEXCEPTION: SendMessage \n"
              "The remote host cannot be reached from this host at this time.");
    EXPECT_FALSE(sent);
    EXPECT_EQ(datagramsReceived(), 0);
}

TEST_F(SearchOnLinksTest, OneCopyPerLinkAndNonePerFurtherAddress) {
    // All three entries share index 1, the loopback entry among them, so one copy goes out and
    // nothing is reported.
    plat::testing::scriptLinks({link(1, "eth1", "127.0.0.1"), link(1, "eth1", "127.0.0.1"),
                                link(1, "lo", "127.0.0.1", true, true, false)});
    EXPECT_EQ(stderrOf([] { EXPECT_TRUE(findwerk::SendMessage(kRequest, 1, nullptr)); }), "");
    EXPECT_EQ(datagramsReceived(), 1);
}

// What a broadcast does with the links, as one line each: "send NAME",
// "routed", "unfit NAME: WHY".
std::vector<std::string> planned(const std::vector<NetworkLink>& listed, bool listRead, const findwerk::LinkIndices& only) {
    // Lines come in a fixed order: "routed" first, then each send, then each unfit link with its
    // reason.
    const findwerk::BroadcastPlan plan = findwerk::planBroadcast(listed, listRead, only);
    std::vector<std::string> lines;
    if (plan.routed) lines.push_back("routed");
    for (const NetworkLink& each : plan.links) lines.push_back("send " + each.name);
    for (const findwerk::UnfitLink& each : plan.unfit) {
        lines.push_back("unfit " + each.link.name + ": " + findwerk::unfitText(each.why));
    }
    return lines;
}

const NetworkLink kLoopback = link(1, "lo", "127.0.0.1", true, true, false);
const NetworkLink kEth0 = link(2, "eth0", "198.18.0.1");
const NetworkLink kTunnel = link(5, "tun0", "198.18.9.1", true, false, false);
// These texts must match what unfitText returns, letter for letter.
const std::string kNoCarrier = "the link has no carrier (its cable or its peer is down)";
const std::string kNoAddress = "the link has no IPv4 address";
const std::string kPointToPoint = "the link cannot broadcast (it is point-to-point)";

// A search never goes the routed way past a link that cannot carry it: the
// cable out is said, and nothing is sent. Only a host alone (loopback) or
// one whose links cannot be read sends the one routed copy.
TEST(PlanBroadcast, ASearchGoesOutOfTheLinksThatCanCarryItOrNowhere) {
    // With the list read and no link at all, the plan is empty. With the list unreadable, or with
    // loopback alone, it is the one routed copy.
    const struct {
        const char* layout;
        std::vector<NetworkLink> listed;
        bool listRead;
        std::vector<std::string> plan;
    } cases[] = {
        {"loopback alone: routed, the host's own listeners hear it", {kLoopback}, true, {"routed"}},
        {"the list cannot be read: routed", {}, false, {"routed"}},
        {"no link at all: nothing", {}, true, {}},
        {"the cable out", {kLoopback, withoutCarrier(kEth0)}, true, {"unfit eth0: " + kNoCarrier}},
        {"the only link has no address", {kLoopback, withoutAddress(kEth0)}, true, {"unfit eth0: " + kNoAddress}},
        {"a tunnel alone", {kLoopback, kTunnel}, true, {"unfit tun0: " + kPointToPoint}},
        {"a link switched off alone", {kLoopback, link(3, "eth1", "198.18.1.1", false)}, true,
         {"unfit eth1: the link is down"}},
        {"one carries: the cable out of the other named, the tunnel passed over",
         {kLoopback, kTunnel, withoutCarrier(link(3, "eth1", "198.18.1.1")), kEth0, withoutAddress(link(4, "eth2", ""))},
         true, {"send eth0", "unfit eth1: " + kNoCarrier}},
    };
    // No link is named, so these are search plans, not reply plans.
    for (const auto& c : cases) EXPECT_EQ(planned(c.listed, c.listRead, {}), c.plan) << c.layout;
}

// A reply goes out of the links its requests came in on, or not at all.
TEST(PlanBroadcast, AReplyGoesOutOfTheAskingLinksOrNowhere) {
    // The list holds one fit link and one of each unfit kind, so each case below picks a single
    // kind by its index.
    const std::vector<NetworkLink> listed = {kLoopback, kEth0, withoutAddress(link(3, "eth1", "")), kTunnel,
                                             withoutCarrier(link(4, "eth2", "198.18.2.1"))};
    const struct {
        const char* asked;
        findwerk::LinkIndices only;
        std::vector<std::string> plan;
    } cases[] = {
        {"a link that can carry it", {2}, {"send eth0"}},
        {"loopback: over loopback only", {1}, {"send lo"}},
        {"a link without an address", {3}, {"unfit eth1: " + kNoAddress}},
        {"a tunnel", {5}, {"unfit tun0: " + kPointToPoint}},
        {"a link that lost its carrier while the reply waited", {4}, {"unfit eth2: " + kNoCarrier}},
        {"a link gone since", {9}, {"unfit : the link is gone"}},
        {"two asking links, one unfit", {5, 2}, {"send eth0", "unfit tun0: " + kPointToPoint}},
    };
    for (const auto& c : cases) EXPECT_EQ(planned(listed, true, c.only), c.plan) << c.asked;
    // Whether the list could be read does not matter: there is never a routed copy.
    EXPECT_EQ(planned({}, false, {2}), (std::vector<std::string>{"unfit : the link is gone"}));
}

// Without a link to choose, the one copy goes where the system routes it;
// what left no link to choose is said, but for a host with loopback alone.
TEST_F(SearchOnLinksTest, NoLinkToChooseSendsOnceAsRoutedAndSaysWhy) {
    // Both cases must go the routed way: one datagram arrives although every SendToLink would
    // fail. Loopback alone is silent; an unreadable list is reported with its code, 10013, and
    // reason.
    const struct {
        const char* name;
        std::vector<NetworkLink> links;
        bool listFails;
        std::string report;
    } cases[] = {
        {"only loopback", {link(1, "lo", "127.0.0.1", true, true, false)}, false, ""},
        {"the list cannot be read", {kFirst}, true,
         "Error: Could not read the network links (10013): "
         "The requested address is a broadcast address, but the appropriate flag was not set.\n"},
    };
    for (const auto& c : cases) {
        plat::testing::scriptLinks(c.links);
        if (c.listFails) plat::testing::failCall(Operation::ListLinks, plat::kWSAEACCES);
        plat::testing::failCall(Operation::SendToLink, plat::kWSAENETUNREACH);  // must not be reached
        EXPECT_EQ(stderrOf([] { EXPECT_TRUE(findwerk::SendMessage(kRequest, 1, nullptr)); }), c.report) << c.name;
        EXPECT_EQ(datagramsReceived(), 1) << c.name;
        plat::testing::reset();
    }
}

// The cable out: one line that names each link and why, nothing on the
// wire, and no failure: the tool goes on and the next search tries again.
TEST_F(SearchOnLinksTest, WhenNoLinkCanCarryASearchItIsSaidAndNothingSent) {
    // Nothing arrives, yet SendMessage returns true. The single line joins "name (address): why"
    // for each link with "; " and ends with a full stop; a link without an address is named
    // without parentheses.
    const struct {
        const char* name;
        std::vector<NetworkLink> links;
        std::string report;
    } cases[] = {
        {"no link has a carrier", {withoutCarrier(kFirst), withoutCarrier(kThird)},
         "Error: Nothing sent, no link can carry it: eth1 (127.0.0.1): " + kNoCarrier +
             "; eth\\x1b[2J (127.0.0.1): " + kNoCarrier + ".\n"},
        {"one without carrier, one without address", {withoutCarrier(kFirst), withoutAddress(kSecond)},
         "Error: Nothing sent, no link can carry it: eth1 (127.0.0.1): " + kNoCarrier + "; eth2: " + kNoAddress + ".\n"},
        {"no link at all", {}, "Error: Nothing sent, no link can carry it: this host has no network link.\n"},
    };
    for (const auto& c : cases) {
        plat::testing::scriptLinks(c.links);
        bool sent = false;
        EXPECT_EQ(stderrOf([&] { sent = findwerk::SendMessage(kRequest, 1, nullptr); }), c.report) << c.name;
        EXPECT_TRUE(sent) << c.name;
        EXPECT_EQ(datagramsReceived(), 0) << c.name;
        plat::testing::reset();
    }
}

TEST_F(SearchOnLinksTest, ALinkWithoutCarrierIsNamedAndTheOthersSearched) {
    // The link without carrier is reported in the same "Could not send via link" form as a failed
    // send, while eth1 still carries the one copy.
    plat::testing::scriptLinks({withoutCarrier(kSecond), kFirst});
    EXPECT_EQ(stderrOf([] { EXPECT_TRUE(findwerk::SendMessage(kRequest, 1, nullptr)); }),
              "Error: Could not send via link eth2 (127.0.0.1): "
              "the link has no carrier (its cable or its peer is down).\n");
    EXPECT_EQ(datagramsReceived(), 1);
}

TEST_F(SearchOnLinksTest, ABroadcastForSomeLinksGoesOutOfThoseAlone) {
    plat::testing::scriptLinks({kSecond, kFirst, link(3, "eth3", "127.0.0.1")});
    // Only index 1 is named, which is kFirst; the failure armed after one call would show in the
    // report if a copy went out of any other link.
    plat::testing::failCall(Operation::SendToLink, plat::kWSAENETDOWN, 1);  // a second copy must not be tried
    EXPECT_EQ(stderrOf([] { EXPECT_TRUE(findwerk::SendMessage(kRequest, 1, "198.18.1.2", {1})); }), "");
    EXPECT_EQ(datagramsReceived(), 1);
}

// The failed-send report shows the send's own reason on every system: under
// mingw the throw in between used to clear it.
TEST_F(SearchOnLinksTest, TheFailedSendsReasonSurvivesTheThrow) {
    // With a destination address given, failing SendTo alone is enough to reach the failed-send
    // report; the expected reason is the network-unreachable text of that failure.
    plat::testing::failCall(Operation::SendTo, plat::kWSAENETUNREACH);
    const std::string report = stderrOf([] { findwerk::SendMessage("m", 0, "127.0.0.1"); });
    EXPECT_EQ(report, "Error: Could send via socket (0).<m>, <127.0.0.1>\n\nEXCEPTION: SendMessage \n"
                      "The network cannot be reached from this host at this time.");
}

}  // namespace
