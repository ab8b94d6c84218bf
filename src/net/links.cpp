#include "links.h"

#include <algorithm>
#include <cstdio>

#include "socket_errors.h"
#include "terminal_safe.h"

namespace findwerk {
namespace {

struct MissedLink {
    plat::NetworkLink link;
    int code;
};

bool searchable(const plat::NetworkLink& link) { return link.up && !link.loopback && link.broadcast; }

// Link names are the system's, but an administrator may choose any bytes.
void reportMissedLink(const MissedLink& missed) {
    std::fprintf(stderr, "Error: Could not send via link %s (%s): ", terminalSafe(missed.link.name).c_str(),
                 plat::inet_ntoa(missed.link.address));
    plat::WSASetLastError(missed.code);
    printSocketError();
    std::fprintf(stderr, "\n");
}

}  // namespace

std::vector<plat::NetworkLink> linksToSearch(const std::vector<plat::NetworkLink>& listed) {
    std::vector<plat::NetworkLink> links;
    for (const plat::NetworkLink& candidate : listed) {
        if (!searchable(candidate)) continue;
        const bool taken = std::any_of(links.begin(), links.end(), [&](const plat::NetworkLink& link) {
            return link.index == candidate.index;
        });
        if (!taken) links.push_back(candidate);
    }
    return links;
}

int broadcastOnEveryLink(plat::Socket s, const std::string& message, const plat::SockAddrIn& destination) {
    const int length = static_cast<int>(message.size());
    std::vector<plat::NetworkLink> listed;
    plat::networkLinks(listed);  // unreadable: as a host with no link to choose
    const std::vector<plat::NetworkLink> links = linksToSearch(listed);
    if (links.empty()) return plat::sendto(s, message.data(), length, 0, destination, sizeof destination);

    int sent = plat::kSocketError;
    std::vector<MissedLink> missed;
    for (const plat::NetworkLink& link : links) {
        const int result = plat::sendtoLink(s, link, message.data(), length, destination);
        if (result >= 0) {
            sent = result;
        } else {
            missed.push_back({link, plat::WSAGetLastError()});
        }
    }
    if (sent < 0) {
        plat::WSASetLastError(missed.back().code);
        return plat::kSocketError;
    }
    for (const MissedLink& each : missed) reportMissedLink(each);
    return sent;
}

}  // namespace findwerk
