/*
 * Checks SendMessage against a real listener on the discovery port. On success it returns true,
 * writes nothing to the error stream, and exactly the message's bytes arrive. When any one step is
 * made to fail, it returns false and prints that step's own prefix. The exception banner and the
 * socket error's text follow it, and the pending code is left at zero. Each case arms one failure
 * with failCall and undoes it with reset before the next case, so an armed failure never carries
 * over.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol.h"
#include "sender.h"
#include "support.h"

namespace {

using namespace std::string_literals;
using plat::testing::Operation;

const std::string kRequest = "0x12D687, QEL Discover Host";
const std::string kException = "\nEXCEPTION: SendMessage \n";

using SenderTest = DiscoveryPortTest;

// The "s literal keeps the zero byte inside the message, and the empty message checks a
// zero-length datagram. A nonzero broadcast, even 7, sends a broadcast and ignores the address; 0
// sends to the given address.
TEST_F(SenderTest, SendsExactlyTheMessageBytes) {
    const struct {
        std::string message;
        int broadcast;
        const char* pAdress;
    } cases[] = {
        {kRequest, 1, nullptr},
        {"", 1, nullptr},
        {"ab\0cd"s, 1, nullptr},
        {"directed", 0, "127.0.0.1"},
        {"broadcast ignores the address", 7, "127.0.0.9"},
    };
    // Each datagram is read straight after its own send, so nextDatagram pairs every received
    // payload with the case that sent it.
    for (const auto& c : cases) {
        bool sent = false;
        EXPECT_EQ(stderrOf([&] { sent = findwerk::SendMessage(c.message, c.broadcast, c.pAdress); }), "");
        EXPECT_TRUE(sent) << c.message;
        EXPECT_EQ(nextDatagram(), c.message);
    }
}

// Every failure must come out as a false return plus a report, never as a datagram sent.
TEST_F(SenderTest, EveryFailureIsReportedAndReturnsFalse) {
    const struct {
        const char* name;
        Operation failing;
        int code;
        int broadcast;
        const char* pAdress;
        std::string report;
    } cases[] = {
        {"start-up", Operation::Startup, plat::kWSAENETDOWN, 1, nullptr,
         kException + "The network subsystem has failed"},
        {"socket", Operation::Socket, plat::kWSAEAFNOSUPPORT, 1, nullptr,
         "Error: Could not open socket." + kException + "Addresses in the specified family cannot be used with this socket."},
        {"broadcast option", Operation::SetBroadcast, plat::kWSAEINVAL, 1, nullptr,
         "Error: Could not open set socket to broadcast mode" + kException +
             "An unknown flag was specified, or MSG_OOB was specified for a socket with SO_OOBINLINE enabled."},
        {"send, broadcast", Operation::SendTo, plat::kWSAENETUNREACH, 1, nullptr,
         "Error: Could send via socket (1).<" + kRequest + ">, <(null)>\n" + kException +
             "The network cannot be reached from this host at this time."},
        {"send, broadcast with the asker's address", Operation::SendTo, plat::kWSAEHOSTUNREACH, 1, "127.0.0.9",
         "Error: Could send via socket (1).<" + kRequest + ">, <127.0.0.9>\n" + kException +
             "The remote host cannot be reached from this host at this time."},
    };
    for (const auto& c : cases) {
        plat::testing::failCall(c.failing, c.code);
        bool sent = true;
        EXPECT_EQ(stderrOf([&] { sent = findwerk::SendMessage(kRequest, c.broadcast, c.pAdress); }), c.report)
            << c.name;
        EXPECT_FALSE(sent) << c.name;
        // Printing the report clears the pending code, so none is left behind for the caller to
        // misread later.
        EXPECT_EQ(plat::WSAGetLastError(), 0) << c.name;
        plat::testing::reset();
    }
    // No case got a datagram out, so the port gives only the time-out marker.
    EXPECT_EQ(nextDatagram(), "(nothing)");
}

// The message may hold a host name and the address comes from a datagram:
// neither reaches the terminal raw.
TEST_F(SenderTest, AFailedSendShowsTheMessageAndAddressEscaped) {
    plat::testing::failCall(Operation::SendTo, plat::kWSAENETUNREACH);
    const std::string output =
        stderrOf([] { findwerk::SendMessage("host\x1b[2J\n\\", 1, "10.0.0.1\x1b]0;x\x07"); });
    // rfind at position 0 tests only that the output begins with this line. Control bytes and the
    // backslash come out as lowercase \xNN, for example ESC as \x1b and the newline as \x0a, while
    // printable bytes stay as they are.
    EXPECT_EQ(output.rfind("Error: Could send via socket (1).<host\\x1b[2J\\x0a\\x5c>, <10.0.0.1\\x1b]0;x\\x07>\n", 0), 0u)
        << output;
}

// No socket call has failed here, so the banner is followed by the text for code 0.
TEST_F(SenderTest, ADirectedSendWithoutAnAddressIsRefused) {
    bool sent = true;
    EXPECT_EQ(stderrOf([&] { sent = findwerk::SendMessage(kRequest, 0, nullptr); }),
              "Error: pAdress=NULL!" + kException + "unknown error(0).");
    EXPECT_FALSE(sent);
}

// The "(0)" in the report is the broadcast argument. A directed send to text that is no address
// fails at the send and reports the code whose table text is the broadcast-flag line.
TEST_F(SenderTest, ADirectedSendToTextThatIsNoAddressIsRefusedAsABroadcast) {
    bool sent = true;
    EXPECT_EQ(stderrOf([&] { sent = findwerk::SendMessage("m", 0, "not-an-address"); }),
              "Error: Could send via socket (0).<m>, <not-an-address>\n" + kException +
                  "The requested address is a broadcast address, but the appropriate flag was not set.");
    EXPECT_FALSE(sent);
    EXPECT_EQ(nextDatagram(), "(nothing)");
}

// SendMessage's own start-up fails here, and the count of held start-ups must stay as it was. The
// following send then succeeds, which shows the fixture's start-up is still usable.
TEST_F(SenderTest, AFailedStartUpLeavesTheCallersStartUpInPlace) {
    const int held = plat::testing::startupsHeld();
    plat::testing::failCall(Operation::Startup, plat::kWSAENETDOWN);
    stderrOf([] { findwerk::SendMessage(kRequest, 1, nullptr); });
    EXPECT_EQ(plat::testing::startupsHeld(), held);
    EXPECT_TRUE(findwerk::SendMessage(kRequest, 1, nullptr)) << "the library must still be usable";
    EXPECT_EQ(nextDatagram(), kRequest);
}

}  // namespace
