// The host's links on Linux, from the routing socket (netlink): one dump
// of the links, with their index, name and flags, and one of the IPv4
// addresses, each with the index of its link. An address belongs to its
// link by index, whatever its label says (a label may be any text); the
// links are kept by index, so the work grows with the addresses alone. A
// copy of a datagram goes out of a link named by its index.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "../addresses.h"
#include "../system.h"
#include "errors.h"

namespace plat::sys {
namespace {

struct LinkState {
    std::string name;
    unsigned flags;
};
using LinksByIndex = std::unordered_map<unsigned, LinkState>;

// Asks for a dump of every entry of `type` (RTM_GETLINK, RTM_GETADDR) for
// `family`. Both requests carry a body whose first byte is the family.
bool requestDump(int route, std::uint16_t type, unsigned char family) {
    struct {
        nlmsghdr header;
        ifinfomsg body;  // the larger of the two bodies; an address request reads its start
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.ifi_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(route, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(sizeof request);
}

// A link of the link dump, into `links` by its index.
void takeLink(const nlmsghdr* message, LinksByIndex& links) {
    if (message->nlmsg_type != RTM_NEWLINK) return;
    const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    int length = static_cast<int>(IFLA_PAYLOAD(message));
    std::string name;
    for (const rtattr* attribute = IFLA_RTA(link); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type != IFLA_IFNAME) continue;
        const char* text = static_cast<const char*>(RTA_DATA(attribute));
        name.assign(text, strnlen(text, RTA_PAYLOAD(attribute)));
    }
    links[static_cast<unsigned>(link->ifi_index)] = {name, link->ifi_flags};
}

// An IPv4 address of the address dump, as a NetworkLink of its link; none
// where the link appeared after the link dump.
void takeAddress(const nlmsghdr* message, const LinksByIndex& links, std::vector<NetworkLink>& listed) {
    if (message->nlmsg_type != RTM_NEWADDR) return;
    const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
    if (address->ifa_family != AF_INET) return;
    int length = static_cast<int>(IFA_PAYLOAD(message));
    std::uint32_t local = 0;
    bool found = false;
    for (const rtattr* attribute = IFA_RTA(address); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        // IFA_LOCAL is the host's own address; IFA_ADDRESS, where alone, is the same.
        if (attribute->rta_type != IFA_LOCAL && (found || attribute->rta_type != IFA_ADDRESS)) continue;
        std::memcpy(&local, RTA_DATA(attribute), sizeof local);
        found = true;
    }
    const auto link = links.find(address->ifa_index);
    if (!found || link == links.end()) return;
    const unsigned flags = link->second.flags;
    listed.push_back({address->ifa_index, link->second.name, local, (flags & IFF_UP) != 0,
                      (flags & IFF_LOOPBACK) != 0, (flags & IFF_BROADCAST) != 0, (flags & IFF_RUNNING) != 0});
}

// Reads one dump to its end, handing each message to `take`. False, with
// errno set, when the system ended it with an error or it broke off.
template <typename Take>
bool readDump(int route, Take take) {
    alignas(nlmsghdr) unsigned char part[32 * 1024];
    for (;;) {
        ssize_t size = ::recv(route, part, sizeof part, 0);
        if (size < 0 && errno == EINTR) continue;
        if (size == 0) errno = EIO;  // the dump ended without its end
        if (size <= 0) return false;
        std::size_t left = static_cast<std::size_t>(size);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(part); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE) return true;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                errno = error->error < 0 ? -error->error : EIO;
                return false;
            }
            take(message);
        }
    }
}

bool readLinks(int route, std::vector<NetworkLink>& listed) {
    LinksByIndex links;
    if (!requestDump(route, RTM_GETLINK, AF_UNSPEC) ||
        !readDump(route, [&](const nlmsghdr* message) { takeLink(message, links); })) {
        return false;
    }
    return requestDump(route, RTM_GETADDR, AF_INET) &&
           readDump(route, [&](const nlmsghdr* message) { takeAddress(message, links, listed); });
}

}  // namespace

int networkLinks(std::vector<NetworkLink>& links) {
    const int route = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (route < 0) return failWithErrno();
    const bool read = readLinks(route, links);
    const int code = codeForErrno(errno);
    ::close(route);
    return read ? 0 : failWith(code);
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
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    const ssize_t sent = ::sendmsg(static_cast<int>(s), &message, MSG_NOSIGNAL);
    return sent < 0 ? failWithErrno() : static_cast<int>(sent);
}

}  // namespace plat::sys
