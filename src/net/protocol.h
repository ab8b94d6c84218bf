// The discovery protocol: one request datagram asks every device on the
// local network to answer; each device answers with one reply datagram.
// Both are plain ASCII text on UDP port 21999, without a terminating zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform.h"

namespace findwerk {

constexpr std::uint16_t kDiscoveryPort = 21999;
constexpr const char* kBroadcastAddress = "255.255.255.255";

constexpr std::string_view kRequestMarker = "0x12D687, QEL Discover Host";
// A reply is this marker followed by the device's own text.
constexpr std::string_view kReplyMarker = "0x12D687, QEL Client ";
static_assert(kRequestMarker.size() == 27 && kReplyMarker.size() == 21);

constexpr int kReceiveBufferSize = 1024;
// What a listener asks the system to queue for it, so that the replies of a
// whole plant, all answering the same search at once, are not dropped
// before they are read. The system may grant less.
constexpr std::uint32_t kListenerQueueBytes = 8u * 1024 * 1024;
constexpr int kReceiveTimeoutSeconds = 1;
// A device waits this long after a request before it replies.
constexpr unsigned kReplyDelayMicroseconds = 1000000;

// The text a receiver takes from a datagram of `length` bytes: its bytes up
// to the first zero byte (none where `length` is not positive). The view
// looks into `buffer`.
std::string_view receivedView(const char* buffer, int length);

// True when `marker` stands anywhere in `text`, byte for byte.
bool holdsMarker(std::string_view text, std::string_view marker);

// Sets the receive time-out of kReceiveTimeoutSeconds.
int setReceiveTimeout(plat::Socket s);

// Binds `s` to the discovery port on every local address.
int bindDiscoveryPort(plat::Socket s);

// What a program prints when opening its listener fails at one step: its
// own text, and whether the socket error text follows it.
struct StepReport {
    const char* text;
    bool withSocketErrorText;
};

// A program's reports for the steps of opening its listener.
struct ListenerReports {
    StepReport socket;
    StepReport receiveTimeout;
    StepReport bind;
};

// Opens a UDP socket for the discovery port: receive time-out set, bound on
// every local address, with no address-reuse option, so that one listener
// holds the port per host. On failure the socket is closed, the step's
// report is printed in the caller's words, and the result is
// kInvalidSocket.
plat::Socket openDiscoveryListener(const ListenerReports& reports);

// Closes `s` and leaves the pending socket error code as it was, so that a
// failure being reported is not replaced by one of the clean-up.
void closeSocketKeepingError(plat::Socket s);

}  // namespace findwerk
