// From the bytes of a received datagram to what the operator sees.
#include <gtest/gtest.h>

#include <string>

#include "device_text.h"
#include "listing_line.h"
#include "protocol.h"

namespace {

using namespace std::string_literals;

// listed says whether takeDeviceText accepts the bytes, and deviceText is what it should yield
// when it does.
struct Datagram {
    const char* name;
    std::string bytes;
    bool listed;
    std::string deviceText;
};

// The reply marker is 21 characters long, closing blank included; without that blank a datagram is
// not taken.
const std::string kReply = "0x12D687, QEL Client ";
const std::string kRequest = "0x12D687, QEL Discover Host";

TEST(Recognition, DatagramsToDeviceTexts) {
    // The marker may stand anywhere, but the device text starts 21 bytes from the start: in "abc"
    // + kReply + "dev", index 21 falls on "nt dev".
    const Datagram cases[] = {
        {"marker at the start", kReply + "PLC-7  IP List: ", true, "PLC-7  IP List: "},
        {"bare marker", kReply, true, ""},
        {"marker inside: cut by length, not at the marker", "abc" + kReply + "dev", true, "nt dev"},
        {"marker behind a zero byte", "dev\0"s + kReply + "x", false, ""},
        {"zero byte after the text ends it", kReply + "dev\0tail"s, true, "dev"},
        {"wrong case", "0x12d687, QEL Client dev", false, ""},
        {"marker without its closing blank", "0x12D687, QEL Client", false, ""},
        {"request only", kRequest, false, ""},
        {"both markers", kRequest + kReply + "dev", true, "r Host" + kReply + "dev"},
        {"zero bytes", "", false, ""},
        {"line end and percent sign are data", kReply + "%s%n\n%d", true, "%s%n\n%d"},
    };
    for (const Datagram& c : cases) {
        // receivedView ends the text at the first zero byte, so a marker that comes after one is
        // never seen.
        const std::string text(findwerk::receivedView(c.bytes.data(), static_cast<int>(c.bytes.size())));
        std::string deviceText;
        EXPECT_EQ(findwerk::takeDeviceText(text, deviceText), c.listed) << c.name;
        if (c.listed) {
            EXPECT_EQ(deviceText, c.deviceText) << c.name;
        }
    }
}

// One reply, one line: the count after the one before, the device text
// made safe, the sender as inet_ntoa writes it; anything else adds nothing.
TEST(ListingLine, RepliesToLines) {
    const struct {
        const char* name;
        std::string received;
        int counterBefore;
        std::uint32_t sender;  // network byte order: first byte first
        const char* line;      // null: not listed
    } cases[] = {
        {"first reply", kReply + "PLC-7  IP List: ", 0, 0x020012C6u, "#1   PLC-7  IP List:    198.18.0.2\n"},
        {"counted on", kReply + "dev", 41, 0x0100007Fu, "#42   dev   127.0.0.1\n"},
        {"bare marker: empty device text", kReply, 0, 0xFFFFFFFFu, "#1      255.255.255.255\n"},
        {"zero address", kReply + "d", 9, 0u, "#10   d   0.0.0.0\n"},
        {"line end, escape and backslash shown as hex", kReply + "a\n\x1b[2J\\", 0, 0x0A00000Au,
         "#1   a\\x0a\\x1b[2J\\x5c   10.0.0.10\n"},
        {"percent signs are data", kReply + "%s%n", 0, 0x0100007Fu, "#1   %s%n   127.0.0.1\n"},
        {"marker inside: cut by length", "abc" + kReply + "dev", 0, 0x0100007Fu, "#1   nt dev   127.0.0.1\n"},
        {"request", kRequest, 3, 0x0100007Fu, nullptr},
        {"empty", "", 3, 0x0100007Fu, nullptr},
        {"marker with a letter's case changed", "0x12D687, QEL client dev", 3, 0x0100007Fu, nullptr},
    };
    for (const auto& c : cases) {
        // The text already in the listing shows that a line is appended to it, never written over
        // it.
        std::string listing = "before\n";
        int counter = c.counterBefore;
        const bool listed = findwerk::appendListingLine(listing, counter, c.received, c.sender);
        EXPECT_EQ(listed, c.line != nullptr) << c.name;
        EXPECT_EQ(listing, std::string("before\n") + (c.line ? c.line : "")) << c.name;
        // The counter goes up only for a listed line; a rejected datagram leaves both the listing
        // and the count as they were.
        EXPECT_EQ(counter, c.counterBefore + (listed ? 1 : 0)) << c.name;
    }
}

TEST(Recognition, ABufferFullOfTextKeepsAllOfIt) {
    const std::string full(findwerk::kReceiveBufferSize, 'a');
    // A datagram that fills the whole buffer, with no zero byte in it, keeps every byte.
    EXPECT_EQ(findwerk::receivedView(full.data(), findwerk::kReceiveBufferSize), full);
}

TEST(Recognition, RequestMarkerIsFoundAnywhere) {
    // The request marker is found at any offset, but only in its exact case.
    EXPECT_TRUE(findwerk::holdsMarker("xx" + kRequest + "yy", findwerk::kRequestMarker));
    EXPECT_FALSE(findwerk::holdsMarker(kReply + "host", findwerk::kRequestMarker));
    EXPECT_FALSE(findwerk::holdsMarker("0x12D687, QEL discover Host", findwerk::kRequestMarker));
}

// One datagram is one listed line, and an escape is never ambiguous.
TEST(TerminalSafe, ControlHighAndEscapeBytesAreShownAsHex) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"Plain text ~ 100% {ok}", "Plain text ~ 100% {ok}"},
        {"tab\tstays", "tab\tstays"},
        {"two\nlines\r\n#2   fake   10.0.0.1", "two\\x0alines\\x0d\\x0a#2   fake   10.0.0.1"},
        {"literal \\x1b and \\", "literal \\x5cx1b and \\x5c"},
        {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
        {"cr\rback\bdel\x7f", "cr\\x0dback\\x08del\\x7f"},
        {"\xe4\xff\x80\x01", "\\xe4\\xff\\x80\\x01"},
        {"", ""},
    };
    // A tab stays as it is; control bytes, 0x7f and bytes of 0x80 and above become lowercase \xNN,
    // and a backslash becomes \x5c, so that text written as "\x1b" can never pass for a real
    // escape.
    for (const auto& c : cases) EXPECT_EQ(findwerk::terminalSafe(c.in), c.out) << c.in;
}

}  // namespace
