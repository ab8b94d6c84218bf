// From the bytes of a received datagram to what the operator sees.
#include <gtest/gtest.h>

#include <string>

#include "device_text.h"
#include "protocol.h"

namespace {

using namespace std::string_literals;

struct Datagram {
    const char* name;
    std::string bytes;
    bool listed;
    std::string deviceText;
};

const std::string kReply = "0x12D687, QEL Client ";
const std::string kRequest = "0x12D687, QEL Discover Host";

TEST(Recognition, DatagramsToDeviceTexts) {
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
        const std::string text = findwerk::receivedText(c.bytes.data(), static_cast<int>(c.bytes.size()));
        std::string deviceText;
        EXPECT_EQ(findwerk::takeDeviceText(text, deviceText), c.listed) << c.name;
        if (c.listed) {
            EXPECT_EQ(deviceText, c.deviceText) << c.name;
        }
    }
}

TEST(Recognition, ABufferFullOfTextKeepsAllOfIt) {
    const std::string full(findwerk::kReceiveBufferSize, 'a');
    EXPECT_EQ(findwerk::receivedText(full.data(), findwerk::kReceiveBufferSize), full);
}

TEST(Recognition, RequestMarkerIsFoundAnywhere) {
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
    for (const auto& c : cases) EXPECT_EQ(findwerk::terminalSafe(c.in), c.out) << c.in;
}

}  // namespace
