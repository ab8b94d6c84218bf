// The socket library on Windows: a thin pass-through to Windows Sockets 2,
// whose codes and behaviour are the ones the core expects.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mswsock.h>
#include <windows.h>
#include <conio.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../addresses.h"
#include "../system.h"
#include "adapters.h"
#include "keyboard.h"

// The layer's names for the codes are the system's own.
static_assert(plat::kWSAEINVAL == WSAEINVAL && plat::kWSAEWOULDBLOCK == WSAEWOULDBLOCK &&
              plat::kWSAEMSGSIZE == WSAEMSGSIZE && plat::kWSAENETDOWN == WSAENETDOWN &&
              plat::kWSAENOBUFS == WSAENOBUFS && plat::kWSAEADDRINUSE == WSAEADDRINUSE &&
              plat::kWSANOTINITIALISED == WSANOTINITIALISED && plat::kWSAEACCES == WSAEACCES,
              "the Windows Sockets codes");

namespace plat::sys {
namespace {

SOCKET handle(Socket s) { return static_cast<SOCKET>(s); }

// A UDP socket that no program this one starts inherits, as socket()
// makes it otherwise (overlapped, as socket() makes it).
SOCKET openUdpSocket() {
    return WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// `wide` in UTF-8; `fallback` where it is empty or cannot be converted.
std::string utf8(const wchar_t* wide, const char* fallback) {
    const int size = wide != nullptr ? WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr) : 0;
    if (size <= 1) return fallback != nullptr ? fallback : "";
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], size, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size - 1));
    return text;
}

// The event that a datagram arriving on the watched socket sets, and that
// socket: made by the first wait on it, given back when it is closed. The
// selection makes the socket non-blocking for good, as the wait requires.
struct DatagramWatch {
    WSAEVENT arrived = WSA_INVALID_EVENT;
    SOCKET socket = INVALID_SOCKET;
};
DatagramWatch watch;

// The socket whose WSARecvMsg was last looked up, and what was found
// (null: its provider has none); forgotten when that socket is closed.
struct ReceiveMessageLookup {
    SOCKET socket = INVALID_SOCKET;
    LPFN_WSARECVMSG function = nullptr;
};
ReceiveMessageLookup lookedUp;

// The sockets this program made non-blocking (by the control, or by
// selecting an event), until they are closed: Windows Sockets cannot be
// asked a socket's mode, and a batch must not wait on one that blocks.
std::vector<SOCKET> nonBlockingSockets;

void noteMode(SOCKET s, bool nonBlocking) {
    const auto at = std::find(nonBlockingSockets.begin(), nonBlockingSockets.end(), s);
    const bool noted = at != nonBlockingSockets.end();
    if (nonBlocking && !noted) nonBlockingSockets.push_back(s);
    if (!nonBlocking && noted) nonBlockingSockets.erase(at);
}

// Selects the event for `s` afresh, cleared: the selection records a
// datagram already queued as one arriving, so that the event tells whether
// one waits without a further call (select() misses those under Wine).
// False, with the code pending, when it cannot be selected.
bool selectDatagramEvent(SOCKET s) {
    if (watch.arrived == WSA_INVALID_EVENT) watch.arrived = WSACreateEvent();
    if (watch.arrived == WSA_INVALID_EVENT) return false;
    watch.socket = s;
    WSAResetEvent(watch.arrived);
    if (WSAEventSelect(s, watch.arrived, FD_READ) != 0) return false;
    noteMode(s, true);
    return true;
}

}  // namespace

int WSAStartup(std::uint16_t version) {
    WSADATA data;
    const int result = ::WSAStartup(version, &data);
    if (result != 0) ::WSASetLastError(result);
    return result;
}

int WSACleanup() { return ::WSACleanup() == 0 ? 0 : kSocketError; }
int WSAGetLastError() { return ::WSAGetLastError(); }
void WSASetLastError(int code) { ::WSASetLastError(code); }

Socket socket() {
    const SOCKET s = openUdpSocket();
    return s == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(s);
}

// A handle that is not positive as a signed 32-bit number is no socket.
bool socketOpened(Socket s) { return static_cast<std::int32_t>(s) > 0; }

int setsockopt(Socket s, SocketOption option, const void* value, int length) {
    int name = SO_RCVTIMEO;
    switch (option) {
        case SocketOption::ReceiveTimeout:
            name = SO_RCVTIMEO;
            break;
        case SocketOption::Broadcast:
            name = SO_BROADCAST;
            break;
        case SocketOption::ReceiveBuffer:
            name = SO_RCVBUF;
            break;
        case SocketOption::ArrivalLink:
            return ::setsockopt(handle(s), IPPROTO_IP, IP_PKTINFO, static_cast<const char*>(value), length) == 0
                       ? 0
                       : kSocketError;
    }
    return ::setsockopt(handle(s), SOL_SOCKET, name, static_cast<const char*>(value), length) == 0 ? 0
                                                                                                 : kSocketError;
}

int bind(Socket s, const SockAddrIn& local) {
    const sockaddr_in address = toSystem(local);
    return ::bind(handle(s), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : kSocketError;
}

int closesocket(Socket s) {
    if (handle(s) == watch.socket) {
        WSACloseEvent(watch.arrived);
        watch = DatagramWatch{};
    }
    // A handle number is used again for the next socket.
    if (handle(s) == lookedUp.socket) lookedUp = ReceiveMessageLookup{};
    noteMode(handle(s), false);
    return ::closesocket(handle(s)) == 0 ? 0 : kSocketError;
}

int ioctlsocket(Socket s, SocketControl control, unsigned long* argument) {
    switch (control) {
        case SocketControl::NonBlocking: {
            u_long mode = *argument;
            if (::ioctlsocket(handle(s), FIONBIO, &mode) != 0) return kSocketError;
            noteMode(handle(s), mode != 0);
            return 0;
        }
    }
    ::WSASetLastError(WSAEINVAL);
    return kSocketError;
}

// Waits on the datagram event (unless `s` is kInvalidSocket) and the
// console input together. Console events that give no key are taken off as
// they come; keys from a pipe, which cannot be waited on, are looked for
// every 10 ms. A wait the system cannot make is the wait's failure, with
// the system's code pending.
unsigned waitForInput(Socket s, int timeoutMs) {
    const bool watchSocket = s != kInvalidSocket;
    if (watchSocket && !selectDatagramEvent(handle(s))) return kWaitFailed;
    HANDLE console = consoleInputToWatch();
    HANDLE waitables[2];
    DWORD count = 0;
    if (watchSocket) waitables[count++] = watch.arrived;
    if (console != nullptr) waitables[count++] = console;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        unsigned waiting = kNothingWaiting;
        if (watchSocket && WaitForSingleObject(watch.arrived, 0) == WAIT_OBJECT_0) waiting |= kDatagramWaiting;
        if (kbhit()) waiting |= kKeyWaiting;
        const ULONGLONG now = GetTickCount64();
        if (waiting != kNothingWaiting || now >= deadline) return waiting;
        DWORD slice = static_cast<DWORD>(deadline - now);
        if (keysFromStream() && slice > 10) slice = 10;
        if (count == 0) {
            Sleep(slice);
            continue;
        }
        // kbhit then takes what came.
        if (WaitForMultipleObjects(count, waitables, FALSE, slice) == WAIT_FAILED) {
            ::WSASetLastError(static_cast<int>(GetLastError()));
            return kWaitFailed;
        }
    }
}

int recvfrom(Socket s, char* buffer, int length, int flags, SockAddrIn* from, int* fromLength) {
    sockaddr_in sender{};
    int senderLength = sizeof sender;
    const int received =
        ::recvfrom(handle(s), buffer, length, flags, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    // A datagram too long for the buffer still names its sender.
    if (received < 0 && ::WSAGetLastError() != WSAEMSGSIZE) return kSocketError;
    if (from != nullptr) *from = fromSystem(sender);
    if (received < 0) return kSocketError;
    if (fromLength != nullptr) *fromLength = sizeof(SockAddrIn);
    return received;
}

namespace {

// WSARecvMsg, which Windows Sockets offers only as an extension function
// of the socket's provider: null where the provider has none. Looked up
// once per socket, not per receive: under a flood of requests a lookup on
// every receive slowed the responder to one reply every few seconds.
LPFN_WSARECVMSG receiveMessageFunction(SOCKET s) {
    if (lookedUp.socket == s) return lookedUp.function;
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG function = nullptr;
    DWORD size = 0;
    if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function, &size, nullptr,
                   nullptr) != 0) {
        function = nullptr;
    }
    lookedUp = {s, function};
    return function;
}

// The link from the IP_PKTINFO that the socket's ArrivalLink option adds
// to a message; 0 where there is none.
unsigned arrivalLink(WSAMSG& message) {
    unsigned link = 0;
    for (WSACMSGHDR* header = WSA_CMSG_FIRSTHDR(&message); header != nullptr;
         header = WSA_CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
        IN_PKTINFO info;
        std::memcpy(&info, WSA_CMSG_DATA(header), sizeof info);
        link = static_cast<unsigned>(info.ipi_ifindex);
    }
    return link;
}

// One datagram, and the link it came in on through WSARecvMsg, which
// tells it; where the provider offers no WSARecvMsg, as recvfrom, telling
// none (0): a reply then goes out of every link.
int receiveWithLink(Socket s, char* buffer, int length, SockAddrIn* from, unsigned* link) {
    *link = 0;
    const LPFN_WSARECVMSG receiveMessage = receiveMessageFunction(handle(s));
    if (receiveMessage == nullptr) return plat::sys::recvfrom(s, buffer, length, 0, from, nullptr);
    sockaddr_in sender{};
    WSABUF part{static_cast<ULONG>(length), buffer};
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr*>(&sender);
    message.namelen = sizeof sender;
    message.lpBuffers = &part;
    message.dwBufferCount = 1;
    message.Control = {sizeof control, control};
    DWORD received = 0;
    const bool failed = receiveMessage(handle(s), &message, &received, nullptr, nullptr) != 0;
    if (failed && ::WSAGetLastError() != WSAEMSGSIZE) return kSocketError;
    // A datagram too long for the buffer still names its sender.
    if (from != nullptr) *from = fromSystem(sender);
    if (failed || (message.dwFlags & MSG_TRUNC) != 0) {
        ::WSASetLastError(WSAEMSGSIZE);
        return kSocketError;
    }
    *link = arrivalLink(message);
    return static_cast<int>(received);
}

// Whether a receive on `s` returns at once: on a socket that would block,
// the queue is asked first (a zero-length datagram at its head then waits
// for the next batch).
bool receiveReturnsAtOnce(SOCKET s) {
    if (std::find(nonBlockingSockets.begin(), nonBlockingSockets.end(), s) != nonBlockingSockets.end()) return true;
    u_long queued = 0;
    return ::ioctlsocket(s, FIONREAD, &queued) == 0 && queued > 0;
}

}  // namespace

// A datagram at a time, each as receiveWithLink takes it.
int recvfromBatch(Socket s, ReceivedDatagram* into, int count, BatchWait wait) {
    int taken = 0;
    while (taken < count) {
        const bool mayWait = taken == 0 && wait == BatchWait::ForFirst;
        if (!mayWait && !receiveReturnsAtOnce(handle(s))) break;
        ReceivedDatagram& each = into[taken];
        each.from = SockAddrIn{};
        const int received = receiveWithLink(s, each.bytes, sizeof each.bytes, &each.from, &each.link);
        if (received < 0) {
            const int code = ::WSAGetLastError();
            if (code == WSAEWOULDBLOCK && !mayWait) break;
            if (code != WSAEMSGSIZE) return taken > 0 ? taken : kSocketError;
        }
        each.length = received < 0 ? kSocketError : received;
        ++taken;
    }
    return taken;
}

int sendto(Socket s, const char* data, int length, int flags, const SockAddrIn& to, int toLength) {
    const sockaddr_in address = toSystem(to);
    const int sent = ::sendto(handle(s), data, length, flags, reinterpret_cast<const sockaddr*>(&address),
                              toLength < static_cast<int>(sizeof address) ? toLength : sizeof address);
    return sent < 0 ? kSocketError : sent;
}

// A failed read is read again (under load Wine's failed now and then, and
// a search then said the network had failed): a snapshot read again, as
// the Linux layer reads an interrupted dump again.
ULONG readAdapterTable(const AdapterTableRead& read, std::vector<unsigned char>& storage) {
    ULONG size = 16 * 1024;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result != NO_ERROR && result != ERROR_NO_DATA; ++attempt) {
        storage.resize(size);
        result = read(reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()), &size);
    }
    return result;
}

// Adapters with their IPv4 addresses (those without, with address 0),
// under their friendly names (as the network settings show them) in UTF-8.
// Windows keeps no broadcast flag: loopback adapters and tunnels count as
// unable to broadcast, every other kind of link as able.
int networkLinks(std::vector<NetworkLink>& links) {
    std::vector<unsigned char> storage;
    const ULONG result = readAdapterTable(
        [](IP_ADAPTER_ADDRESSES* into, ULONG* size) {
            return GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                        nullptr, into, size);
        },
        storage);
    // No adapter with an IPv4 address: an empty table, not a failure.
    if (result == ERROR_NO_DATA) return 0;
    if (result != NO_ERROR) {
        ::WSASetLastError(result == ERROR_NOT_ENOUGH_MEMORY || result == ERROR_BUFFER_OVERFLOW ? WSAENOBUFS
                                                                                              : WSAENETDOWN);
        return kSocketError;
    }
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()); adapter != nullptr;
         adapter = adapter->Next) {
        const bool loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        const bool tunnel = adapter->IfType == IF_TYPE_TUNNEL;
        const std::string name = utf8(adapter->FriendlyName, adapter->AdapterName);
        const std::size_t before = links.size();
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (address == nullptr || address->sa_family != AF_INET || adapter->IfIndex == 0) continue;
            sockaddr_in ipv4;
            std::memcpy(&ipv4, address, sizeof ipv4);
            // An adapter that lists an address is enabled; its operational
            // status tells whether its cable or peer is there.
            links.push_back({adapter->IfIndex, name, ipv4.sin_addr.s_addr, true, loopback, !loopback && !tunnel,
                             adapter->OperStatus == IfOperStatusUp});
        }
        // An adapter without an IPv4 address is listed once, with none.
        if (links.size() == before && adapter->IfIndex != 0) {
            links.push_back({adapter->IfIndex, name, 0, adapter->OperStatus != IfOperStatusDown, loopback,
                             !loopback && !tunnel, adapter->OperStatus == IfOperStatusUp});
        }
    }
    return 0;
}

// From a socket of its own bound to the link's address, which Windows
// sends a broadcast out of that link from. (WSASendMsg with an IP_PKTINFO
// naming the link is accepted under Wine but sent out of the routed link.)
// `s` lends only its broadcast option. The copy's code stays pending on
// failure, whatever the clean-up does.
int sendtoLink(Socket s, const NetworkLink& link, const char* data, int length, const SockAddrIn& to) {
    BOOL broadcast = FALSE;
    int optionLength = sizeof broadcast;
    if (::getsockopt(handle(s), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&broadcast), &optionLength) != 0) {
        return kSocketError;
    }
    const SOCKET copy = openUdpSocket();
    if (copy == INVALID_SOCKET) return kSocketError;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = link.address;
    const sockaddr_in address = toSystem(to);
    int sent = SOCKET_ERROR;
    if (::setsockopt(copy, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&broadcast), sizeof broadcast) == 0 &&
        ::bind(copy, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
        sent = ::sendto(copy, data, length, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    const int pending = ::WSAGetLastError();
    ::closesocket(copy);
    ::WSASetLastError(pending);
    return sent < 0 ? kSocketError : sent;
}

int gethostname(char* name, int length) { return ::gethostname(name, length) == 0 ? 0 : kSocketError; }

FailureCause hostNameFailureCause() { return FailureCause::SocketErrorCode; }

// Rounded up: a wait of less than a millisecond must not become Sleep(0),
// which returns at once and makes a waiting loop spin.
void usleep(unsigned microseconds) { ::Sleep(microseconds / 1000 + (microseconds % 1000 != 0 ? 1 : 0)); }

int receiveLosses(Socket /*s*/, ReceiveLosses& /*losses*/) {
    ::WSASetLastError(WSAEOPNOTSUPP);
    return kSocketError;
}

}  // namespace plat::sys
