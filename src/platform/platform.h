// The platform layer: the few socket-library, console and runtime operations
// the tool needs, under the names and with the behaviour of Windows Sockets 2
// and the Windows console runtime. The core is written against this header
// only; each operating system supplies one implementation behind it, and
// errors reach the core as Windows Sockets codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Socket controls (ioctlsocket).
enum class SocketControl {
    NonBlocking,  // argument non-zero: a receive that finds nothing fails at once with 10035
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
int ioctlsocket(Socket s, SocketControl control, unsigned long* argument);
// Receives one datagram. Returns its length, or kSocketError: after the
// receive time-out (10060), or at once when the datagram is longer than
// `length` (10040; its bytes are lost). Fills in `from` on success.
int recvfrom(Socket s, char* buffer, int length, int flags, SockAddrIn* from, int* fromLength);
// Sends one datagram of exactly `length` bytes, out of whichever link the
// system's routes pick. Returns the count sent, or kSocketError with the
// code pending.
int sendto(Socket s, const char* data, int length, int flags, const SockAddrIn& to, int toLength);

// One IPv4 address of one network link, as the system lists it. A link
// with several addresses (labelled ones included) is listed once for each,
// under the same index and the link's own name.
struct NetworkLink {
    unsigned index;          // the system's number for the link; never 0
    std::string name;        // the link's name, for people to read
    std::uint32_t address;   // network byte order
    bool up;
    bool loopback;
    bool broadcast;          // the link has a broadcast address
};

// Reads the host's IPv4 links afresh into `links`. Returns 0, or
// kSocketError with the code pending (and `links` empty).
int networkLinks(std::vector<NetworkLink>& links);
// Sends one datagram from `s` out of the link `link.index` alone, from
// that link's own address, whatever the routes say: a limited broadcast
// (255.255.255.255, with the broadcast option on `s`) then reaches exactly
// that link's network. Returns the count sent, or kSocketError with the
// code pending.
int sendtoLink(Socket s, const NetworkLink& link, const char* data, int length, const SockAddrIn& to);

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

// Makes sure the standard streams 0, 1 and 2 are open, on the null device
// where one was closed, so that no socket the program opens can take their
// place. Call it first thing.
void sanitiseStandardStreams();

// From now on a receive on `s` that waits for a datagram also ends as soon
// as a key is waiting, with the time-out failure (10060), so that a key is
// acted on at once. The wait is still bounded by the receive time-out set
// on `s` before this call. Keys are not watched while the program runs in
// the background of a terminal, nor once the keyboard has ended.
void wakeOnKey(Socket s);

// Takes the keyboard for _kbhit and _getch now rather than at their first
// use, so that keys pressed in between are taken without echo as well.
void prepareKeyboard();
// Keyboard: true when a key code is waiting, without waiting itself; false
// while the program runs in the background of a terminal, and false again
// once _getch has reported the end or a failure of the keyboard.
bool _kbhit();
// Takes one waiting key code, without echo and without waiting for a line
// end. Returns kEndOfInput once the keyboard can give no more keys (input
// that is not a console and has ended), or kKeyboardFailed when reading it
// failed (the runtime's error number then tells why).
int _getch();
constexpr int kEndOfInput = -1;
constexpr int kKeyboardFailed = -2;

// True when this process is the only one attached to its console window,
// as when it was started by a double-click: the window closes with it.
// Always false where programs do not own their windows.
bool ownsConsoleAlone();

// Runtime library.
void usleep(unsigned microseconds);
int errnoValue();
const char* strerror(int errnum);

}  // namespace plat
