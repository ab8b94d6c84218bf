// Choosing the interfaces a search's broadcast goes out on.
#include <gtest/gtest.h>

#include "interfaces.h"
#include "platform.h"

namespace {

std::uint32_t address(const char* dotted) { return plat::inet_addr(dotted); }

TEST(BroadcastSources, OneAddressPerLinkThatIsUpNotLoopbackAndCanBroadcast) {
    const std::vector<plat::NetworkInterface> listed = {
        {"lo", address("127.0.0.1"), true, true, false},
        {"eth0", address("198.18.1.1"), true, false, true},
        {"eth0", address("198.18.1.9"), true, false, true},  // a second address on the same link
        {"eth1", address("198.18.2.1"), false, false, true},  // down
        {"tun0", address("198.18.3.1"), true, false, false},  // point-to-point, no broadcast
        {"wlan0", address("198.18.4.1"), true, false, true},
    };
    EXPECT_EQ(plat::broadcastSources(listed),
              (std::vector<std::uint32_t>{address("198.18.1.1"), address("198.18.4.1")}));
}

TEST(BroadcastSources, NoneWhereOnlyLoopbackOrNothingIsUp) {
    EXPECT_TRUE(plat::broadcastSources({}).empty());
    EXPECT_TRUE(plat::broadcastSources({{"lo", address("127.0.0.1"), true, true, false}}).empty());
}

}  // namespace
