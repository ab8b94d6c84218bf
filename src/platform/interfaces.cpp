/*
 * Keeps one address per interface name: interfaces that are down, loopback or unable to broadcast
 * are skipped, and the first address seen under each remaining name wins, in list order.
 */
#include "interfaces.h"

#include <algorithm>

namespace plat {

std::vector<std::uint32_t> broadcastSources(const std::vector<NetworkInterface>& interfaces) {
    std::vector<std::uint32_t> sources;
    std::vector<std::string> linksTaken;
    for (const NetworkInterface& candidate : interfaces) {
        if (!candidate.up || candidate.loopback || !candidate.broadcast) continue;
        // A link with several addresses still hears the request once.
        if (std::find(linksTaken.begin(), linksTaken.end(), candidate.name) != linksTaken.end()) continue;
        linksTaken.push_back(candidate.name);
        sources.push_back(candidate.address);
    }
    return sources;
}

}  // namespace plat
