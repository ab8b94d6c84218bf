// The links a broadcast goes out on. The system sends a limited broadcast
// (255.255.255.255) out of the one link its routes pick; so that every
// network the host is on hears a search, and hears it once, a copy goes out
// of each link by itself. A copy never takes the routed path where a link
// was meant: a link that cannot carry it is named, and nothing goes out of
// it or in its place.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform.h"

namespace findwerk {

// Link indices a broadcast is for; none listed: every link.
using LinkIndices = std::vector<unsigned>;

// Why a link cannot carry a copy.
enum class Unfit {
    Down,          // switched off
    NoCarrier,     // its cable or its peer is gone
    NoAddress,     // no IPv4 address to send from
    PointToPoint,  // a tunnel or other link without broadcast
    Gone,          // asked for, but no longer listed
};

struct UnfitLink {
    plat::NetworkLink link;
    Unfit why;
};

// What a broadcast does with the host's links.
struct BroadcastPlan {
    bool routed = false;                  // one copy as the system routes it, no link chosen
    std::vector<plat::NetworkLink> links;  // else a copy out of each of these
    std::vector<UnfitLink> unfit;          // and these named: all of them where `links` is empty
};

// The plan for a broadcast over the links `listed` (read when `listRead`).
// For every link (`only` empty): each link that is up, has a carrier and an
// IPv4 address and can broadcast, once by its index (further addresses add
// no link), in the order listed; the links of those kinds that lack only a
// carrier named. Where none can carry it, every link but loopback is named
// and nothing is sent. Where the host has no link but loopback, or the list
// could not be read, one copy goes as the system routes it (the host's own
// listeners hear it). For the links `only` names: each that can carry it,
// loopback included (a request that came over loopback is answered over
// it), the others named; never a routed copy.
BroadcastPlan planBroadcast(const std::vector<plat::NetworkLink>& listed, bool listRead, const LinkIndices& only);

// Says the unfit links of a plan; `noneCarries` when nothing goes out.
using SayUnfitLinks = std::function<void(const std::vector<UnfitLink>& unfit, bool noneCarries)>;

// The tool's way of saying them, on the error stream: where nothing goes
// out, one line naming every link and why; otherwise a line for each.
void sayUnfitLinks(const std::vector<UnfitLink>& unfit, bool noneCarries);

// A link's name for people: the system's made safe for the terminal (an
// administrator may choose any bytes), or "#" and its index where it has
// none.
std::string linkName(const plat::NetworkLink& link);

// Why a link cannot carry a copy, in words, with no line end.
const char* unfitText(Unfit why);

// Sends `message` from `s` (broadcast option on) to `destination` as
// planBroadcast plans it for the host's links, read now (an unreadable
// list named first), and hands the unfit links to `say`. Returns the count
// sent when at least one copy went out, after one line on the error stream
// for each link whose copy failed; 0 when no link could carry it and
// nothing was sent (no failure: nothing was tried); else kSocketError,
// with the last failure's code pending and nothing printed for the copies.
int broadcastOnEveryLink(plat::Socket s, const std::string& message, const plat::SockAddrIn& destination,
                         const LinkIndices& only = {}, const SayUnfitLinks& say = sayUnfitLinks);

}  // namespace findwerk
