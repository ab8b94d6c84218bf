// What holds for the POSIX side of the platform layer only. Windows refuses
// every socket operation while the library is not started, but Wine lets
// the host-name query through, so these are not run under Wine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>

#include "discover.h"
#include "responder.h"
#include "support.h"

namespace {

class NotStartedTest : public LayerTest {};

TEST_F(NotStartedTest, SocketOperationsAreRefused) {
    ASSERT_EQ(plat::testing::startupsHeld(), 0);
    EXPECT_FALSE(plat::socketOpened(plat::socket()));
    EXPECT_EQ(plat::WSAGetLastError(), plat::kWSANOTINITIALISED);
    char name[64];
    EXPECT_EQ(plat::gethostname(name, sizeof name), plat::kSocketError);
    EXPECT_EQ(plat::WSAGetLastError(), plat::kWSANOTINITIALISED);
}

TEST(ResponderWithoutLibrary, ReportsTheHostNameAndTheSocketFailure) {
    const std::string output = stderrOf([] { EXPECT_EQ(findwerk::listenForPackets(nullptr), nullptr); });
    EXPECT_TRUE(std::regex_match(output, std::regex("ERROR: -?[0-9]+, [^\n]*Error: listenForPackets - socket\\(\\) failed\\.")))
        << output;
}

TEST_F(NotStartedTest, DescriptorZeroIsAUsableSocket) {
    const int savedInput = dup(0);
    ASSERT_GE(savedInput, 0);
    close(0);
    ASSERT_EQ(plat::WSAStartup(plat::kWinsockVersion22), 0);
    const plat::Socket s = plat::socket();
    EXPECT_EQ(s, plat::Socket{0});
    EXPECT_TRUE(plat::socketOpened(s));
    EXPECT_EQ(plat::closesocket(s), 0);
    plat::WSACleanup();
    dup2(savedInput, 0);
    close(savedInput);
}

// A program started by this one must not keep the discovery port's socket.
TEST_F(NotStartedTest, SocketsAreNotInheritedByProgramsItStarts) {
    ASSERT_EQ(plat::WSAStartup(plat::kWinsockVersion22), 0);
    const plat::Socket s = plat::socket();
    ASSERT_TRUE(plat::socketOpened(s));
    EXPECT_NE(fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC, 0);
    plat::closesocket(s);
    plat::WSACleanup();
}

int openDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

class ManySearchesTest : public LayerTest {};

// The fixture checks start-ups and sockets; this adds the system's own
// count. The keys come a pacing interval apart on the loop's clock, so
// that each search sends its own request: a thousand requests, each from
// a socket of its own beside the listener.
TEST_F(ManySearchesTest, AThousandSearchesLeaveNothingOpen) {
    const int descriptors = openDescriptors();
    const int socketsBefore = plat::testing::socketsOpenedInAll();
    const int sentBefore = plat::testing::datagramsSent();
    plat::testing::scriptClock(std::chrono::milliseconds(100));
    plat::testing::scriptKeys(std::string(1000, 's') + "x");
    bool userEnded = false;
    const std::string output = stderrOf([&] { userEnded = findwerk::discoverUdp(); });
    EXPECT_TRUE(userEnded);
    EXPECT_EQ(output.find("Error"), std::string::npos);
    EXPECT_EQ(plat::testing::datagramsSent() - sentBefore, 1000);
    EXPECT_EQ(plat::testing::socketsOpenedInAll() - socketsBefore, 1001);
    EXPECT_EQ(openDescriptors(), descriptors);
}

// An address added to loopback for as long as it is in scope: removed
// however the test ends, so that no later test in the namespace sees it.
class AddedAddress {
public:
    explicit AddedAddress(std::string spec) : spec_(std::move(spec)) {
        added_ = std::system(("ip addr add " + spec_ + " dev lo label lo:five").c_str()) == 0;
    }
    ~AddedAddress() {
        if (added_) std::system(("ip addr del " + spec_ + " dev lo").c_str());
    }
    AddedAddress(const AddedAddress&) = delete;
    AddedAddress& operator=(const AddedAddress&) = delete;
    bool added() const { return added_; }

private:
    std::string spec_;
    bool added_ = false;
};

// The test's own namespace: loopback, given a labelled second address here.
TEST(NetworkLinks, ALabelledAddressIsListedUnderItsLinksIndexAndName) {
    const AddedAddress second("127.0.0.5/8");
    ASSERT_TRUE(second.added());
    std::vector<plat::NetworkLink> links;
    ASSERT_EQ(plat::networkLinks(links), 0);
    std::vector<std::string> listed;
    for (const plat::NetworkLink& link : links) {
        EXPECT_EQ(link.index, if_nametoindex("lo"));
        EXPECT_TRUE(link.up && link.loopback && !link.broadcast);
        listed.push_back(link.name + " " + plat::inet_ntoa(link.address));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"lo 127.0.0.1", "lo 127.0.0.5"}));
}

}  // namespace
