// The platform layer's contract at its edges, which both systems keep alike:
// the same result and the same pending code. The unit tests run on Linux
// and, built for Windows, under Wine.
#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform_names.h"  // every operation's name, none a macro of the system's headers
#include "support.h"

namespace {

// Fixture for the contract tests: the base set-up runs first and the base tear-down last, so the
// layer's start-up and the shared socket live entirely inside it.
class ContractTest : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        // A failing assertion here stops the set-up, so the test body does not run on a layer that
        // did not start.
        ASSERT_EQ(plat::WSAStartup(plat::kWinsockVersion22), 0);
        socket_ = plat::socket();
        ASSERT_TRUE(plat::socketOpened(socket_));
    }
    void TearDown() override {
        plat::closesocket(socket_);
        plat::WSACleanup();
        LayerTest::TearDown();
    }

    // Holds kInvalidSocket until SetUp assigns the opened socket.
    plat::Socket socket_ = plat::kInvalidSocket;
};

// Each refused call must return kSocketError and leave its own code as the last error. A fresh
// socket per case keeps one refusal from changing the state the next case starts from.
TEST_F(ContractTest, RefusedArgumentsFailAlikeOnEverySystem) {
    // Only storage for the option values: the length passed with them (2 bytes for the time-out, 8
    // for broadcast), not the value, is what the cases expect to be refused.
    const std::uint32_t four = 1000;
    const std::uint64_t eight = 1000;
    unsigned long on = 1;
    char name[256];
    char tiny[1];
    // A complete address; the short-address case passes a length of 8, less than the structure, so
    // the refusal can come only from that length.
    const plat::SockAddrIn to{plat::kAfInet, plat::hostToNetwork16(9), plat::inet_addr("127.0.0.1"), {}};
    const struct {
        const char* edge;
        std::function<int(plat::Socket)> call;
        int code;
    } cases[] = {
        {"setsockopt without a value",
         [](plat::Socket s) { return plat::setsockopt(s, plat::SocketOption::ReceiveTimeout, nullptr, 4); },
         plat::kWSAEFAULT},
        {"setsockopt with 2 bytes",
         [&](plat::Socket s) { return plat::setsockopt(s, plat::SocketOption::ReceiveTimeout, &four, 2); },
         plat::kWSAEFAULT},
        {"setsockopt with 8 bytes",
         [&](plat::Socket s) { return plat::setsockopt(s, plat::SocketOption::Broadcast, &eight, 8); },
         plat::kWSAEFAULT},
        {"ioctlsocket without an argument",
         [](plat::Socket s) { return plat::ioctlsocket(s, plat::SocketControl::NonBlocking, nullptr); },
         plat::kWSAEFAULT},
        {"ioctlsocket with an unknown control",
         [&](plat::Socket s) { return plat::ioctlsocket(s, static_cast<plat::SocketControl>(99), &on); },
         plat::kWSAEINVAL},
        {"sendto with a short address", [&](plat::Socket s) { return plat::sendto(s, "x", 1, 0, to, 8); },
         plat::kWSAEFAULT},
        {"sendto a broadcast without the option",
         [](plat::Socket s) {
             // The all-ones address is the limited broadcast; this case's socket never had the
             // broadcast option set, so the send is refused with kWSAEACCES.
             const plat::SockAddrIn all{plat::kAfInet, plat::hostToNetwork16(9), 0xFFFFFFFFu, {}};
             return plat::sendto(s, "x", 1, 0, all, sizeof all);
         },
         plat::kWSAEACCES},
        {"gethostname into nothing", [](plat::Socket) { return plat::gethostname(nullptr, 16); }, plat::kWSAEFAULT},
        {"gethostname into 0 bytes", [&](plat::Socket) { return plat::gethostname(name, 0); }, plat::kWSAEFAULT},
        {"gethostname into 1 byte", [&](plat::Socket) { return plat::gethostname(tiny, 1); }, plat::kWSAEFAULT},
        {"recvfrom with nothing queued on a non-blocking socket",
         [&](plat::Socket s) {
             // The socket is made non-blocking and bound to any port on loopback, so the receive
             // returns at once with kWSAEWOULDBLOCK instead of blocking the test; the results of
             // these preparing calls are not checked.
             plat::ioctlsocket(s, plat::SocketControl::NonBlocking, &on);
             const plat::SockAddrIn any{plat::kAfInet, 0, plat::inet_addr("127.0.0.1"), {}};
             plat::bind(s, any);
             return plat::recvfrom(s, name, sizeof name, 0, nullptr, nullptr);
         },
         plat::kWSAEWOULDBLOCK},
    };
    for (const auto& c : cases) {
        const plat::Socket s = plat::socket();
        ASSERT_TRUE(plat::socketOpened(s)) << c.edge;
        // Cleared so that the expected code can only have been set by the call under test, not
        // left over from an earlier one.
        plat::WSASetLastError(0);
        EXPECT_EQ(c.call(s), plat::kSocketError) << c.edge;
        EXPECT_EQ(plat::WSAGetLastError(), c.code) << c.edge;
        plat::closesocket(s);
    }
    tiny[0] = 'x';
    // The one-byte case proves the too-small rule only if the name needs more than that byte,
    // which is checked here with a full-size buffer.
    EXPECT_EQ(plat::gethostname(name, sizeof name), 0);
    EXPECT_GT(std::string(name).size(), 1u) << "the host name must not fit into one byte for the case above";
}

// A buffer that holds the name but not its terminating zero is too small:
// the name never comes back unterminated. One that it fills exactly, zero
// included, holds it whole.
TEST_F(ContractTest, AHostNameIsGivenOnlyWithItsTerminatingZero) {
    char name[256] = {};
    ASSERT_EQ(plat::gethostname(name, sizeof name), 0);
    const int length = static_cast<int>(std::strlen(name));
    // Exactly the name's length, one byte short of its terminating zero, and filled with x so that
    // any zero in it must have been written.
    std::vector<char> withoutZero(static_cast<std::size_t>(length), 'x');
    plat::WSASetLastError(0);
    EXPECT_EQ(plat::gethostname(withoutZero.data(), length), plat::kSocketError);
    EXPECT_EQ(plat::WSAGetLastError(), plat::kWSAEFAULT);
    // One byte more than the name: for a name of 4 characters, a 4-byte buffer is refused and a
    // 5-byte one is accepted.
    std::vector<char> exactly(static_cast<std::size_t>(length) + 1, 'x');
    EXPECT_EQ(plat::gethostname(exactly.data(), length + 1), 0);
    // std::string reads up to the first zero, so the compare also proves that the zero was written
    // within the buffer.
    EXPECT_EQ(std::string(exactly.data()), name);
}

TEST_F(ContractTest, AHandleThatIsNoSocketCannotBeClosed) {
    const plat::Socket s = plat::socket();
    ASSERT_EQ(plat::closesocket(s), 0);
    // The handle was valid once, but after the first close a second close must fail with
    // kWSAENOTSOCK, not succeed silently.
    EXPECT_EQ(plat::closesocket(s), plat::kSocketError);
    EXPECT_EQ(plat::WSAGetLastError(), plat::kWSAENOTSOCK);
}

TEST_F(ContractTest, AStartUpBelowVersionTwoIsRefused) {
    // Version 1.1 is below 2.2: the refusal code is both returned and left as the last error.
    EXPECT_EQ(plat::WSAStartup(0x0101), plat::kWSAVERNOTSUPPORTED);
    EXPECT_EQ(plat::WSAGetLastError(), plat::kWSAVERNOTSUPPORTED);
}

// The responder replies out of the link a request came in on: a batch
// must name that link by the index the link list gives it, and mark a
// datagram too long for the buffer, the next one still taken whole.
TEST_F(ContractTest, AReceiveNamesItsLinkByTheLinkListsIndex) {
    std::vector<plat::NetworkLink> links;
    ASSERT_EQ(plat::networkLinks(links), 0);
    const std::uint32_t loopbackAddress = plat::inet_addr("127.0.0.1");
    // The loopback entry is found by address; its index is the value the batch must report as the
    // arrival link.
    const auto loopback = std::find_if(links.begin(), links.end(),
                                       [&](const plat::NetworkLink& l) { return l.address == loopbackAddress; });
    ASSERT_NE(loopback, links.end()) << "the link list names no loopback";
    const std::uint32_t on = 1;
    // The arrival-link option is set before the bind and the sends, so both queued datagrams carry
    // their link.
    ASSERT_EQ(plat::setsockopt(socket_, plat::SocketOption::ArrivalLink, &on, sizeof on), 0);
    const plat::SockAddrIn here{plat::kAfInet, plat::hostToNetwork16(21998), loopbackAddress, {}};
    // The socket receives on loopback port 21998 and sends to itself, so the sender address is
    // loopback as well.
    ASSERT_EQ(plat::bind(socket_, here), 0);
    const std::string tooLong(2000, 'x');
    ASSERT_EQ(plat::sendto(socket_, tooLong.data(), 2000, 0, here, sizeof here), 2000);
    ASSERT_EQ(plat::sendto(socket_, "ask", 3, 0, here, sizeof here), 3);

    plat::ReceivedDatagram batch[4];
    // Room for four, but two were sent; ForFirst waits until the first is there, and the call
    // returns how many entries it filled.
    ASSERT_EQ(plat::recvfromBatch(socket_, batch, 4, plat::BatchWait::ForFirst), 2);
    // The oversized datagram keeps its place as the first entry and is marked with kSocketError as
    // its length, while the next entry still holds all 3 bytes.
    EXPECT_EQ(batch[0].length, plat::kSocketError);
    ASSERT_EQ(batch[1].length, 3);
    EXPECT_EQ(std::string(batch[1].bytes, 3), "ask");
    EXPECT_EQ(batch[1].from.sin_addr, loopbackAddress);
    EXPECT_EQ(batch[1].link, loopback->index);
}

}  // namespace
