// The host's links on Linux, from the routing socket (netlink): one dump
// of the links, with their index, name and flags, and one of the IPv4
// addresses, each with the index of its link. Every answer is checked: its
// sender is the kernel, its sequence number is the request's, a datagram
// cut short by the buffer and a dump that a change interrupted make it
// read again. An address belongs to its link by index, whatever its label
// says (a label may be any text); the links are looked up by index in a
// sorted table. A copy of a datagram goes out of a link named by its index.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../addresses.h"
#include "../system.h"
#include "errors.h"
#include "netlink.h"

namespace plat::sys {
namespace {

// A dump interrupted by a change is read again this many times in all.
constexpr int kDumpAttempts = 4;
// The first receive buffer: the kernel sizes a dump's datagrams to the
// reader's buffer, up to 32 KiB, unless one message is longer.
constexpr std::size_t kFirstBufferSize = 32 * 1024;

// The buffer a thread's dumps are received into, kept between readings
// and never cleared: the kernel writes what is read.
struct ReceiveBuffer {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;

    void holdAtLeast(std::size_t wanted) {
        if (wanted <= size) return;
        bytes.reset(new unsigned char[wanted]);
        size = wanted;
    }
};

ReceiveBuffer& receiveBuffer() {
    thread_local ReceiveBuffer buffer;
    buffer.holdAtLeast(kFirstBufferSize);
    return buffer;
}

// A link of the link dump, and whether an address of the address dump
// belongs to it.
struct LinkState {
    unsigned index;
    unsigned flags;
    std::string name;
    bool addressed;
};
// The link dump's links, by index once the dump has been read.
using LinkTable = std::vector<LinkState>;

void sortByIndex(LinkTable& links) {
    std::sort(links.begin(), links.end(), [](const LinkState& a, const LinkState& b) { return a.index < b.index; });
}

LinkState* findLink(LinkTable& links, unsigned index) {
    const auto at = std::lower_bound(links.begin(), links.end(), index,
                                     [](const LinkState& link, unsigned wanted) { return link.index < wanted; });
    return at != links.end() && at->index == index ? &*at : nullptr;
}

NetworkLink listedAs(const LinkState& link, std::uint32_t address) {
    return {link.index, link.name, address, (link.flags & IFF_UP) != 0, (link.flags & IFF_LOOPBACK) != 0,
            (link.flags & IFF_BROADCAST) != 0, (link.flags & IFF_RUNNING) != 0};
}

// A link of the link dump, into `links`.
void takeLink(const nlmsghdr* message, LinkTable& links) {
    if (message->nlmsg_type != RTM_NEWLINK || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    int length = static_cast<int>(IFLA_PAYLOAD(message));
    LinkState taken{static_cast<unsigned>(link->ifi_index), link->ifi_flags, {}, false};
    for (const rtattr* attribute = IFLA_RTA(link); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type != IFLA_IFNAME) continue;
        const char* text = static_cast<const char*>(RTA_DATA(attribute));
        taken.name.assign(text, strnlen(text, RTA_PAYLOAD(attribute)));
        break;
    }
    links.push_back(std::move(taken));
}

// An IPv4 address of the address dump, as a NetworkLink of its link; none
// where the link appeared after the link dump.
void takeAddress(const nlmsghdr* message, LinkTable& links, std::vector<NetworkLink>& listed) {
    if (message->nlmsg_type != RTM_NEWADDR || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
    if (address->ifa_family != AF_INET) return;
    int length = static_cast<int>(IFA_PAYLOAD(message));
    std::uint32_t local = 0;
    bool found = false;
    for (const rtattr* attribute = IFA_RTA(address); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        // IFA_LOCAL is the host's own address; IFA_ADDRESS, where alone, is the same.
        if (attribute->rta_type != IFA_LOCAL && (found || attribute->rta_type != IFA_ADDRESS)) continue;
        if (RTA_PAYLOAD(attribute) < sizeof local) continue;
        std::memcpy(&local, RTA_DATA(attribute), sizeof local);
        found = true;
    }
    LinkState* link = findLink(links, address->ifa_index);
    if (!found || link == nullptr) return;
    link->addressed = true;
    listed.push_back(listedAs(*link, local));
}

// Receives the next datagram into `buffer`: its whole length (longer than
// the buffer where it was cut short) and sender, or -1 with errno set.
ssize_t receiveNext(const NetlinkExchange& exchange, ReceiveBuffer& buffer, int flags, std::uint32_t& sender) {
    ssize_t length;
    do {
        length = exchange.receive(buffer.bytes.get(), buffer.size, flags | MSG_TRUNC, &sender);
    } while (length < 0 && errno == EINTR);
    return length;
}

// After a datagram was cut short, takes what is left of the dump, in a
// buffer that holds the longest datagram seen. The kernel queues a dump's
// next datagram before the receive of the last one returns, so the dump
// has ended once nothing is queued: its end may have been in the datagram
// that was cut.
void takeRestOfDump(const NetlinkExchange& exchange, ReceiveBuffer& buffer, std::size_t longest) {
    for (;;) {
        buffer.holdAtLeast(longest);
        std::uint32_t sender = 0;
        const ssize_t length = receiveNext(exchange, buffer, MSG_DONTWAIT, sender);
        if (length <= 0) return;
        longest = static_cast<std::size_t>(length);
    }
}

// Where the sequence's answer is complete: the end message, the end
// message with the kernel's error in it (the dump stopped short: errno
// set), or the kernel's refusal (errno set).
enum class MessageEnds { No, Done, Incomplete, Failed };

// The status an end message carries: 0, or the negated error that cut the
// dump short. An end message too short to hold it is no complete answer.
MessageEnds endOfDump(const nlmsghdr* message) {
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(int))) {
        errno = EIO;
        return MessageEnds::Failed;
    }
    int status;
    std::memcpy(&status, NLMSG_DATA(message), sizeof status);
    if (status == 0) return MessageEnds::Done;
    errno = status < 0 ? -status : EIO;
    return MessageEnds::Incomplete;
}

MessageEnds endOf(const nlmsghdr* message) {
    if (message->nlmsg_type == NLMSG_DONE) return endOfDump(message);
    if (message->nlmsg_type != NLMSG_ERROR) return MessageEnds::No;
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
        errno = EIO;
        return MessageEnds::Failed;
    }
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
    errno = error->error < 0 ? -error->error : EIO;
    return MessageEnds::Failed;
}

std::uint32_t nextSequence() {
    static std::atomic<std::uint32_t> last{0};
    return ++last;
}

// One dump of `type` for `family`, each message to `take`.
DumpEnd dump(const NetlinkExchange& exchange, std::uint16_t type, unsigned char family,
             const std::function<void(const nlmsghdr*)>& take) {
    const std::uint32_t sequence = nextSequence();
    if (!exchange.request(type, family, sequence)) return DumpEnd::Failed;
    return readDump(exchange, sequence, take);
}

// The links that no address belongs to, each once with address 0, by index.
void addLinksWithoutAddress(const LinkTable& links, std::vector<NetworkLink>& listed) {
    for (const LinkState& link : links) {
        if (!link.addressed) listed.push_back(listedAs(link, 0));
    }
}

// One reading of the table: the links, then their addresses.
DumpEnd readLinksOnce(const NetlinkExchange& exchange, std::vector<NetworkLink>& listed) {
    LinkTable links;
    links.reserve(16);
    const DumpEnd linkDump = dump(exchange, RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* m) { takeLink(m, links); });
    if (linkDump == DumpEnd::Failed || linkDump == DumpEnd::Incomplete) return linkDump;
    sortByIndex(links);
    listed.reserve(links.size());
    const DumpEnd addressDump =
        dump(exchange, RTM_GETADDR, AF_INET, [&](const nlmsghdr* m) { takeAddress(m, links, listed); });
    if (addressDump == DumpEnd::Failed || addressDump == DumpEnd::Incomplete) return addressDump;
    addLinksWithoutAddress(links, listed);
    return linkDump == DumpEnd::Interrupted ? linkDump : addressDump;
}

// Both requests carry a body whose first byte is the family.
bool requestDump(int route, std::uint16_t type, unsigned char family, std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        ifinfomsg body;  // the larger of the two bodies; an address request reads its start
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.ifi_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(route, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(sizeof request);
}

// A sender that is no netlink socket is no kernel either.
ssize_t receiveFrom(int route, void* buffer, std::size_t size, int flags, std::uint32_t* sender) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t length = ::recvfrom(route, buffer, size, flags, reinterpret_cast<sockaddr*>(&from), &fromLength);
    const bool netlink = fromLength == sizeof from && from.nl_family == AF_NETLINK;
    *sender = netlink ? from.nl_pid : ~std::uint32_t{0};
    return length;
}

}  // namespace

DumpEnd readDump(const NetlinkExchange& exchange, std::uint32_t sequence,
                 const std::function<void(const nlmsghdr*)>& take) {
    ReceiveBuffer& buffer = receiveBuffer();
    bool interrupted = false;
    for (;;) {
        std::uint32_t sender = 0;
        const ssize_t size = receiveNext(exchange, buffer, 0, sender);
        if (size < 0) return DumpEnd::Failed;
        if (size == 0) {
            errno = EIO;  // the socket ended before the dump did
            return DumpEnd::Failed;
        }
        // A half table is never used: the dump is read again, whole.
        if (static_cast<std::size_t>(size) > buffer.size) {
            takeRestOfDump(exchange, buffer, static_cast<std::size_t>(size));
            return DumpEnd::Interrupted;
        }
        if (sender != 0) continue;  // not the kernel's
        std::size_t left = static_cast<std::size_t>(size);
        const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.bytes.get());
        for (; NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_seq != sequence) continue;  // an answer to another request
            if (message->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
            const MessageEnds end = endOf(message);
            if (end == MessageEnds::Failed) return DumpEnd::Failed;
            if (end == MessageEnds::Incomplete) return DumpEnd::Incomplete;
            if (end == MessageEnds::Done) return interrupted ? DumpEnd::Interrupted : DumpEnd::Done;
            take(message);
        }
        if (left != 0) {
            errno = EIO;  // a message cut short inside its datagram
            return DumpEnd::Failed;
        }
    }
}

int readLinkTable(const NetlinkExchange& exchange, std::vector<NetworkLink>& links) {
    int lastReason = kWSAEINTR;
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        links.clear();
        const DumpEnd end = readLinksOnce(exchange, links);
        if (end == DumpEnd::Done) return 0;
        if (end == DumpEnd::Failed) {
            const int code = codeForErrno(errno);
            links.clear();
            return failWith(code);
        }
        lastReason = end == DumpEnd::Incomplete ? codeForErrno(errno) : kWSAEINTR;
    }
    links.clear();
    return failWith(lastReason);
}

int networkLinks(std::vector<NetworkLink>& links) {
    const int route = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (route < 0) return failWithErrno();
    const NetlinkExchange exchange{
        [route](std::uint16_t type, unsigned char family, std::uint32_t sequence) {
            return requestDump(route, type, family, sequence);
        },
        [route](void* buffer, std::size_t size, int flags, std::uint32_t* sender) {
            return receiveFrom(route, buffer, size, flags, sender);
        },
    };
    const int result = readLinkTable(exchange, links);
    const int code = WSAGetLastError();
    ::close(route);
    if (result != 0) failWith(code);
    return result;
}

// The link is named by index in an IP_PKTINFO control message, with no
// source address: the system then sends out of that link alone, from its
// own address, with no privilege, even where another link holds the same
// address.
int sendtoLink(Socket s, const NetworkLink& link, const char* data, int length, const SockAddrIn& to) {
    if (!started()) return kSocketError;
    sockaddr_in address = toSystem(to);
    iovec part{const_cast<char*>(data), static_cast<std::size_t>(length)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(link.index);
    // Over loopback the system would pick another link's address as the
    // source; a reply there must come from loopback's own.
    if (link.loopback) info.ipi_spec_dst.s_addr = link.address;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    const ssize_t sent = ::sendmsg(static_cast<int>(s), &message, MSG_NOSIGNAL);
    return sent < 0 ? failWithErrno() : static_cast<int>(sent);
}

}  // namespace plat::sys
