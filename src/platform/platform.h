// The platform layer: the few socket-library, console and runtime operations
// the tool needs, under the names and with the behaviour of Windows Sockets 2
// and the Windows console runtime. The core is written against this header
// only; each operating system supplies one implementation behind it, and
// errors reach the core as Windows Sockets codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace plat {

using Socket = std::uintptr_t;
constexpr Socket kInvalidSocket = ~Socket{0};
constexpr int kSocketError = -1;

// The Windows Sockets error codes the programs report or look for, under
// their Windows names with a k before them: the Windows headers define the
// bare names as macros, which would replace these in any file that
// included them first.
constexpr int kWSAEINTR = 10004;
constexpr int kWSAEACCES = 10013;
constexpr int kWSAEFAULT = 10014;
constexpr int kWSAEINVAL = 10022;
constexpr int kWSAEMFILE = 10024;
constexpr int kWSAEWOULDBLOCK = 10035;
constexpr int kWSAEINPROGRESS = 10036;
constexpr int kWSAEALREADY = 10037;
constexpr int kWSAENOTSOCK = 10038;
constexpr int kWSAEDESTADDRREQ = 10039;
constexpr int kWSAEMSGSIZE = 10040;
constexpr int kWSAEPROTOTYPE = 10041;
constexpr int kWSAENOPROTOOPT = 10042;
constexpr int kWSAEPROTONOSUPPORT = 10043;
constexpr int kWSAEOPNOTSUPP = 10045;
constexpr int kWSAEAFNOSUPPORT = 10047;
constexpr int kWSAEADDRINUSE = 10048;
constexpr int kWSAEADDRNOTAVAIL = 10049;
constexpr int kWSAENETDOWN = 10050;
constexpr int kWSAENETUNREACH = 10051;
constexpr int kWSAENETRESET = 10052;
constexpr int kWSAECONNABORTED = 10053;
constexpr int kWSAECONNRESET = 10054;
constexpr int kWSAENOBUFS = 10055;
constexpr int kWSAEISCONN = 10056;
constexpr int kWSAENOTCONN = 10057;
constexpr int kWSAESHUTDOWN = 10058;
constexpr int kWSAETIMEDOUT = 10060;
constexpr int kWSAECONNREFUSED = 10061;
constexpr int kWSAEHOSTDOWN = 10064;
constexpr int kWSAEHOSTUNREACH = 10065;
constexpr int kWSAVERNOTSUPPORTED = 10092;
constexpr int kWSANOTINITIALISED = 10093;
constexpr int kWSAHOST_NOT_FOUND = 11001;
constexpr int kWSATRY_AGAIN = 11002;
constexpr int kWSANO_RECOVERY = 11003;
constexpr int kWSANO_DATA = 11004;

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
    ArrivalLink,     // 4-byte boolean: recvfromBatch tells the link each datagram came in on
};

// Socket controls (ioctlsocket).
enum class SocketControl {
    NonBlocking,  // argument non-zero: a receive that finds nothing fails at once (kWSAEWOULDBLOCK)
};

// The socket operations. Each behaves the same on every system: a failure
// returns kSocketError (or kInvalidSocket) and leaves the Windows Sockets
// code named here pending for WSAGetLastError; every operation on a socket
// fails with kWSANOTINITIALISED while no start-up is held.

// Starts the socket library. 0, or the code (also left pending):
// kWSAVERNOTSUPPORTED for a version below 2. Start-ups are counted: each
// needs its own WSACleanup.
int WSAStartup(std::uint16_t version);
// Gives back one start-up. 0, or kWSANOTINITIALISED when there is none to
// give back (and then changes nothing).
int WSACleanup();
// The pending socket error code of the calling thread, and setting it.
int WSAGetLastError();
void WSASetLastError(int code);

// Opens an IPv4 UDP socket: its handle, or kInvalidSocket with the code.
Socket socket();
// True when socket() gave a usable handle.
bool socketOpened(Socket s);
// Sets an option from a 4-byte value: 0, or kWSAEFAULT when `value` is null
// or `length` is not 4, or the system's code.
int setsockopt(Socket s, SocketOption option, const void* value, int length);
// Binds to `local`: 0, or the code (kWSAEADDRINUSE where the port is held).
int bind(Socket s, const SockAddrIn& local);
// Closes `s`: 0, or the code (kWSAENOTSOCK for a handle that is no socket).
int closesocket(Socket s);
// Sets a control from `*argument`: 0, or kWSAEFAULT when `argument` is
// null, kWSAEINVAL for an unknown control, or the system's code.
int ioctlsocket(Socket s, SocketControl control, unsigned long* argument);
// Receives one datagram, without watching anything else: its length (0 for
// an empty one), filling in `from` and `*fromLength` (16) where given; or
// kWSAETIMEDOUT after the receive time-out, kWSAEWOULDBLOCK at once on a
// non-blocking socket with nothing queued, kWSAEMSGSIZE at once for a
// datagram longer than `length` (its bytes are lost), or the system's code.
int recvfrom(Socket s, char* buffer, int length, int flags, SockAddrIn* from, int* fromLength);
// One datagram as recvfromBatch takes it off the queue.
struct ReceivedDatagram {
    int length;  // its length, or kSocketError when it was longer than `bytes` (its bytes are lost)
    SockAddrIn from;
    unsigned link;  // the index of the link it came in on, where the socket has the ArrivalLink option
                    // and the system tells it; 0 where not
    char bytes[1024];
};
// Whether recvfromBatch waits when nothing is queued.
enum class BatchWait {
    Never,     // 0 at once, whatever the socket's mode
    ForFirst,  // the first datagram as recvfrom waits for it (the receive time-out; not on a non-blocking socket)
};
// Takes up to `count` datagrams queued on `s` into `into`, without waiting
// once one is taken: how many, or recvfrom's code (kWSAETIMEDOUT,
// kWSAEWOULDBLOCK where `wait` is ForFirst and none came). Where the system
// takes a batch in one call, it does so.
int recvfromBatch(Socket s, ReceivedDatagram* into, int count, BatchWait wait = BatchWait::Never);
// Sends one datagram of exactly `length` bytes, out of whichever link the
// system's routes pick: the count sent, or kWSAEFAULT when `toLength` is
// below 16, kWSAEACCES for a broadcast without the broadcast option, or the
// system's code (kWSAENETUNREACH without a route).
int sendto(Socket s, const char* data, int length, int flags, const SockAddrIn& to, int toLength);

// One IPv4 address of one network link, as the system lists it. A link
// with several addresses (labelled ones included) is listed once for each,
// under the same index and the link's own name; a link with none is
// listed once, with address 0.
struct NetworkLink {
    unsigned index;          // the system's number for the link; never 0
    std::string name;        // the link's name, for people to read
    std::uint32_t address;   // network byte order; 0 where the link has no IPv4 address
    bool up;
    bool loopback;
    bool broadcast;          // the link has a broadcast address
    bool carrier;            // the link can carry a datagram now: its cable or peer is there
};

// Reads the host's IPv4 links afresh into `links`: 0, or the system's code
// (and `links` empty).
int networkLinks(std::vector<NetworkLink>& links);
// Sends one datagram from `s` out of the link `link.index` alone, from
// that link's own address, whatever the routes say: a limited broadcast
// (255.255.255.255, with the broadcast option on `s`) then reaches exactly
// that link's network. The count sent, or the code of the copy's failure.
int sendtoLink(Socket s, const NetworkLink& link, const char* data, int length, const SockAddrIn& to);

// Dotted-decimal text to an address in network byte order; 0xFFFFFFFF
// (the same as 255.255.255.255) for text that is not an address.
std::uint32_t inet_addr(const char* text);
// An address in network byte order as dotted-decimal text, held in a
// buffer of the calling thread until the next call.
const char* inet_ntoa(std::uint32_t address);
// Host byte order to network byte order (most significant byte first).
// Not named htons and htonl: system headers may define those as macros
// (glibc does when optimising), which would turn a call of these into
// another name, whatever the namespace. No name here may be one that a
// system header can make a macro.
std::uint16_t hostToNetwork16(std::uint16_t host);
std::uint32_t hostToNetwork32(std::uint32_t host);

// The host name, ended by a zero byte, in `name` of `length` bytes: 0, or
// kWSAEFAULT when `name` is null or the name and its zero byte do not fit
// (`length` 0 included; nothing is written then), or kWSANOTINITIALISED.
int gethostname(char* name, int length);
// Where a failed gethostname leaves its cause: the runtime's error number
// (POSIX, where the call is the C library's), or the pending socket error
// code (Windows, where it is the socket library's).
enum class FailureCause { RuntimeErrorNumber, SocketErrorCode };
FailureCause hostNameFailureCause();

// Makes sure the standard streams 0, 1 and 2 are open, on the null device
// where one was closed, so that no socket the program opens can take their
// place. Call it first thing.
void sanitiseStandardStreams();

// What waitForInput found waiting, as bits.
constexpr unsigned kNothingWaiting = 0;
constexpr unsigned kDatagramWaiting = 1;
constexpr unsigned kKeyWaiting = 2;
constexpr unsigned kWaitFailed = 4;  // the wait itself failed: its code is pending
// Waits until a datagram is queued on `s` (where `s` is kInvalidSocket,
// keys alone are waited for) or a key code is waiting for
// _getch, at most `timeoutMs` milliseconds (0: only looks); returns what is
// waiting, kNothingWaiting after the time-out or a signal, or kWaitFailed
// with the code pending where the system cannot wait on them. A key counts as
// waiting exactly when _getch would return a code (or the keyboard's end or
// failure) at once; never while the program runs in the background of a
// terminal, nor once _getch has reported the end or a failure. Keys come
// from the console, or from standard input byte by byte where that is no
// console (a pipe, a file); a key of two codes gives both, the second
// waiting once the first is taken. `s` must be
// non-blocking (ioctlsocket), and stays so. Where keys are watched for job
// control, the program's place in the foreground is looked at afresh when
// the wait times out, after the program was continued, and at least once a
// second, not on every wait.
unsigned waitForInput(Socket s, int timeoutMs);

// What the system tells of datagrams it dropped for a socket because its
// receive buffer was full.
struct ReceiveLosses {
    unsigned long dropped;  // since the socket was opened
    int bufferBytes;        // the receive buffer the socket has
    const char* setting;    // the system setting that caps the buffer
    int settingCapBytes;    // the largest buffer `setting` grants without privilege, as bufferBytes
                            // counts it; 0 where not known (looked up only once any were dropped)
};
// Reads them for `s`: 0, or kWSAEOPNOTSUPP where the system does not count
// them, or the system's code.
int receiveLosses(Socket s, ReceiveLosses& losses);

// From now on, a signal or console event that ends the program
// (interrupt, terminate, hang-up; Ctrl+C, Ctrl+Break, closing the window)
// ends it no sooner than `until`, where the system ends it (see
// endingSignal); where the program ends itself, it keeps its own hold.
// Each call replaces the time before.
void holdEndUntil(std::chrono::steady_clock::time_point until);
// The signal that asked the program to end (interrupt, terminate, hang-up,
// quit, a broken pipe, an alarm), or 0 while none has. Its handler only
// marks it: waitForInput returns at once from then on, and an interrupted
// system call returns, so that the program can end by endAsSignalled
// where it stands. Where it has not within 50 ms (an output to a reader
// that stalled), the system ends it by that signal all the same, having
// restored the terminal and waited out the hold. The signals are never
// blocked. Always 0 on Windows, whose console events end the program on a
// thread of their own, after the hold.
int endingSignal();
// Ends the program by endingSignal()'s signal, as the system would: the
// terminal restored, then the hold waited out. Call it only once
// endingSignal() is not 0.
[[noreturn]]
void endAsSignalled();

// Takes the keyboard for waitForInput and _getch now rather than at their
// first use, so that keys pressed in between are taken without echo, and
// without the terminal acting on them (Ctrl+S), as well.
void prepareKeyboard();
// Takes one key code (a byte, 0 to 255), without echo and without waiting
// for a line end; waits for one where none is waiting. Returns kEndOfInput once the keyboard can give no more keys (input
// that is not a console and has ended), or kKeyboardFailed when reading it
// failed (the runtime's error number then tells why).
int _getch();
constexpr int kEndOfInput = -1;
constexpr int kKeyboardFailed = -2;

// True when this process is the only one attached to its console window,
// as when it was started by a double-click, and both its keyboard and its
// error stream are that console: the window closes with it, and a key can
// be asked for there. Always false where programs do not own their windows.
bool ownsConsoleAlone();

// Runs `work` as the service `name` where the system's service manager
// started this program as one (the Windows Service Control Manager): it
// is reported running, what the program writes to its error stream goes
// to the system's log (the Application event log), and on stop or shutdown
// it is reported stopped and the process ends, which frees its sockets;
// when `work` returns it is reported stopped with what it returned as the
// service's exit code (the socket error code that stopped it, such as
// kWSAEADDRINUSE, which the service manager shows as the reason), or the
// service-specific code 1 where it returned 0. Returns true
// once the service has stopped. Returns false at once, having done
// nothing, where the program was not started as such a service (from a
// console; and always where a service manager runs programs as they are),
// leaving `work` to the caller.
bool runAsService(const char* name, int (*work)());

// The stream for the program's messages that report no failure (the
// responder's start line). It is the error stream, where all the
// program's messages go; where a service's error stream goes to the
// system's log (runAsService), the lines written here are logged as
// information and those on the error stream as errors: each message has
// its type where it is written, not guessed from its words.
std::FILE* informationStream();

// Runtime library.
void usleep(unsigned microseconds);
// The clock the programs' waits and pacing are measured by: monotonic.
std::chrono::steady_clock::time_point steadyNow();
int errnoValue();
const char* strerror(int errnum);

}  // namespace plat
