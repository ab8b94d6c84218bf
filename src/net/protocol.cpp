#include "protocol.h"

#include <cstdio>
#include <cstring>

#include "socket_errors.h"

namespace findwerk {

std::string_view receivedView(const char* buffer, int length) {
    if (length <= 0) return {};
    const void* zero = std::memchr(buffer, '\0', static_cast<std::size_t>(length));
    const std::size_t size = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer)
                                  : static_cast<std::size_t>(length);
    return std::string_view(buffer, size);
}

bool holdsMarker(std::string_view text, std::string_view marker) { return text.find(marker) != std::string_view::npos; }

int setReceiveTimeout(plat::Socket s) {
    const std::uint32_t milliseconds = kReceiveTimeoutSeconds * 1000;
    return plat::setsockopt(s, plat::SocketOption::ReceiveTimeout, &milliseconds, sizeof milliseconds);
}

int bindDiscoveryPort(plat::Socket s) {
    plat::SockAddrIn local{};
    local.sin_family = plat::kAfInet;
    local.sin_port = plat::hostToNetwork16(kDiscoveryPort);
    local.sin_addr = plat::hostToNetwork32(plat::kInaddrAny);
    return plat::bind(s, local);
}

namespace {

// Less than asked for is no failure: the listener works, with the queue the
// system allows, and nothing is reported.
void requestLargeQueue(plat::Socket s) {
    const int pending = plat::WSAGetLastError();
    plat::setsockopt(s, plat::SocketOption::ReceiveBuffer, &kListenerQueueBytes, sizeof kListenerQueueBytes);
    plat::WSASetLastError(pending);
}

}  // namespace

namespace {

// The step's report; the socket error code stays pending for its text, or,
// where the report has none, for the caller (a service tells it as the
// reason it stopped). On Windows the code shares its storage with the
// system's last error, which writing to a stream may change.
plat::Socket failedAt(plat::Socket s, const StepReport& report) {
    if (plat::socketOpened(s)) closeSocketKeepingError(s);
    const int pending = plat::WSAGetLastError();
    std::fprintf(stderr, "%s", report.text);
    plat::WSASetLastError(pending);
    if (report.withSocketErrorText) printSocketError();
    return plat::kInvalidSocket;
}

}  // namespace

plat::Socket openDiscoveryListener(const ListenerReports& reports) {
    const plat::Socket s = plat::socket();
    if (!plat::socketOpened(s)) return failedAt(s, reports.socket);
    if (setReceiveTimeout(s) == plat::kSocketError) return failedAt(s, reports.receiveTimeout);
    requestLargeQueue(s);
    if (bindDiscoveryPort(s) == plat::kSocketError) return failedAt(s, reports.bind);
    return s;
}

void closeSocketKeepingError(plat::Socket s) {
    const int pending = plat::WSAGetLastError();
    plat::closesocket(s);
    plat::WSASetLastError(pending);
}

}  // namespace findwerk
