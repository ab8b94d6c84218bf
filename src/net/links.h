// The links a broadcast goes out on. The system sends a limited broadcast
// (255.255.255.255) out of the one link its routes pick; so that every
// network the host is on hears a search, and hears it once, a copy goes out
// of each link by itself.
#pragma once

#include <string>
#include <vector>

#include "platform.h"

namespace findwerk {

// Link indices a broadcast is for; none listed: every link.
using LinkIndices = std::vector<unsigned>;

// The links to send a broadcast out of: each link that is up, not loopback
// and able to broadcast, once, by its index (further addresses, labelled
// or not, add no link; one address on two links leaves two), in the order
// listed; where `only` lists indices, just those links.
std::vector<plat::NetworkLink> linksToSearch(const std::vector<plat::NetworkLink>& listed,
                                             const LinkIndices& only = {});

// Sends `message` from `s` (broadcast option on) to `destination` out of
// every link linksToSearch picks from the host's links, read now, that has
// a carrier; each link without one is named on the error stream instead.
// Where no link is left (only loopback, none with a carrier, or the list
// cannot be read, which is named first) the one copy goes from `s` as the
// system routes it. Returns the count sent when at least one copy went
// out, after one line on the error stream for each link whose copy
// failed; else kSocketError, with the last failure's code pending and
// nothing printed for the copies.
int broadcastOnEveryLink(plat::Socket s, const std::string& message, const plat::SockAddrIn& destination,
                         const LinkIndices& only = {});

}  // namespace findwerk
