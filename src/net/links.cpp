#include "links.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "socket_errors.h"
#include "terminal_safe.h"

namespace findwerk {
namespace {

struct MissedLink {
    plat::NetworkLink link;
    int code;
};

bool searchable(const plat::NetworkLink& link) { return link.up && !link.loopback && link.broadcast; }

bool listedIn(const LinkIndices& indices, unsigned index) {
    return std::find(indices.begin(), indices.end(), index) != indices.end();
}

// Link names are the system's, but an administrator may choose any bytes.
void reportLinkNotReached(const plat::NetworkLink& link) {
    std::fprintf(stderr, "Error: Could not send via link %s (%s): ", terminalSafe(link.name).c_str(),
                 plat::inet_ntoa(link.address));
}

void reportMissedLink(const MissedLink& missed) {
    reportLinkNotReached(missed.link);
    plat::WSASetLastError(missed.code);
    printSocketError();
    std::fprintf(stderr, "\n");
}

// A link whose cable or peer is gone takes a copy and loses it unseen.
void reportNoCarrier(const plat::NetworkLink& link) {
    reportLinkNotReached(link);
    std::fprintf(stderr, "the link has no carrier (its cable or its peer is down).\n");
}

// The host's links, or none after saying why they could not be read.
std::vector<plat::NetworkLink> readLinks() {
    std::vector<plat::NetworkLink> listed;
    if (plat::networkLinks(listed) != 0) {
        std::fprintf(stderr, "Error: Could not read the network links (%d): ", plat::WSAGetLastError());
        printSocketError();
        std::fprintf(stderr, "\n");
    }
    return listed;
}

// The links to send on: those with a carrier; the others named.
std::vector<plat::NetworkLink> linksWithCarrier(const std::vector<plat::NetworkLink>& links) {
    std::vector<plat::NetworkLink> carrying;
    for (const plat::NetworkLink& link : links) {
        if (link.carrier) {
            carrying.push_back(link);
        } else {
            reportNoCarrier(link);
        }
    }
    return carrying;
}

}  // namespace

std::vector<plat::NetworkLink> linksToSearch(const std::vector<plat::NetworkLink>& listed, const LinkIndices& only) {
    std::vector<plat::NetworkLink> links;
    std::unordered_set<unsigned> taken;
    for (const plat::NetworkLink& candidate : listed) {
        if (!searchable(candidate) || (!only.empty() && !listedIn(only, candidate.index))) continue;
        if (taken.insert(candidate.index).second) links.push_back(candidate);
    }
    return links;
}

int broadcastOnEveryLink(plat::Socket s, const std::string& message, const plat::SockAddrIn& destination,
                         const LinkIndices& only) {
    const int length = static_cast<int>(message.size());
    const std::vector<plat::NetworkLink> links = linksWithCarrier(linksToSearch(readLinks(), only));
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
