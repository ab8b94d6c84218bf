#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "protocol.h"
#include "responder.h"
#include "socket_errors.h"
#include "support.h"

namespace {

using plat::testing::Operation;

const std::string kStartLine = "--- Starte discover Thread ---\n";

TEST(ReplyText, MarkerHostNameAndAddressList) {
    EXPECT_EQ(findwerk::getIpList(), "  IP List: ");
    EXPECT_EQ(findwerk::replyText("plc-7"), "0x12D687, QEL Client plc-7  IP List: ");
    EXPECT_EQ(findwerk::replyText(""), "0x12D687, QEL Client   IP List: ");
}

// A reply is never a request, so that no two responders can answer each
// other's replies for ever, whatever their host names hold.
TEST(RequestRecognition, RequestsAreAnsweredRepliesNever) {
    const std::string request = "0x12D687, QEL Discover Host";
    const struct {
        const char* name;
        std::string text;
        bool request;
    } cases[] = {
        {"the request", request, true},
        {"the marker anywhere", "xx" + request + "yy", true},
        {"a request that also holds the reply marker after its start", request + findwerk::replyText("plc"), true},
        {"a reply", findwerk::replyText("plc-7"), false},
        {"a reply whose host name holds the request marker", findwerk::replyText(request), false},
        {"another responder's reply naming the marker", findwerk::replyText("x" + request + "x"), false},
        {"no marker", "0x12D687, QEL discover Host", false},
        {"nothing", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(findwerk::isRequest(c.text), c.request) << c.name;
}

// The responder relies on its caller's start-up of the socket library.
class ResponderTest : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        ASSERT_EQ(plat::WSAStartup(plat::kWinsockVersion22), 0);
    }
    void TearDown() override {
        plat::WSACleanup();
        LayerTest::TearDown();
    }
    static std::string run() {
        return stderrOf([] { EXPECT_EQ(findwerk::listenForPackets(nullptr), nullptr); });
    }
};

TEST_F(ResponderTest, SetUpFailuresEndItWithTheirOwnMessageOnly) {
    const struct {
        Operation failing;
        std::string report;
    } cases[] = {
        {Operation::Socket, "Error: listenForPackets - socket() failed."},
        {Operation::SetReceiveTimeout, "Error: ListenSocket - setsockopt failed"},
        {Operation::Bind, "bind() failed! Error: "},
    };
    for (const auto& c : cases) {
        plat::testing::failCall(c.failing, plat::kWSAENETDOWN);
        EXPECT_EQ(run(), c.report);
        plat::testing::reset();
    }
}

TEST_F(ResponderTest, AFailedHostNameQueryIsReportedAndNotFatal) {
    plat::testing::failCall(Operation::GetHostName, plat::kWSANOTINITIALISED, 0, EACCES);
    plat::testing::failCall(Operation::Bind, plat::kWSAEADDRINUSE);
    EXPECT_EQ(run(), hostNameFailureLine() + "bind() failed! Error: ");
}

// Sends a datagram (`copies` of it) to the discovery port on loopback, from its own
// start-up and socket, once the responder has begun to listen (a receive
// after the `receivesBefore` made before it started); sets `*sentAt` to
// when the first went.
void sendOnceListening(std::string payload, int receivesBefore, std::chrono::steady_clock::time_point* sentAt,
                       int copies) {
    while (plat::testing::callsOf(Operation::RecvFrom) == receivesBefore) std::this_thread::yield();
    ASSERT_EQ(plat::WSAStartup(plat::kWinsockVersion22), 0);
    plat::Socket s = plat::socket();
    plat::SockAddrIn from{plat::kAfInet, 0, plat::inet_addr("127.0.0.1"), {}};
    plat::bind(s, from);
    plat::SockAddrIn to{plat::kAfInet, plat::hostToNetwork16(findwerk::kDiscoveryPort), plat::inet_addr("127.0.0.1"), {}};
    *sentAt = std::chrono::steady_clock::now();
    for (int i = 0; i < copies; ++i) plat::sendto(s, payload.data(), static_cast<int>(payload.size()), 0, to, sizeof to);
    plat::closesocket(s);
    plat::WSACleanup();
}

// A failed send shows the reply the responder built, so these cases read it
// from the report.
TEST_F(ResponderTest, AReplyThatCannotBeSentStartsItOver) {
    const struct {
        const char* name;
        bool hostNameFails;
        std::string shownReply;
    } cases[] = {
        {"with the host name", false, "0x12D687, QEL Client findwerk-test  IP List: "},
        {"after a failed host-name query: the bare marker", true, "0x12D687, QEL Client   IP List: "},
    };
    for (const auto& c : cases) {
        if (c.hostNameFails) plat::testing::failCall(Operation::GetHostName, plat::kWSANOTINITIALISED, 0, EACCES);
        // The reply goes out of the asking link, loopback here.
        plat::testing::failCall(Operation::SendToLink, plat::kWSAENETUNREACH);
        // The fresh listener's socket, the first opened after the failed send.
        plat::testing::failCallAfter(Operation::Socket, plat::kWSAENOBUFS, Operation::SendToLink);
        std::chrono::steady_clock::time_point sentAt;
        std::thread asker(sendOnceListening, "xx0x12D687, QEL Discover Host",
                          plat::testing::callsOf(Operation::RecvFrom), &sentAt, 1);
        const std::string output = run();
        asker.join();
        // The reply waits its second after the request.
        EXPECT_GE(std::chrono::steady_clock::now() - sentAt, std::chrono::seconds(1)) << c.name;
        const std::regex expected(
            (c.hostNameFails ? hostNameFailureLine() : std::string()) +
            "--- Starte discover Thread ---\n"
            "Error: Could send via socket \\(1\\)\\.<" + c.shownReply + ">, <127\\.0\\.0\\.1>\n"
            "\nEXCEPTION: SendMessage \n"
            "The network cannot be reached from this host at this time\\."
            "Error: Could send via socket \\([0-9]+\\)\\. \\(Thread\\)"
            "Error: listenForPackets - socket\\(\\) failed\\.");
        EXPECT_TRUE(std::regex_match(output, expected)) << c.name << "\n" << output;
        plat::testing::reset();
    }
}

// Requests queued while the reply waits its second are taken off a batch
// at a time: under a flood the responder makes a system call for many
// requests, not one for each.
TEST_F(ResponderTest, QueuedRequestsAreTakenOffInBatches) {
    constexpr int kRequests = 640;
    plat::testing::failCall(Operation::SendToLink, plat::kWSAENETUNREACH);
    plat::testing::failCallAfter(Operation::Socket, plat::kWSAENOBUFS, Operation::SendToLink);
    const int receivesBefore = plat::testing::callsOf(Operation::RecvFrom);
    std::chrono::steady_clock::time_point sentAt;
    std::thread asker(sendOnceListening, "0x12D687, QEL Discover Host", receivesBefore, &sentAt, kRequests);
    run();
    asker.join();
    // A receive that timed out before the asker sent may add one a second.
    const int receives = plat::testing::callsOf(Operation::RecvFrom) - receivesBefore;
    EXPECT_LE(receives, 2 + kRequests / 64 + 3) << "receives for " << kRequests << " requests";
    plat::testing::reset();
}

}  // namespace
