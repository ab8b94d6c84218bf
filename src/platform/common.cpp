// The operations every system shares: the test seam in front of each system
// call, byte order and address text, and the runtime's error number.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform.h"
#include "system.h"
#include "testing.h"

namespace plat {
namespace {

struct ArmedFailure {
    testing::Operation op;
    std::thread::id thread;
    int code;
    int callsToSkip;
};

struct Seam {
    std::mutex lock;
    std::vector<ArmedFailure> failures;
    bool keysScripted = false;
    std::string keys;
    std::size_t nextKey = 0;
    int startupsHeld = 0;
    int socketsOpen = 0;
};

Seam& seam() {
    static Seam instance;
    return instance;
}

// True when an armed failure for `op` is due now; its code is then pending.
bool failureDue(testing::Operation op) {
    Seam& s = seam();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto it = s.failures.begin(); it != s.failures.end(); ++it) {
        if (it->op != op || it->thread != std::this_thread::get_id()) continue;
        if (it->callsToSkip > 0) {
            --it->callsToSkip;
            return false;
        }
        const int code = it->code;
        s.failures.erase(it);
        sys::WSASetLastError(code);
        return true;
    }
    return false;
}

void countStartups(int change) {
    std::lock_guard<std::mutex> guard(seam().lock);
    seam().startupsHeld += change;
}

void countSockets(int change) {
    std::lock_guard<std::mutex> guard(seam().lock);
    seam().socketsOpen += change;
}

}  // namespace

int WSAStartup(std::uint16_t version) {
    if (failureDue(testing::Operation::Startup)) return WSAGetLastError();
    const int result = sys::WSAStartup(version);
    if (result == 0) countStartups(+1);
    return result;
}

int WSACleanup() {
    const int result = sys::WSACleanup();
    if (result == 0) countStartups(-1);
    return result;
}

int WSAGetLastError() { return sys::WSAGetLastError(); }
void WSASetLastError(int code) { sys::WSASetLastError(code); }

Socket socket() {
    if (failureDue(testing::Operation::Socket)) return kInvalidSocket;
    const Socket s = sys::socket();
    if (sys::socketOpened(s)) countSockets(+1);
    return s;
}

bool socketOpened(Socket s) { return sys::socketOpened(s); }

int setsockopt(Socket s, SocketOption option, const void* value, int length) {
    if (failureDue(testing::Operation::SetSockOpt)) return kSocketError;
    return sys::setsockopt(s, option, value, length);
}

int bind(Socket s, const SockAddrIn& local) {
    if (failureDue(testing::Operation::Bind)) return kSocketError;
    return sys::bind(s, local);
}

int closesocket(Socket s) {
    if (failureDue(testing::Operation::CloseSocket)) return kSocketError;
    const int result = sys::closesocket(s);
    if (result == 0) countSockets(-1);
    return result;
}

int recvfrom(Socket s, char* buffer, int length, int flags, SockAddrIn* from, int* fromLength) {
    if (failureDue(testing::Operation::RecvFrom)) return kSocketError;
    return sys::recvfrom(s, buffer, length, flags, from, fromLength);
}

int sendto(Socket s, const char* data, int length, int flags, const SockAddrIn& to, int toLength) {
    if (failureDue(testing::Operation::SendTo)) return kSocketError;
    return sys::sendto(s, data, length, flags, to, toLength);
}

int gethostname(char* name, int length) {
    if (failureDue(testing::Operation::GetHostName)) return kSocketError;
    return sys::gethostname(name, length);
}

void prepareKeyboard() { sys::prepareKeyboard(); }

bool _kbhit() {
    {
        Seam& s = seam();
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.keysScripted) return true;
    }
    return sys::kbhit();
}

int _getch() {
    {
        Seam& s = seam();
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.keysScripted) {
            if (s.nextKey == s.keys.size()) return kEndOfInput;
            return static_cast<unsigned char>(s.keys[s.nextKey++]);
        }
    }
    return sys::getch();
}

void usleep(unsigned microseconds) { sys::usleep(microseconds); }

int errnoValue() { return errno; }
const char* strerror(int errnum) { return std::strerror(errnum); }

// Network byte order is most significant byte first in memory, whatever
// the host's own order.
std::uint16_t htons(std::uint16_t host) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(host >> 8),
                                    static_cast<unsigned char>(host)};
    std::uint16_t network;
    std::memcpy(&network, bytes, sizeof network);
    return network;
}

std::uint32_t htonl(std::uint32_t host) {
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
            if (++digits > 3 || value > 255) return kNone;
        }
        bytes[part] = static_cast<unsigned char>(value);
    }
    if (*p != '\0') return kNone;
    std::uint32_t network;
    std::memcpy(&network, bytes, sizeof network);
    return network;
}

const char* inet_ntoa(std::uint32_t address) {
    thread_local char text[16];
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

namespace testing {

void failCall(Operation op, int code, int callsToSkip) {
    std::lock_guard<std::mutex> guard(seam().lock);
    seam().failures.push_back({op, std::this_thread::get_id(), code, callsToSkip});
}

void scriptKeys(const std::string& keys) {
    std::lock_guard<std::mutex> guard(seam().lock);
    seam().keysScripted = true;
    seam().keys = keys;
    seam().nextKey = 0;
}

int startupsHeld() {
    std::lock_guard<std::mutex> guard(seam().lock);
    return seam().startupsHeld;
}

int socketsOpen() {
    std::lock_guard<std::mutex> guard(seam().lock);
    return seam().socketsOpen;
}

void reset() {
    std::lock_guard<std::mutex> guard(seam().lock);
    seam().failures.clear();
    seam().keysScripted = false;
    seam().keys.clear();
    seam().nextKey = 0;
}

}  // namespace testing
}  // namespace plat
