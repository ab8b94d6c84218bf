/*
 * Tests the interactive discovery loop, findwerk::discoverUdp, against the platform layer's test
 * seam. Each test scripts keys, a clock, send durations or failing calls, then compares everything
 * the loop writes to stderr and its return value. A true result means the user ended it, by a quit
 * key or the end of the scripted keys. False means a set-up, wait or send failure ended it. Tests
 * that script failures reset the seam between cases so that no failure carries into the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "discover.h"
#include "protocol.h"
#include "sender.h"
#include "support.h"
#include "version.h"

namespace {

using plat::testing::Operation;

// FINDWERK_VERSION_TEXT is spliced in by string-literal concatenation, so the expected banner
// follows whatever version the tests are built with.
const std::string kBanner =
    "----------------------------\n"
    "   Findwerk [" FINDWERK_VERSION_TEXT "]- QEL Morv Geraete\n"
    "\n"
    " - Beenden mit [x] oder [strg]+[c]    \n"
    " - Suche starten mit [s]\n"
    "----------------------------\n";

class DiscoverTest : public LayerTest {
protected:
    // Captures only stderr; the loop's return value reaches the caller through userEnded, which
    // the lambda assigns.
    std::string run(bool& userEnded) {
        return stderrOf([&] { userEnded = findwerk::discoverUdp(); });
    }
};

// None of the expected reports holds the banner, and none ends with a newline, so each set-up
// failure ends the loop before the banner is printed. userEnded starts true so that a false result
// can only come from discoverUdp.
TEST_F(DiscoverTest, SetUpFailuresAreReportedAndEndTheLoop) {
    const struct {
        const char* name;
        Operation failing;
        int code;
        std::string report;
    } cases[] = {
        {"start-up", Operation::Startup, plat::kWSAENETDOWN, "Error at socket()!\nThe network subsystem has failed"},
        {"socket", Operation::Socket, plat::kWSAEAFNOSUPPORT, "Addresses in the specified family cannot be used with this socket."},
        {"time-out option", Operation::SetReceiveTimeout, plat::kWSAEINVAL, "Error: ReceivingSocket - setsockopt failed"},
        {"bind", Operation::Bind, plat::kWSAEADDRNOTAVAIL, "bind() failed! Error: The specified address is not available from the local machine."},
    };
    for (const auto& c : cases) {
        plat::testing::failCall(c.failing, c.code);
        // The quit key is scripted so that a loop wrongly going on past the failure still ends,
        // instead of waiting for keys.
        plat::testing::scriptKeys("x");
        bool userEnded = true;
        EXPECT_EQ(run(userEnded), c.report) << c.name;
        EXPECT_FALSE(userEnded) << c.name;
        // Without this reset the failing call of one case would still be armed for the next.
        plat::testing::reset();
    }
}

TEST_F(DiscoverTest, AQueueSmallerThanAskedForIsNoFailure) {
    // kWSAENOBUFS on the receive-buffer option leaves only the banner: this failure is neither
    // reported nor fatal, and the quit key still ends the loop as the user's choice.
    plat::testing::failCall(Operation::SetReceiveBuffer, plat::kWSAENOBUFS);
    plat::testing::scriptKeys("x");
    bool userEnded = false;
    EXPECT_EQ(run(userEnded), kBanner);
    EXPECT_TRUE(userEnded);
}

// A wait that fails would leave the loop spinning: it ends the tool instead.
TEST_F(DiscoverTest, AFailedWaitIsReportedAndEndsTheLoop) {
    // No keys are scripted: the failing wait alone must end the loop, with its reason printed
    // after the banner.
    plat::testing::failCall(Operation::Wait, plat::kWSAENOBUFS);
    bool userEnded = true;
    EXPECT_EQ(run(userEnded), kBanner + "Error: cannot wait for replies and keys: No buffer space is available.\n");
    EXPECT_FALSE(userEnded);
}

TEST_F(DiscoverTest, APortHeldElsewhereFailsTheBind) {
    // The test starts the layer itself because the fixture does not. It holds the discovery port
    // on its own socket so that discoverUdp's bind finds it taken; 10048 has no text in the
    // report, so it shows as an unknown error.
    ASSERT_EQ(plat::WSAStartup(plat::kWinsockVersion22), 0);
    const plat::Socket holder = plat::socket();
    ASSERT_EQ(findwerk::bindDiscoveryPort(holder), 0);
    plat::testing::scriptKeys("x");
    bool userEnded = true;
    EXPECT_EQ(run(userEnded), "bind() failed! Error: unknown error(10048).");
    EXPECT_FALSE(userEnded);
    plat::closesocket(holder);
    plat::WSACleanup();
}

TEST_F(DiscoverTest, QuitKeysAndTheEndOfInputEndTheLoop) {
    // The empty string means no keys at all: the end of input counts like a quit key.
    for (const std::string keys : {"x", "X", ""}) {
        plat::testing::scriptKeys(keys);
        bool userEnded = false;
        EXPECT_EQ(run(userEnded), kBanner) << keys;
        EXPECT_TRUE(userEnded) << keys;
    }
}

TEST_F(DiscoverTest, OtherKeysReprintTheBanner) {
    // Three keys that are no command (carriage return, space, NUL, kept by the explicit length 3)
    // give one banner each, after the first: 1 + 3 = 4 banners before x ends it.
    plat::testing::scriptKeys(std::string("\r \0", 3) + "x");
    bool userEnded = false;
    EXPECT_EQ(run(userEnded), kBanner + kBanner + kBanner + kBanner);
    EXPECT_TRUE(userEnded);
}

TEST_F(DiscoverTest, TheOwnRequestIsNotListed) {
    // The upper-case S starts a search like s; only the search line follows the banner, so the
    // loop's own request is not listed as a device.
    plat::testing::scriptKeys("Sx");
    bool userEnded = false;
    EXPECT_EQ(run(userEnded), kBanner + "\nStarte Suche ... \n");
    EXPECT_TRUE(userEnded);
}

// Piped keys end long before devices answer: a reply that comes after the
// end of the keys, in the last search's first two seconds, is still listed.
TEST_F(DiscoverTest, TheEndOfInputAfterASearchWaitsForItsReplies) {
    plat::testing::scriptKeys("s");
    // The thread sends only once every scripted key has been read, so the reply surely arrives
    // after the end of input.
    std::thread device([] {
        while (!plat::testing::keysSpent()) std::this_thread::yield();
        findwerk::SendMessage("0x12D687, QEL Client late-plc", 0, "127.0.0.1");
    });
    const auto start = std::chrono::steady_clock::now();
    bool userEnded = false;
    const std::string output = run(userEnded);
    device.join();
    const auto took = std::chrono::steady_clock::now() - start;
    // The reply is listed as entry #1, with the device text and its sender address.
    EXPECT_EQ(output, kBanner + "\nStarte Suche ... \n#1   late-plc   127.0.0.1\n");
    EXPECT_TRUE(userEnded);
    // At least the two-second wait after the last search, but well below five seconds, so the wait
    // is bounded.
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_LT(took, std::chrono::seconds(5));
}

// A send that returns late (a loaded machine, a slow listing) must not let
// the next request follow sooner: the 100 ms count from when the last send
// returned, so that the gap on the wire is never shorter.
TEST_F(DiscoverTest, RequestsKeepTheirGapHoweverLateASendReturns) {
    plat::testing::scriptClock(std::chrono::milliseconds(1));
    // Every send takes 60 ms to return. With the gap counted from the return, a send beginning at
    // 0 returns at 60, and the next may begin at 160 at the earliest, not at 100.
    plat::testing::scriptSendDuration(std::chrono::milliseconds(60));
    plat::testing::scriptKeys(std::string(400, 's') + "x");
    bool userEnded = false;
    run(userEnded);
    EXPECT_TRUE(userEnded);
    const std::vector<plat::testing::SendSpan> sends = plat::testing::sendSpans();
    // At least three sends give at least two gaps to check.
    ASSERT_GE(sends.size(), 3u);
    for (std::size_t i = 1; i < sends.size(); ++i) {
        EXPECT_GE(sends[i].began - sends[i - 1].returned, std::chrono::milliseconds(100)) << "request " << i;
    }
}

TEST_F(DiscoverTest, ASearchThatCannotBeSentEndsTheLoop) {
    plat::testing::failCall(Operation::SendTo, plat::kWSAENETUNREACH);
    plat::testing::scriptKeys("sx");
    bool userEnded = true;
    // The report names the search message and a null destination, then the reason. It ends without
    // a newline, and userEnded is false: the failed send ends the loop before the x is acted on.
    EXPECT_EQ(run(userEnded), kBanner + "\nStarte Suche ... \n" +
                                  "Error: Could send via socket (1).<0x12D687, QEL Discover Host>, <(null)>\n"
                                  "\nEXCEPTION: SendMessage \n"
                                  "The network cannot be reached from this host at this time."
                                  "\nEXCEPTION: Discover UDP  wait end ...");
    EXPECT_FALSE(userEnded);
}

}  // namespace
