// The socket library on Windows: a thin pass-through to Windows Sockets 2,
// whose codes and behaviour are the ones the core expects.
#include <winsock2.h>
#include <windows.h>

#include <cstring>

#include "../system.h"

namespace plat::sys {
namespace {

SOCKET handle(Socket s) { return static_cast<SOCKET>(s); }

sockaddr_in toSystem(const SockAddrIn& address) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = address.sin_port;
    result.sin_addr.s_addr = address.sin_addr;
    return result;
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
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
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
    }
    return ::setsockopt(handle(s), SOL_SOCKET, name, static_cast<const char*>(value), length) == 0 ? 0
                                                                                                 : kSocketError;
}

int bind(Socket s, const SockAddrIn& local) {
    const sockaddr_in address = toSystem(local);
    return ::bind(handle(s), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : kSocketError;
}

int closesocket(Socket s) { return ::closesocket(handle(s)) == 0 ? 0 : kSocketError; }

int recvfrom(Socket s, char* buffer, int length, int flags, SockAddrIn* from, int* fromLength) {
    sockaddr_in sender{};
    int senderLength = sizeof sender;
    const int received =
        ::recvfrom(handle(s), buffer, length, flags, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) return kSocketError;
    if (from != nullptr) {
        from->sin_family = kAfInet;
        from->sin_port = sender.sin_port;
        from->sin_addr = sender.sin_addr.s_addr;
        std::memset(from->sin_zero, 0, sizeof from->sin_zero);
    }
    if (fromLength != nullptr) *fromLength = sizeof(SockAddrIn);
    return received;
}

int sendto(Socket s, const char* data, int length, int flags, const SockAddrIn& to, int toLength) {
    const sockaddr_in address = toSystem(to);
    const int sent = ::sendto(handle(s), data, length, flags, reinterpret_cast<const sockaddr*>(&address),
                              toLength < static_cast<int>(sizeof address) ? toLength : sizeof address);
    return sent < 0 ? kSocketError : sent;
}

int gethostname(char* name, int length) { return ::gethostname(name, length) == 0 ? 0 : kSocketError; }

void usleep(unsigned microseconds) { ::Sleep(microseconds / 1000); }

}  // namespace plat::sys
