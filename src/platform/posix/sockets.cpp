// The socket library on POSIX sockets. Errors are converted once, here, from
// errno to the Windows Sockets codes the core reports, and the behaviours
// the core relies on are made to match: a counted start-up that socket
// operations require, a receive time-out given in milliseconds that fails
// with a time-out code, and a datagram too long for the buffer that fails
// the receive instead of being cut short.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../system.h"
#include "keyboard.h"

namespace plat::sys {
namespace {


std::atomic<int> startups{0};
thread_local int pendingCode = 0;

struct ErrnoCode {
    int errnoValue;
    int code;
};

constexpr ErrnoCode kErrnoCodes[] = {
    {EINTR, WSAEINTR},         {EBADF, WSAENOTSOCK},         {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},         {EFAULT, WSAEFAULT},        {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},        {ENFILE, WSAEMFILE},        {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},   {EALREADY, WSAEALREADY},      {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},  {EMSGSIZE, WSAEMSGSIZE},      {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},   {EPROTONOSUPPORT, WSAEPROTONOSUPPORT}, {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},  {EADDRINUSE, WSAEADDRINUSE},    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},      {ENODEV, WSAENETDOWN},        {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},  {ECONNRESET, WSAECONNRESET},    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},        {EISCONN, WSAEISCONN},       {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},     {ETIMEDOUT, WSAETIMEDOUT},     {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTDOWN, WSAEHOSTDOWN},     {EHOSTUNREACH, WSAEHOSTUNREACH},
};

// An errno value with no Windows Sockets counterpart is passed on as it
// is; it cannot be mistaken for one, as those start at WSAEINTR.
int codeForErrno(int errnoValue) {
    for (const ErrnoCode& entry : kErrnoCodes) {
        if (entry.errnoValue == errnoValue) return entry.code;
    }
    return errnoValue;
}

int failWithErrno() {
    pendingCode = codeForErrno(errno);
    return kSocketError;
}

bool started() {
    if (startups.load() > 0) return true;
    pendingCode = WSANOTINITIALISED;
    return false;
}

int fd(Socket s) { return static_cast<int>(s); }

sockaddr_in toSystem(const SockAddrIn& address) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = address.sin_port;
    result.sin_addr.s_addr = address.sin_addr;
    return result;
}

}  // namespace

int WSAStartup(std::uint16_t /*version: 2 or above*/) {
    ++startups;
    return 0;
}

int WSACleanup() {
    int held = startups.load();
    while (held > 0 && !startups.compare_exchange_weak(held, held - 1)) {
    }
    if (held > 0) return 0;
    pendingCode = WSANOTINITIALISED;
    return kSocketError;
}

int WSAGetLastError() { return pendingCode; }
void WSASetLastError(int code) { pendingCode = code; }

Socket socket() {
    if (!started()) return kInvalidSocket;
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (descriptor < 0) {
        failWithErrno();
        return kInvalidSocket;
    }
    return static_cast<Socket>(descriptor);
}

// Descriptor 0 is a valid socket here; only negative ones are not.
bool socketOpened(Socket s) { return static_cast<std::int32_t>(s) >= 0; }

int setsockopt(Socket s, SocketOption option, const void* value, int /*length: 4*/) {
    if (!started()) return kSocketError;
    std::uint32_t number;
    std::memcpy(&number, value, sizeof number);
    int result = -1;
    switch (option) {
        case SocketOption::ReceiveTimeout: {
            timeval timeout{};
            timeout.tv_sec = number / 1000;
            timeout.tv_usec = static_cast<suseconds_t>(number % 1000) * 1000;
            result = ::setsockopt(fd(s), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            break;
        }
        case SocketOption::Broadcast: {
            const int on = number != 0;
            result = ::setsockopt(fd(s), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            break;
        }
        case SocketOption::ReceiveBuffer: {
            const int bytes = static_cast<int>(number);
#ifdef SO_RCVBUFFORCE
            // A privileged process may pass the system's cap; others get up to it.
            result = ::setsockopt(fd(s), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
            if (result == 0) break;
#endif
            result = ::setsockopt(fd(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
            break;
        }
    }
    return result == 0 ? 0 : failWithErrno();
}

int bind(Socket s, const SockAddrIn& local) {
    if (!started()) return kSocketError;
    const sockaddr_in address = toSystem(local);
    if (::bind(fd(s), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return failWithErrno();
    }
    return 0;
}

int closesocket(Socket s) {
    if (!started()) return kSocketError;
    return ::close(fd(s)) == 0 ? 0 : failWithErrno();
}

int ioctlsocket(Socket s, SocketControl control, unsigned long* argument) {
    if (!started()) return kSocketError;
    switch (control) {
        case SocketControl::NonBlocking: {
            const int flags = fcntl(fd(s), F_GETFL);
            if (flags < 0) return failWithErrno();
            const int wanted = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
            if (fcntl(fd(s), F_SETFL, wanted) != 0) return failWithErrno();
            return 0;
        }
    }
    pendingCode = WSAEINVAL;
    return kSocketError;
}

// One poll over the socket and, where keys may be read now, the keyboard.
unsigned waitForInput(Socket s, int timeoutMs) {
    const int keyboard = keyboardToWatch();
    pollfd watched[2] = {{fd(s), POLLIN, 0}, {keyboard, POLLIN, 0}};
    const int ready = poll(watched, keyboard >= 0 ? 2 : 1, timeoutMs);
    if (ready == 0 && timeoutMs > 0) lookAtForegroundAgain();
    if (ready <= 0) return kNothingWaiting;  // a signal (a stop and continue) counts as nothing
    unsigned waiting = kNothingWaiting;
    if (watched[0].revents != 0) waiting |= kDatagramWaiting;
    if (keyboard >= 0 && watched[1].revents != 0) waiting |= kKeyWaiting;
    return waiting;
}

int recvfrom(Socket s, char* buffer, int length, int flags, SockAddrIn* from, int* fromLength) {
    if (!started()) return kSocketError;
    sockaddr_in sender{};
    iovec part{buffer, static_cast<std::size_t>(length)};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(fd(s), &message, flags);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The same errno ends a blocking socket's receive time-out.
            const int fileFlags = fcntl(fd(s), F_GETFL);
            pendingCode = fileFlags >= 0 && (fileFlags & O_NONBLOCK) != 0 ? WSAEWOULDBLOCK : WSAETIMEDOUT;
            return kSocketError;
        }
        return failWithErrno();
    }
    if (message.msg_flags & MSG_TRUNC) {
        pendingCode = WSAEMSGSIZE;
        return kSocketError;
    }
    if (from != nullptr) {
        from->sin_family = kAfInet;
        from->sin_port = sender.sin_port;
        from->sin_addr = sender.sin_addr.s_addr;
        std::memset(from->sin_zero, 0, sizeof from->sin_zero);
    }
    if (fromLength != nullptr) *fromLength = sizeof(SockAddrIn);
    return static_cast<int>(received);
}

// One system call for a whole batch; a datagram cut short is marked so.
int recvfromBatch(Socket s, ReceivedDatagram* into, int count) {
    if (!started()) return kSocketError;
    constexpr int kMost = 64;
    count = std::min(count, kMost);
    iovec parts[kMost];
    sockaddr_in senders[kMost];
    mmsghdr messages[kMost];
    for (int i = 0; i < count; ++i) {
        parts[i] = {into[i].bytes, sizeof into[i].bytes};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int received = ::recvmmsg(fd(s), messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : failWithErrno();
    for (int i = 0; i < received; ++i) {
        const bool cut = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        into[i].length = cut ? kSocketError : static_cast<int>(messages[i].msg_len);
        into[i].from = {kAfInet, senders[i].sin_port, senders[i].sin_addr.s_addr, {}};
    }
    return received;
}

int sendto(Socket s, const char* data, int length, int flags, const SockAddrIn& to, int /*toLength: 16*/) {
    if (!started()) return kSocketError;
    const sockaddr_in address = toSystem(to);
    const ssize_t sent = ::sendto(fd(s), data, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return sent < 0 ? failWithErrno() : static_cast<int>(sent);
}

namespace {

// One request for every IPv4 address, answered by a dump of small
// messages that hold each address's link index: far less for the system to
// build and to copy than a list of links with their statistics.
bool requestAddressDump(int route) {
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.ifa_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(route, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(sizeof request);
}

// Completes `link` (index, address and label set) with its name and flags.
// The label of an address is its link's name, or that name and a colon
// and a suffix, which the system takes as the link's name. False when the
// link is gone.
bool describeLink(int route, NetworkLink& link) {
    ifreq request{};
    std::memcpy(request.ifr_name, link.name.data(), std::min(link.name.size(), sizeof request.ifr_name - 1));
    if (::ioctl(route, SIOCGIFFLAGS, &request) != 0) return false;
    link.name = link.name.substr(0, link.name.find(':'));
    link.up = (request.ifr_flags & IFF_UP) != 0;
    link.loopback = (request.ifr_flags & IFF_LOOPBACK) != 0;
    link.broadcast = (request.ifr_flags & IFF_BROADCAST) != 0;
    return true;
}

// The addresses of one part of the dump, in `addresses` with index,
// address and label; true once the dump has ended. A dump the system ended
// with an error sets `failed`, and errno to that error.
bool takeAddresses(const unsigned char* part, std::size_t size, std::vector<NetworkLink>& addresses, bool& failed) {
    for (auto* message = reinterpret_cast<const nlmsghdr*>(part); NLMSG_OK(message, size);
         message = NLMSG_NEXT(message, size)) {
        if (message->nlmsg_type == NLMSG_DONE) return true;
        if (message->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            errno = error->error < 0 ? -error->error : EIO;
            failed = true;
            return true;
        }
        if (message->nlmsg_type != RTM_NEWADDR) continue;
        const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
        if (address->ifa_family != AF_INET) continue;
        int length = static_cast<int>(IFA_PAYLOAD(message));
        std::uint32_t local = 0;
        bool found = false;
        std::string label;
        for (const rtattr* attribute = IFA_RTA(address); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length)) {
            if (attribute->rta_type == IFA_LABEL) {
                const char* text = static_cast<const char*>(RTA_DATA(attribute));
                label.assign(text, strnlen(text, RTA_PAYLOAD(attribute)));
            }
            // IFA_LOCAL is the host's own address; IFA_ADDRESS, where alone, is the same.
            if (attribute->rta_type != IFA_LOCAL && (found || attribute->rta_type != IFA_ADDRESS)) continue;
            std::memcpy(&local, RTA_DATA(attribute), sizeof local);
            found = true;
        }
        if (found && !label.empty()) addresses.push_back({address->ifa_index, label, local, false, false, false});
    }
    return false;
}

}  // namespace

// The addresses come from the routing socket, with the index of their link
// (a labelled address too: its label is no link); the links' names and
// flags by index, each asked once.
int networkLinks(std::vector<NetworkLink>& links) {
    const int route = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (route < 0) return failWithErrno();
    std::vector<NetworkLink> addresses;
    bool ended = false;
    bool failed = !requestAddressDump(route);
    alignas(nlmsghdr) unsigned char part[32 * 1024];
    while (!failed && !ended) {
        const ssize_t size = ::recv(route, part, sizeof part, 0);
        if (size < 0 && errno == EINTR) continue;
        if (size == 0) errno = EIO;  // the dump ended without its end
        if (size <= 0) break;
        ended = takeAddresses(part, static_cast<std::size_t>(size), addresses, failed);
    }
    if (failed || !ended) {
        const int code = codeForErrno(errno);
        ::close(route);
        pendingCode = code;
        return kSocketError;
    }
    for (NetworkLink link : addresses) {
        const auto known = std::find_if(links.begin(), links.end(),
                                        [&](const NetworkLink& listed) { return listed.index == link.index; });
        if (known != links.end()) {
            link = NetworkLink{link.index, known->name, link.address, known->up, known->loopback, known->broadcast};
        } else if (!describeLink(route, link)) {
            continue;  // gone since the dump
        }
        links.push_back(link);
    }
    ::close(route);
    return 0;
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
    const ssize_t sent = ::sendmsg(fd(s), &message, MSG_NOSIGNAL);
    return sent < 0 ? failWithErrno() : static_cast<int>(sent);
}

// A name that does not fit is the caller's buffer's fault, as on Windows.
int gethostname(char* name, int length) {
    if (!started()) return kSocketError;
    if (::gethostname(name, static_cast<std::size_t>(length)) != 0) {
        if (errno != ENAMETOOLONG) return failWithErrno();
        pendingCode = WSAEFAULT;
        return kSocketError;
    }
    if (std::memchr(name, '\0', static_cast<std::size_t>(length)) == nullptr) {
        pendingCode = WSAEFAULT;
        return kSocketError;
    }
    return 0;
}

void usleep(unsigned microseconds) {
    timespec rest{static_cast<time_t>(microseconds / 1000000),
                  static_cast<long>(microseconds % 1000000) * 1000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

}  // namespace plat::sys
