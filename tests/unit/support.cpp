/*
 * Gives the sender tests their own hold on the discovery port. The socket gets the same receive
 * time-out and binding the product uses, and datagrams sent to the port are read back through it.
 * TearDown closes the socket before the cleanup, so LayerTest's counts of open sockets and
 * start-ups come out even.
 */
#include "support.h"

#include "protocol.h"

void DiscoveryPortTest::SetUp() {
    LayerTest::SetUp();
    ASSERT_EQ(plat::WSAStartup(plat::kWinsockVersion22), 0);
    listener_ = plat::socket();
    // Without the time-out, nextDatagram would block for good whenever nothing was sent.
    ASSERT_EQ(findwerk::setReceiveTimeout(listener_), 0);
    ASSERT_EQ(findwerk::bindDiscoveryPort(listener_), 0);
}

void DiscoveryPortTest::TearDown() {
    plat::closesocket(listener_);
    plat::WSACleanup();
    LayerTest::TearDown();
}

std::string DiscoveryPortTest::nextDatagram() {
    char buffer[findwerk::kReceiveBufferSize];
    plat::SockAddrIn from{};
    int fromLength = sizeof from;
    const int n = plat::recvfrom(listener_, buffer, sizeof buffer, 0, &from, &fromLength);
    // A negative result, from a time-out or an error, maps to "(nothing)". Otherwise n sets the
    // length, so zero bytes within the datagram are kept.
    return n < 0 ? "(nothing)" : std::string(buffer, static_cast<std::size_t>(n));
}

// Reads until the first receive that times out, so an empty port costs one time-out.
int DiscoveryPortTest::datagramsReceived() {
    int count = 0;
    while (nextDatagram() != "(nothing)") ++count;
    return count;
}
