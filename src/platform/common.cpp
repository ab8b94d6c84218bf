// The operations every system shares: the test seam's hooks in front of
// each system call, byte order and address text, and the runtime's error
// number.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform.h"
#include "seam.h"
#include "system.h"

namespace plat {

using testing::Operation;

namespace {

// The argument checks every system makes alike, before the system is asked.
int refuse(int code) {
    // Leaves the code pending and returns kSocketError, just as a refusal by the system would.
    sys::WSASetLastError(code);
    return kSocketError;
}

}  // namespace

int WSAStartup(std::uint16_t version) {
    // WSAStartup reports a failure by returning its code, not kSocketError. A failure injected by
    // the seam is therefore returned as whatever code is pending.
    if (SEAM_FAILURE_DUE(Operation::Startup)) return WSAGetLastError();
    // Windows itself would start version 1: the programs need 2 everywhere.
    if ((version & 0xFF) < 2) {
        sys::WSASetLastError(kWSAVERNOTSUPPORTED);
        return kWSAVERNOTSUPPORTED;
    }
    const int result = sys::WSAStartup(version);
    // Only start-ups that succeed are counted, and WSACleanup uncounts only on success, so the
    // seam's count matches what is still held.
    if (result == 0) SEAM_COUNT_STARTUPS(+1);
    return result;
}

int WSACleanup() {
    const int result = sys::WSACleanup();
    if (result == 0) SEAM_COUNT_STARTUPS(-1);
    return result;
}

int WSAGetLastError() { return sys::WSAGetLastError(); }
void WSASetLastError(int code) { sys::WSASetLastError(code); }

Socket socket() {
    if (SEAM_FAILURE_DUE(Operation::Socket)) return kInvalidSocket;
    const Socket s = sys::socket();
    // An opened socket is counted here and uncounted only by a closesocket that succeeds.
    if (sys::socketOpened(s)) SEAM_COUNT_SOCKETS(+1);
    return s;
}

bool socketOpened(Socket s) { return sys::socketOpened(s); }

namespace {

// The seam fails a setting by its option.
[[maybe_unused]] Operation settingOf(SocketOption option) {
    // ArrivalLink, and any value outside the enumeration, leave the switch and map to
    // SetArrivalLink below.
    switch (option) {
        case SocketOption::ReceiveTimeout:
            return Operation::SetReceiveTimeout;
        case SocketOption::Broadcast:
            return Operation::SetBroadcast;
        case SocketOption::ReceiveBuffer:
            return Operation::SetReceiveBuffer;
        case SocketOption::ArrivalLink:
            break;
    }
    return Operation::SetArrivalLink;
}

}  // namespace

int setsockopt(Socket s, SocketOption option, const void* value, int length) {
    if (SEAM_FAILURE_DUE(settingOf(option))) return kSocketError;
    // Every SocketOption value is 4 bytes wide, so any other length, or a null value, is refused
    // without asking the system.
    if (value == nullptr || length != 4) return refuse(kWSAEFAULT);
    return sys::setsockopt(s, option, value, length);
}

int bind(Socket s, const SockAddrIn& local) {
    if (SEAM_FAILURE_DUE(Operation::Bind)) return kSocketError;
    return sys::bind(s, local);
}

int closesocket(Socket s) {
    if (SEAM_FAILURE_DUE(Operation::CloseSocket)) return kSocketError;
    const int result = sys::closesocket(s);
    if (result == 0) SEAM_COUNT_SOCKETS(-1);
    return result;
}

int ioctlsocket(Socket s, SocketControl control, unsigned long* argument) {
    // No seam hook here: only the null argument is checked before the system call.
    if (argument == nullptr) return refuse(kWSAEFAULT);
    return sys::ioctlsocket(s, control, argument);
}

int recvfrom(Socket s, char* buffer, int length, int flags, SockAddrIn* from, int* fromLength) {
    if (SEAM_FAILURE_DUE(Operation::RecvFrom)) return kSocketError;
    return sys::recvfrom(s, buffer, length, flags, from, fromLength);
}

int recvfromBatch(Socket s, ReceivedDatagram* into, int count, BatchWait wait) {
    if (SEAM_FAILURE_DUE(Operation::RecvFrom)) return kSocketError;
    // A null array or a count of zero or less is refused before the system is asked.
    if (into == nullptr || count <= 0) return refuse(kWSAEFAULT);
    return sys::recvfromBatch(s, into, count, wait);
}

int sendto(Socket s, const char* data, int length, int flags, const SockAddrIn& to, int toLength) {
    if (SEAM_FAILURE_DUE(Operation::SendTo)) return kSocketError;
    // A length shorter than a SockAddrIn is refused; longer ones are passed on.
    if (toLength < static_cast<int>(sizeof(SockAddrIn))) return refuse(kWSAEFAULT);
    const int sent = sys::sendto(s, data, length, flags, to, toLength);
    // Only sends that succeeded are counted, both here and in sendtoLink.
    if (sent >= 0) SEAM_COUNT_SENT();
    return sent;
}

int networkLinks(std::vector<NetworkLink>& links) {
    // The list is cleared first, so every failure, an injected one included, leaves it empty as
    // platform.h promises.
    links.clear();
    if (SEAM_FAILURE_DUE(Operation::ListLinks)) return kSocketError;
    if (SEAM_LINKS_SCRIPTED()) {
        // Scripted links replace the system's list entirely; the system is never asked.
        links = SEAM_SCRIPTED_LINKS();
        return 0;
    }
    const int result = sys::networkLinks(links);
    // The system may have filled the list in part before failing, so it is emptied again.
    if (result != 0) links.clear();
    return result;
}

int sendtoLink(Socket s, const NetworkLink& link, const char* data, int length, const SockAddrIn& to) {
    if (SEAM_FAILURE_DUE(Operation::SendToLink)) return kSocketError;
    const int sent = sys::sendtoLink(s, link, data, length, to);
    if (sent >= 0) SEAM_COUNT_SENT();
    return sent;
}

int gethostname(char* name, int length) {
    if (SEAM_FAILURE_DUE(Operation::GetHostName)) return kSocketError;
    if (name == nullptr || length <= 0) {
        // Where hostNameFailureCause points callers at the runtime's error number, a refusal must
        // also set it, not only the socket code.
        errno = EFAULT;  // where the runtime's error number tells the failure (hostNameFailureCause)
        return refuse(kWSAEFAULT);
    }
    return sys::gethostname(name, length);
}

FailureCause hostNameFailureCause() { return sys::hostNameFailureCause(); }

void sanitiseStandardStreams() { sys::sanitiseStandardStreams(); }
unsigned waitForInput(Socket s, int timeoutMs) {
    if (SEAM_FAILURE_DUE(Operation::Wait)) return kWaitFailed;
    // Scripted keys are always waiting; the socket is only looked at.
    if (SEAM_KEYS_SCRIPTED()) return (sys::waitForInput(s, 0) & kDatagramWaiting) | kKeyWaiting;
    return sys::waitForInput(s, timeoutMs);
}

void prepareKeyboard() { sys::prepareKeyboard(); }

int receiveLosses(Socket s, ReceiveLosses& losses) {
    // The losses are zeroed first, so a failure never leaves stale fields behind.
    losses = {};
    if (SEAM_FAILURE_DUE(Operation::ReceiveLosses)) return kSocketError;
    return sys::receiveLosses(s, losses);
}

void holdEndUntil(std::chrono::steady_clock::time_point until) { sys::holdEndUntil(until); }

int endingSignal() { return sys::endingSignal(); }

void endAsSignalled() { sys::endAsSignalled(); }

int _getch() {
    // While keys are scripted they come from the script alone; the console is never read.
    if (SEAM_KEYS_SCRIPTED()) return SEAM_NEXT_SCRIPTED_KEY();
    return sys::getch();
}

bool ownsConsoleAlone() { return sys::ownsConsoleAlone(); }

bool runAsService(const char* name, int (*work)()) { return sys::runAsService(name, work); }

std::FILE* informationStream() { return sys::informationStream(); }

void usleep(unsigned microseconds) {
    // Under a scripted clock, sleeping only advances that clock, so the clock steadyNow reads
    // moves by exactly the requested time without any real wait.
    if (SEAM_CLOCK_SCRIPTED()) {
        SEAM_ADVANCE_CLOCK(std::chrono::microseconds(microseconds));
        return;
    }
    sys::usleep(microseconds);
}

std::chrono::steady_clock::time_point steadyNow() {
    if (SEAM_CLOCK_SCRIPTED()) return SEAM_SCRIPTED_NOW();
    return std::chrono::steady_clock::now();
}

int errnoValue() { return errno; }
const char* strerror(int errnum) { return std::strerror(errnum); }

// Network byte order is most significant byte first in memory, whatever
// the host's own order.
std::uint16_t hostToNetwork16(std::uint16_t host) {
    // The high byte is placed first in memory whatever the host order: 0x1234 is stored as bytes
    // 0x12, 0x34, so on a little-endian host the returned value reads 0x3412.
    const unsigned char bytes[2] = {static_cast<unsigned char>(host >> 8),
                                    static_cast<unsigned char>(host)};
    std::uint16_t network;
    std::memcpy(&network, bytes, sizeof network);
    return network;
}

// The same for four bytes: 0x0A000001 is stored as bytes 0x0A, 0x00, 0x00, 0x01, which reads as
// 10.0.0.1.
std::uint32_t hostToNetwork32(std::uint32_t host) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(host >> 24), static_cast<unsigned char>(host >> 16),
        static_cast<unsigned char>(host >> 8), static_cast<unsigned char>(host)};
    std::uint32_t network;
    std::memcpy(&network, bytes, sizeof network);
    return network;
}

std::uint32_t inet_addr(const char* text) {
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    if (text == nullptr) return kNone;
    unsigned char bytes[4];
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.') return kNone;
        if (*p < '0' || *p > '9') return kNone;
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
            // The digit cap rejects "0001", and the value check rejects 256. Neither can overflow,
            // since both are checked after each digit.
            if (++digits > 3 || value > 255) return kNone;
        }
        bytes[part] = static_cast<unsigned char>(value);
    }
    // Trailing text such as a port or a fifth part makes the whole text invalid.
    if (*p != '\0') return kNone;
    std::uint32_t network;
    std::memcpy(&network, bytes, sizeof network);
    return network;
}

const char* inet_ntoa(std::uint32_t address) {
    thread_local char text[16];
    unsigned char bytes[4];
    // The address is in network order, so its first byte in memory is the first number printed.
    std::memcpy(bytes, &address, sizeof bytes);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

}  // namespace plat
