// Receiving on the discovery port through the platform layer, with real
// datagrams on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol.h"
#include "support.h"

namespace {

using findwerk::kReceiveBufferSize;

// Fills the port through hostToNetwork16 so that it is stored high byte first, and the address as
// inet_addr stores it; port 0 leaves the choice of port to the system when the address is bound.
plat::SockAddrIn addressOf(const char* dotted, std::uint16_t port) {
    plat::SockAddrIn address{};
    address.sin_family = plat::kAfInet;
    address.sin_port = plat::hostToNetwork16(port);
    address.sin_addr = plat::inet_addr(dotted);
    return address;
}

// Each test starts with one start-up held, a listener on the discovery port and a sender on
// loopback; TearDown closes both sockets before WSACleanup gives back the start-up SetUp took, and
// only then runs the base class's checks.
class ReceiveTest : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        ASSERT_EQ(plat::WSAStartup(plat::kWinsockVersion22), 0);
        listener_ = plat::socket();
        ASSERT_TRUE(plat::socketOpened(listener_));
        // This timeout is the one that ends a ForFirst batch with nothing queued, which the
        // timeout test measures at about a second.
        ASSERT_EQ(findwerk::setReceiveTimeout(listener_), 0);
        ASSERT_EQ(findwerk::bindDiscoveryPort(listener_), 0);
        sender_ = plat::socket();
        ASSERT_TRUE(plat::socketOpened(sender_));
        ASSERT_EQ(plat::bind(sender_, addressOf("127.0.0.1", 0)), 0);
    }
    void TearDown() override {
        plat::closesocket(sender_);
        plat::closesocket(listener_);
        plat::WSACleanup();
        LayerTest::TearDown();
    }

    void send(const std::string& bytes) {
        const plat::SockAddrIn to = addressOf("127.0.0.1", findwerk::kDiscoveryPort);
        ASSERT_EQ(plat::sendto(sender_, bytes.data(), static_cast<int>(bytes.size()), 0, to, sizeof to),
                  static_cast<int>(bytes.size()));
    }

    plat::Socket listener_ = plat::kInvalidSocket;
    plat::Socket sender_ = plat::kInvalidSocket;
};

// The listener stays blocking here, as the responder's does: a batch that
// waits for its first datagram takes what is queued behind it and no more.
// (Where the system cannot take a batch in one call, a zero-length
// datagram may end one: the next takes it.)
TEST_F(ReceiveTest, ABatchWaitsForItsFirstDatagramOnlyAndMarksOnesTooLong) {
    // Five datagrams go out: "first" (5 bytes), one byte too many for the buffer, exactly a
    // buffer's worth, an empty one, and "last" (4 bytes).
    const std::string whole(kReceiveBufferSize, 'q');
    for (const std::string& bytes : {std::string("first"), std::string(kReceiveBufferSize + 1, 'x'), whole,
                                     std::string(), std::string("last")}) {
        send(bytes);
    }
    std::vector<plat::ReceivedDatagram> batch(8);
    std::vector<int> lengths;
    std::string texts;
    const auto start = std::chrono::steady_clock::now();
    // At most two calls: the first must bring at least the first three, since the empty datagram
    // may end a batch; the second then brings the rest.
    for (int calls = 0; calls < 2 && lengths.size() < 5; ++calls) {
        const int taken = plat::recvfromBatch(listener_, batch.data(), 8, plat::BatchWait::ForFirst);
        ASSERT_GE(taken, calls == 0 ? 3 : 1);
        for (int i = 0; i < taken; ++i) {
            const plat::ReceivedDatagram& datagram = batch[static_cast<std::size_t>(i)];
            lengths.push_back(datagram.length);
            if (datagram.length > 0) texts.append(datagram.bytes, static_cast<std::size_t>(datagram.length));
            // An entry marked too long has length kSocketError, so its sender is not checked.
            if (datagram.length >= 0) {
                EXPECT_STREQ(plat::inet_ntoa(datagram.from.sin_addr), "127.0.0.1");
            }
            EXPECT_EQ(datagram.link, 0u) << "the socket was not asked for the arrival link";
        }
    }
    // Five datagrams in well under half a second shows neither call waited for more than its
    // first.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "waited for more";
    EXPECT_EQ(lengths, (std::vector<int>{5, plat::kSocketError, kReceiveBufferSize, 0, 4}))
        << "one longer than the buffer is marked: its bytes are lost";
    EXPECT_EQ(texts, "first" + whole + "last");

    // With BatchWait::Never, even a blocking socket with an empty queue returns 0 at once rather
    // than waiting out the timeout.
    EXPECT_EQ(plat::recvfromBatch(listener_, batch.data(), 8, plat::BatchWait::Never), 0)
        << "a blocking socket with nothing queued: none, at once";
    send("next");
    ASSERT_EQ(plat::recvfromBatch(listener_, batch.data(), 8, plat::BatchWait::Never), 1);
    EXPECT_EQ(std::string(batch[0].bytes, 4), "next");
}

TEST_F(ReceiveTest, ABatchWaitingForNothingTimesOutAfterAboutASecond) {
    std::vector<plat::ReceivedDatagram> batch(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(plat::recvfromBatch(listener_, batch.data(), 2, plat::BatchWait::ForFirst), plat::kSocketError);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(plat::WSAGetLastError(), plat::kWSAETIMEDOUT);
    // The bounds are wide, 0.9 to 5 seconds, so that a slow machine still passes.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(ReceiveTest, ASecondListenerOnTheHostCannotBind) {
    const plat::Socket second = plat::socket();
    ASSERT_TRUE(plat::socketOpened(second));
    // SetUp's listener already holds the discovery port, so this second bind is refused with
    // WSAEADDRINUSE.
    EXPECT_EQ(findwerk::bindDiscoveryPort(second), plat::kSocketError);
    EXPECT_EQ(plat::WSAGetLastError(), plat::kWSAEADDRINUSE);
    plat::closesocket(second);
}

TEST_F(ReceiveTest, ABatchTakesWhatIsQueuedWholeAndMarksWhatIsTooLong) {
    unsigned long nonBlocking = 1;
    // With the socket non-blocking, the call without a wait argument returns 0 on an empty queue
    // instead of blocking.
    ASSERT_EQ(plat::ioctlsocket(listener_, plat::SocketControl::NonBlocking, &nonBlocking), 0);
    std::vector<plat::ReceivedDatagram> batch(4);
    EXPECT_EQ(plat::recvfromBatch(listener_, batch.data(), 4), 0) << "nothing queued: none, at once";
    // On loopback a datagram is queued by the time its send returns.
    for (const std::string& bytes : {std::string("first"), std::string(kReceiveBufferSize + 1, 'x'),
                                     std::string(kReceiveBufferSize, 'y'), std::string(), std::string("fifth")}) {
        send(bytes);
    }
    std::vector<int> lengths;
    std::string shortTexts;
    // Five datagrams and a batch of four take two calls; their lengths are gathered in the order
    // received.
    for (int calls = 0; calls < 2; ++calls) {
        const int taken = plat::recvfromBatch(listener_, batch.data(), 4);
        ASSERT_GE(taken, 0);
        for (int i = 0; i < taken; ++i) {
            const plat::ReceivedDatagram& datagram = batch[static_cast<std::size_t>(i)];
            lengths.push_back(datagram.length);
            // Only the short texts are kept, which leaves out the buffer-sized run of 'y' bytes.
            if (datagram.length > 0 && datagram.length < 10) {
                shortTexts.append(datagram.bytes, static_cast<std::size_t>(datagram.length));
            }
            EXPECT_STREQ(plat::inet_ntoa(datagram.from.sin_addr), "127.0.0.1");
        }
    }
    EXPECT_EQ(lengths, (std::vector<int>{5, plat::kSocketError, kReceiveBufferSize, 0, 5}));
    EXPECT_EQ(shortTexts, "firstfifth");
    // A null batch is refused with WSAEFAULT before anything is received.
    EXPECT_EQ(plat::recvfromBatch(listener_, nullptr, 4), plat::kSocketError);
    EXPECT_EQ(plat::WSAGetLastError(), plat::kWSAEFAULT);
}

class LibraryTest : public LayerTest {};

// Start-ups are counted: after two, one WSACleanup still leaves sockets usable, and the second
// makes socket() fail again.
TEST_F(LibraryTest, StartUpsAreCountedAndAReleaseWithoutOneDoesNothing) {
    EXPECT_EQ(plat::WSACleanup(), plat::kSocketError);
    EXPECT_EQ(plat::WSAGetLastError(), plat::kWSANOTINITIALISED);
    ASSERT_EQ(plat::WSAStartup(plat::kWinsockVersion22), 0);
    ASSERT_EQ(plat::WSAStartup(plat::kWinsockVersion22), 0);
    EXPECT_EQ(plat::WSACleanup(), 0);
    const plat::Socket s = plat::socket();
    EXPECT_TRUE(plat::socketOpened(s)) << "one start-up is still held";
    plat::closesocket(s);
    EXPECT_EQ(plat::WSACleanup(), 0);
    EXPECT_FALSE(plat::socketOpened(plat::socket()));
}

TEST(Addresses, DottedDecimalTextBothWays) {
    EXPECT_STREQ(plat::inet_ntoa(plat::inet_addr("198.18.0.7")), "198.18.0.7");
    EXPECT_STREQ(plat::inet_ntoa(plat::inet_addr("0.0.0.0")), "0.0.0.0");
    EXPECT_EQ(plat::inet_addr("255.255.255.255"), 0xFFFFFFFFu);
    for (const char* notAnAddress : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "a.b.c.d", "1.2.3.4 ", "host"}) {
        EXPECT_EQ(plat::inet_addr(notAnAddress), 0xFFFFFFFFu) << notAnAddress;
    }
    // 21999 is 0x55EF, so network order puts 0x55 in the first byte and 0xEF in the second.
    const std::uint16_t port = plat::hostToNetwork16(21999);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&port);
    EXPECT_EQ(bytes[0], 0x55);
    EXPECT_EQ(bytes[1], 0xEF);
}

}  // namespace
