// Internal to the platform layer: the layer's IPv4 socket address to the
// system's and back, the same on every system. The includer declares
// sockaddr_in first (its system's socket header).
#pragma once

#include <cstring>

#include "platform.h"

namespace plat::sys {

inline sockaddr_in toSystem(const SockAddrIn& address) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = address.sin_port;
    result.sin_addr.s_addr = address.sin_addr;
    return result;
}

inline SockAddrIn fromSystem(const sockaddr_in& address) {
    return {kAfInet, address.sin_port, address.sin_addr.s_addr, {}};
}

}  // namespace plat::sys
