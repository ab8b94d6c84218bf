// The platform layer: the few socket-library, console and runtime operations
// the tool needs, under the names and with the behaviour of Windows Sockets 2
// and the Windows console runtime. The core is written against this header
// only; each operating system supplies one implementation behind it, and
// errors reach the core as Windows Sockets codes.
#pragma once

#include <cstdint>

namespace plat {

using Socket = std::uintptr_t;
constexpr Socket kInvalidSocket = ~Socket{0};
constexpr int kSocketError = -1;

// Version word for WSAStartup: major 2, minor 2.
constexpr std::uint16_t kWinsockVersion22 = 0x0202;

constexpr std::uint16_t kAfInet = 2;
constexpr std::uint32_t kInaddrAny = 0;

// An IPv4 socket address, 16 bytes; port and address in network byte order.
struct SockAddrIn {
    std::uint16_t sin_family;
    std::uint16_t sin_port;
    std::uint32_t sin_addr;
    unsigned char sin_zero[8];
};
static_assert(sizeof(SockAddrIn) == 16, "an IPv4 socket address is 16 bytes");

// Socket-level options the tool sets.
enum class SocketOption {
    ReceiveTimeout,  // 4-byte count of milliseconds
    Broadcast,       // 4-byte boolean
    ReceiveBuffer,   // 4-byte byte count; the system may grant less
};

// Starts the socket library. Returns 0, or the error code (which is also
// left pending). Start-ups are counted: each needs its own WSACleanup.
int WSAStartup(std::uint16_t version);
// Gives back one start-up. Returns 0, or kSocketError with 10093 pending
// when there is none to give back (and then changes nothing).
int WSACleanup();
// The pending socket error code of the calling thread.
int WSAGetLastError();
void WSASetLastError(int code);

// Opens an IPv4 UDP socket. kInvalidSocket on failure, code pending.
Socket socket();
// True when socket() gave a usable handle.
bool socketOpened(Socket s);
// kSocketError on failure, code pending; 0 on success.
int setsockopt(Socket s, SocketOption option, const void* value, int length);
int bind(Socket s, const SockAddrIn& local);
int closesocket(Socket s);
// Receives one datagram. Returns its length, or kSocketError: after the
// receive time-out (10060), or at once when the datagram is longer than
// `length` (10040; its bytes are lost). Fills in `from` on success.
int recvfrom(Socket s, char* buffer, int length, int flags, SockAddrIn* from, int* fromLength);
// Sends one datagram of exactly `length` bytes. Returns the count sent, or
// kSocketError with the code pending.
int sendto(Socket s, const char* data, int length, int flags, const SockAddrIn& to, int toLength);

// Dotted-decimal text to an address in network byte order; 0xFFFFFFFF
// (the same as 255.255.255.255) for text that is not an address.
std::uint32_t inet_addr(const char* text);
// An address in network byte order as dotted-decimal text, held in a
// buffer of the calling thread until the next call.
const char* inet_ntoa(std::uint32_t address);
std::uint16_t htons(std::uint16_t host);
std::uint32_t htonl(std::uint32_t host);

// The host name, ended by a zero byte. 0 on success; kSocketError with the
// code pending on failure, and always while the socket library is not started.
int gethostname(char* name, int length);

// Takes the keyboard for _kbhit and _getch now rather than at their first
// use, so that keys pressed in between are taken without echo as well.
void prepareKeyboard();
// Keyboard: true when a key code is waiting, without waiting itself.
bool _kbhit();
// Takes one waiting key code, without echo and without waiting for a line
// end. Returns kEndOfInput once the keyboard can give no more keys (input
// that is not a console and has ended).
int _getch();
constexpr int kEndOfInput = -1;

// Runtime library.
void usleep(unsigned microseconds);
int errnoValue();
const char* strerror(int errnum);

}  // namespace plat
