// What holds for the POSIX side of the platform layer only. Windows refuses
// every socket operation while the library is not started, but Wine lets
// the host-name query through, so these are not run under Wine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <cstdlib>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>

#include "discover.h"
#include "posix/netlink.h"
#include "responder.h"
#include "support.h"

std::string hostNameFailureLine() { return "ERROR: 13, Permission denied"; }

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
    errno = ENOMSG;  // what an earlier call may leave
    const std::string output = stderrOf([] { EXPECT_EQ(findwerk::listenForPackets(nullptr), nullptr); });
    EXPECT_EQ(output, "ERROR: 22, Invalid argument" "Error: listenForPackets - socket() failed.");
}

// Here a failed query is told by the runtime's error number: each way it
// fails sets it, none leaves what an earlier call left.
TEST_F(NotStartedTest, EveryFailedHostNameQuerySetsTheErrorNumber) {
    char name[256];
    ASSERT_EQ(::gethostname(name, sizeof name), 0);
    const int nameOnly = static_cast<int>(std::strlen(name));  // no room for its end
    const struct {
        const char* name;
        bool started;
        char* buffer;
        int length;
        int code;
        int errnum;
    } cases[] = {
        {"not started", false, name, sizeof name, plat::kWSANOTINITIALISED, EINVAL},
        {"no buffer", true, nullptr, 16, plat::kWSAEFAULT, EFAULT},
        {"a buffer of 0 bytes", true, name, 0, plat::kWSAEFAULT, EFAULT},
        {"a buffer of 1 byte", true, name, 1, plat::kWSAEFAULT, ENAMETOOLONG},
        {"a buffer one byte short of the name's end", true, name, nameOnly, plat::kWSAEFAULT, ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        if (c.started) {
            ASSERT_EQ(plat::WSAStartup(plat::kWinsockVersion22), 0);
        }
        errno = ENOMSG;
        plat::WSASetLastError(0);
        EXPECT_EQ(plat::gethostname(c.buffer, c.length), plat::kSocketError) << c.name;
        EXPECT_EQ(errno, c.errnum) << c.name;
        EXPECT_EQ(plat::WSAGetLastError(), c.code) << c.name;
        if (c.started) plat::WSACleanup();
    }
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

class EndingSignalTest : public LayerTest {};

// An ending signal's handler only marks the ending: the loop acts on it at
// its next pass, takes no key after it, and the program ends by the signal.
TEST_F(EndingSignalTest, TheLoopEndsTheProgramByTheSignalAtItsNextPass) {
    plat::testing::scriptKeys("ax");
    EXPECT_EXIT(
        {
            plat::prepareKeyboard();
            raise(SIGTERM);
            findwerk::discoverUdp();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

class ManySearchesTest : public LayerTest {};

// The fixture checks start-ups and sockets; this adds the system's own
// count. The keys come a pacing interval apart on the loop's clock, so
// that each search sends its own request: a thousand requests, each from
// a socket of its own beside the listener.
TEST_F(ManySearchesTest, AThousandSearchesLeaveNothingOpen) {
    plat::prepareKeyboard();  // what the keyboard takes, it keeps for the process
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
    explicit AddedAddress(std::string address) : address_(std::move(address)) {
        added_ = std::system(("ip addr add " + address_ + " dev lo label lo:five").c_str()) == 0;
    }
    ~AddedAddress() {
        if (added_) std::system(("ip addr del " + address_ + " dev lo").c_str());
    }
    AddedAddress(const AddedAddress&) = delete;
    AddedAddress& operator=(const AddedAddress&) = delete;
    bool added() const { return added_; }

private:
    std::string address_;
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

namespace netlink_reader {

// A stand-in for the kernel's routing socket: it answers each dump
// request with the datagrams a test scripted for that dump, in order.
struct Datagram {
    std::vector<unsigned char> bytes;
    std::uint32_t sender = 0;  // 0: the kernel
};
using Answer = std::function<std::vector<Datagram>(std::uint32_t sequence)>;

class FakeKernel {
public:
    // Answers for the link dumps and the address dumps, used in turn (the
    // last one again once they run out).
    std::vector<Answer> linkAnswers, addressAnswers;
    int requests = 0;

    plat::sys::NetlinkExchange exchange() {
        return {
            [this](std::uint16_t type, unsigned char, std::uint32_t sequence) {
                std::vector<Answer>& answers = type == RTM_GETLINK ? linkAnswers : addressAnswers;
                const std::size_t turn = static_cast<std::size_t>(type == RTM_GETLINK ? linkTurn_++ : addressTurn_++);
                for (Datagram& d : answers[std::min(turn, answers.size() - 1)](sequence)) queue_.push_back(d);
                ++requests;
                return true;
            },
            [this](void* buffer, std::size_t size, int flags, std::uint32_t* sender) -> ssize_t {
                if (queue_.empty()) {
                    // The kernel would never answer: the reader would wait for ever.
                    if (!(flags & MSG_DONTWAIT)) ADD_FAILURE() << "a receive that waits, with nothing to come";
                    errno = EAGAIN;
                    return -1;
                }
                const Datagram d = queue_.front();
                queue_.pop_front();
                std::memcpy(buffer, d.bytes.data(), std::min(size, d.bytes.size()));
                *sender = d.sender;
                const std::size_t length = (flags & MSG_TRUNC) ? d.bytes.size() : std::min(size, d.bytes.size());
                return static_cast<ssize_t>(length);
            },
        };
    }

private:
    std::deque<Datagram> queue_;
    int linkTurn_ = 0, addressTurn_ = 0;
};

void appendAttribute(std::vector<unsigned char>& message, unsigned short type, const void* data, std::size_t size) {
    rtattr attribute{};
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    attribute.rta_type = type;
    const std::size_t at = message.size();
    message.resize(at + RTA_SPACE(size));
    std::memcpy(message.data() + at, &attribute, sizeof attribute);
    std::memcpy(message.data() + at + RTA_LENGTH(0), data, size);
}

// A message's bytes with room for its header, which finish() fills in.
std::vector<unsigned char> message(const void* body, std::size_t bodySize) {
    std::vector<unsigned char> bytes(NLMSG_SPACE(bodySize));
    std::memcpy(bytes.data() + NLMSG_LENGTH(0), body, bodySize);
    return bytes;
}

void finish(std::vector<unsigned char>& bytes, std::uint16_t type, std::uint32_t sequence, std::uint16_t flags) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(bytes.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = sequence;
    std::memcpy(bytes.data(), &header, sizeof header);
    bytes.resize(NLMSG_ALIGN(bytes.size()));
}

// A link message: index, flags, its name padded by `padding` bytes of
// other attributes before it (to make it longer than any first buffer).
std::vector<unsigned char> linkMessage(std::uint32_t sequence, int index, const std::string& name,
                                       std::size_t padding = 0, std::uint16_t flags = NLM_F_MULTI) {
    ifinfomsg body{};
    body.ifi_index = index;
    body.ifi_flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
    std::vector<unsigned char> bytes = message(&body, sizeof body);
    // An attribute's length field holds at most 64 KiB: several of them.
    for (std::size_t left = padding; left > 0;) {
        const std::vector<unsigned char> filler(std::min<std::size_t>(left, 16 * 1024), 0xAB);
        appendAttribute(bytes, IFLA_AF_SPEC, filler.data(), filler.size());
        left -= filler.size();
    }
    appendAttribute(bytes, IFLA_IFNAME, name.c_str(), name.size() + 1);
    finish(bytes, RTM_NEWLINK, sequence, flags);
    return bytes;
}

std::vector<unsigned char> addressMessage(std::uint32_t sequence, int index, const char* address,
                                          std::uint16_t flags = NLM_F_MULTI) {
    ifaddrmsg body{};
    body.ifa_family = AF_INET;
    body.ifa_index = static_cast<unsigned>(index);
    std::vector<unsigned char> bytes = message(&body, sizeof body);
    const std::uint32_t local = plat::inet_addr(address);
    appendAttribute(bytes, IFA_LOCAL, &local, sizeof local);
    finish(bytes, RTM_NEWADDR, sequence, flags);
    return bytes;
}

// The end of a dump: `error`, where given, is what cut it short.
std::vector<unsigned char> doneMessage(std::uint32_t sequence, std::uint16_t flags = NLM_F_MULTI, int error = 0) {
    const int status = -error;
    std::vector<unsigned char> bytes = message(&status, sizeof status);
    finish(bytes, NLMSG_DONE, sequence, flags);
    return bytes;
}

std::vector<unsigned char> errorMessage(std::uint32_t sequence, int error) {
    nlmsgerr body{};
    body.error = -error;
    std::vector<unsigned char> bytes = message(&body, sizeof body);
    finish(bytes, NLMSG_ERROR, sequence, 0);
    return bytes;
}

std::vector<unsigned char> joined(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Answer linkDump(std::size_t padding = 0, std::uint16_t doneFlags = NLM_F_MULTI, int doneError = 0) {
    return [=](std::uint32_t seq) {
        return std::vector<Datagram>{{joined({linkMessage(seq, 2, "eth0", padding), linkMessage(seq, 3, "eth1")})},
                                     {doneMessage(seq, doneFlags, doneError)}};
    };
}

Answer addressDump() {
    return [](std::uint32_t seq) {
        return std::vector<Datagram>{
            {joined({addressMessage(seq, 2, "198.18.0.1"), addressMessage(seq, 3, "198.18.1.1"), doneMessage(seq)})}};
    };
}

std::vector<std::string> read(FakeKernel& kernel, int& result) {
    std::vector<plat::NetworkLink> links;
    result = plat::sys::readLinkTable(kernel.exchange(), links);
    std::vector<std::string> names;
    for (const plat::NetworkLink& link : links) {
        names.push_back(std::to_string(link.index) + " " + link.name + " " + plat::inet_ntoa(link.address));
    }
    return names;
}

const std::vector<std::string> kTable = {"2 eth0 198.18.0.1", "3 eth1 198.18.1.1"};

// Every answer is checked before a line of it is believed.
TEST(NetlinkReader, EachAnswerIsCheckedBeforeItIsTaken) {
    const struct {
        const char* name;
        std::vector<Answer> linkAnswers;
        std::vector<std::string> table;
        int result;
        int requests;
        std::vector<Answer> addressAnswers = {addressDump()};
    } cases[] = {
        {"a plain dump", {linkDump()}, kTable, 0, 2},
        // 100 KiB: longer than the first receive buffer; the pair is read
        // again with a buffer that holds it.
        {"a message longer than the buffer", {linkDump(100 * 1024)}, kTable, 0, 4},
        {"a message longer than the buffer, the end in the same datagram",
         {[](std::uint32_t seq) {
             return std::vector<Datagram>{
                 {joined({linkMessage(seq, 2, "eth0", 200 * 1024), linkMessage(seq, 3, "eth1"), doneMessage(seq)})}};
         }},
         kTable, 0, 4},
        // A link of its own, which nothing later overwrites: taken, it would be listed.
        {"a foreign sender's datagram is passed over",
         {[](std::uint32_t seq) {
             std::vector<Datagram> answer = linkDump()(seq);
             answer.insert(answer.begin(), Datagram{linkMessage(seq, 9, "evil0"), 4242});
             return answer;
         }},
         kTable, 0, 2},
        {"another request's messages are passed over",
         {[](std::uint32_t seq) {
             std::vector<Datagram> answer = linkDump()(seq);
             answer.insert(answer.begin(), Datagram{joined({linkMessage(seq + 1000, 2, "old0"), doneMessage(seq + 1000)})});
             return answer;
         }},
         kTable, 0, 2},
        {"interrupted once, then read again", {linkDump(0, NLM_F_MULTI | NLM_F_DUMP_INTR), linkDump()}, kTable, 0, 4},
        {"interrupted every time", {linkDump(0, NLM_F_MULTI | NLM_F_DUMP_INTR)}, {}, plat::kSocketError, 8},
        // The kernel ends a dump it could not finish with the error in its end message.
        {"ended early once, then read again", {linkDump(0, NLM_F_MULTI, ENOBUFS), linkDump()}, kTable, 0, 3},
        {"ended early every time", {linkDump(0, NLM_F_MULTI, ENOBUFS)}, {}, plat::kSocketError, 4},
        {"the address dump ended early every time",
         {linkDump()}, {}, plat::kSocketError, 8,
         {[](std::uint32_t seq) { return std::vector<Datagram>{{doneMessage(seq, NLM_F_MULTI, EINTR)}}; }}},
        {"an end message too short for its status",
         {[](std::uint32_t seq) {
             std::vector<unsigned char> end = doneMessage(seq);
             nlmsghdr header;
             std::memcpy(&header, end.data(), sizeof header);
             header.nlmsg_len = NLMSG_LENGTH(0);
             std::memcpy(end.data(), &header, sizeof header);
             end.resize(NLMSG_LENGTH(0));
             return std::vector<Datagram>{{joined({linkMessage(seq, 2, "eth0"), end})}};
         }},
         {}, plat::kSocketError, 1},
        {"refused by the kernel",
         {[](std::uint32_t seq) { return std::vector<Datagram>{{errorMessage(seq, EPERM)}}; }},
         {}, plat::kSocketError, 1},
        {"a datagram that ends inside a message",
         {[](std::uint32_t seq) {
             std::vector<unsigned char> cut = linkMessage(seq, 2, "eth0");
             cut.resize(cut.size() - 8);
             return std::vector<Datagram>{{cut}, {doneMessage(seq)}};
         }},
         {}, plat::kSocketError, 1},
    };
    for (const auto& c : cases) {
        FakeKernel kernel;
        kernel.linkAnswers = c.linkAnswers;
        kernel.addressAnswers = c.addressAnswers;
        int result = 0;
        EXPECT_EQ(read(kernel, result), c.table) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(kernel.requests, c.requests) << c.name;
    }
}

TEST(NetlinkReader, FailuresAreSaidByTheirCode) {
    const struct {
        const char* name;
        Answer linkAnswer;
        int code;
    } cases[] = {
        {"interrupted every time", linkDump(0, NLM_F_MULTI | NLM_F_DUMP_INTR), plat::kWSAEINTR},
        {"ended early every time", linkDump(0, NLM_F_MULTI, ENOBUFS), plat::kWSAENOBUFS},
        {"refused", [](std::uint32_t seq) { return std::vector<Datagram>{{errorMessage(seq, EPERM)}}; },
         plat::kWSAEACCES},
    };
    for (const auto& c : cases) {
        FakeKernel kernel;
        kernel.linkAnswers = {c.linkAnswer};
        kernel.addressAnswers = {addressDump()};
        int result = 0;
        read(kernel, result);
        EXPECT_EQ(plat::WSAGetLastError(), c.code) << c.name;
    }
}

}  // namespace netlink_reader

}  // namespace
