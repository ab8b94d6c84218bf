// The socket operations on POSIX sockets, made to behave as the core
// relies on: operations that require a start-up (errors.cpp), a receive
// time-out given in milliseconds that fails with a time-out code, and a
// datagram too long for the buffer that fails the receive instead of being
// cut short. The host's links and the sends out of one are in links.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "../addresses.h"
#include "../system.h"
#include "errors.h"
#include "keyboard.h"

namespace plat::sys {
namespace {

int fd(Socket s) { return static_cast<int>(s); }

}  // namespace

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
        case SocketOption::ArrivalLink: {
            const int on = number != 0;
            result = ::setsockopt(fd(s), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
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
    return failWith(kWSAEINVAL);
}

// One poll over the socket and, where keys may be read now, the keyboard.
unsigned waitForInput(Socket s, int timeoutMs) {
    // poll passes over a descriptor of -1: the socket left alone, keys not watched.
    pollfd watched[3] = {{fd(s), POLLIN, 0}, {keyboardToWatch(), POLLIN, 0}, {endingToWatch(), POLLIN, 0}};
    const int ready = poll(watched, 3, timeoutMs);
    if (ready < 0 && errno != EINTR) {
        failWithErrno();
        return kWaitFailed;
    }
    if (ready == 0 && timeoutMs > 0) lookAtForegroundAgain();
    // A signal (a stop and continue, an ending) counts as nothing.
    if (ready <= 0 || watched[2].revents != 0) return kNothingWaiting;
    unsigned waiting = kNothingWaiting;
    if (watched[0].revents != 0) waiting |= kDatagramWaiting;
    if (watched[1].revents != 0) waiting |= kKeyWaiting;
    return waiting;
}

namespace {

// The failure of a receive that found nothing: the same errno ends a
// blocking socket's receive time-out.
int nothingReceived(Socket s) {
    const int fileFlags = fcntl(fd(s), F_GETFL);
    return failWith(fileFlags >= 0 && (fileFlags & O_NONBLOCK) != 0 ? kWSAEWOULDBLOCK : kWSAETIMEDOUT);
}

// The link from the IP_PKTINFO that the ArrivalLink option adds; 0 where
// there is none.
unsigned arrivalLink(msghdr& message) {
    unsigned link = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(header), sizeof info);
        link = static_cast<unsigned>(info.ipi_ifindex);
    }
    return link;
}

}  // namespace

// A datagram too long for the buffer fails the receive, as on Windows.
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
    if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? nothingReceived(s) : failWithErrno();
    if (message.msg_flags & MSG_TRUNC) return failWith(kWSAEMSGSIZE);
    if (from != nullptr) *from = fromSystem(sender);
    if (fromLength != nullptr) *fromLength = sizeof(SockAddrIn);
    return static_cast<int>(received);
}

// One system call for a whole batch, which never switches the socket's
// mode: MSG_WAITFORONE waits for the first datagram alone. A datagram cut
// short is marked so.
int recvfromBatch(Socket s, ReceivedDatagram* into, int count, BatchWait wait) {
    if (!started()) return kSocketError;
    constexpr int kMost = 64;
    count = std::min(count, kMost);
    iovec parts[kMost];
    sockaddr_in senders[kMost];
    alignas(cmsghdr) unsigned char controls[kMost][CMSG_SPACE(sizeof(in_pktinfo))];
    mmsghdr messages[kMost];
    for (int i = 0; i < count; ++i) {
        parts[i] = {into[i].bytes, sizeof into[i].bytes};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = controls[i];
        messages[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    const int flags = wait == BatchWait::ForFirst ? MSG_WAITFORONE : MSG_DONTWAIT;
    const int received = ::recvmmsg(fd(s), messages, static_cast<unsigned>(count), flags, nullptr);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return wait == BatchWait::Never ? 0 : nothingReceived(s);
    }
    if (received < 0) return failWithErrno();
    for (int i = 0; i < received; ++i) {
        const bool cut = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        into[i].length = cut ? kSocketError : static_cast<int>(messages[i].msg_len);
        into[i].from = fromSystem(senders[i]);
        into[i].link = arrivalLink(messages[i].msg_hdr);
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

// A name that does not fit is the caller's buffer's fault, as on Windows.
// Here the failure is told by the runtime's error number, so every way
// out sets errno as well as the code: none leaves an earlier call's.
int gethostname(char* name, int length) {
    if (!started()) {
        errno = EINVAL;  // no error number says "not started": the call is not valid yet
        return kSocketError;
    }
    if (::gethostname(name, static_cast<std::size_t>(length)) != 0) {
        return errno == ENAMETOOLONG ? failWith(kWSAEFAULT) : failWithErrno();
    }
    if (std::memchr(name, '\0', static_cast<std::size_t>(length)) == nullptr) {
        errno = ENAMETOOLONG;
        return failWith(kWSAEFAULT);
    }
    return 0;
}

FailureCause hostNameFailureCause() { return FailureCause::RuntimeErrorNumber; }

namespace {

// Linux grants an unprivileged socket twice net.core.rmem_max at most,
// counted as the socket's memory figures count its buffer; 0 where the
// setting cannot be read.
int receiveBufferCap() {
    const int file = ::open("/proc/sys/net/core/rmem_max", O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    char text[32] = {};
    const ssize_t length = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (length <= 0) return 0;
    const long long bytes = std::strtoll(text, nullptr, 10);
    return bytes > 0 && bytes <= INT_MAX / 2 ? static_cast<int>(bytes * 2) : 0;
}

}  // namespace

// Linux counts a socket's drops in its memory figures (SO_MEMINFO): at any
// moment, not only with the next datagram as SO_RXQ_OVFL tells them.
int receiveLosses(Socket s, ReceiveLosses& losses) {
    if (!started()) return kSocketError;
#if defined(SO_MEMINFO)
    std::uint32_t figures[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof figures;
    if (::getsockopt(fd(s), SOL_SOCKET, SO_MEMINFO, figures, &length) != 0) return failWithErrno();
    if (length < sizeof(std::uint32_t) * (SK_MEMINFO_DROPS + 1)) return failWith(kWSAEOPNOTSUPP);
    losses.dropped = figures[SK_MEMINFO_DROPS];
    losses.bufferBytes = static_cast<int>(figures[SK_MEMINFO_RCVBUF]);
    losses.setting = "net.core.rmem_max";
    losses.settingCapBytes = losses.dropped > 0 ? receiveBufferCap() : 0;
    return 0;
#else
    (void)s;
    (void)losses;
    return failWith(kWSAEOPNOTSUPP);
#endif
}

void usleep(unsigned microseconds) {
    timespec rest{static_cast<time_t>(microseconds / 1000000),
                  static_cast<long>(microseconds % 1000000) * 1000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

}  // namespace plat::sys
