// Internal to the platform layer: choosing the interfaces a broadcast goes
// out on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// One IPv4 address of one network interface, as the system lists it.
struct NetworkInterface {
    std::string name;
    std::uint32_t address;  // network byte order
    bool up;
    bool loopback;
    bool broadcast;  // the link has a broadcast address
};

// The source addresses a limited broadcast is sent from so that every
// network the host is on hears it once: the first address of each interface
// that is up, not loopback and able to broadcast, in the order listed.
std::vector<std::uint32_t> broadcastSources(const std::vector<NetworkInterface>& interfaces);

}  // namespace plat
