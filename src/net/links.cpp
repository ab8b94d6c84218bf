/*
 * Reads the host's network links, plans which of them a broadcast copy goes out of, sends one copy
 * out of each planned link, and reports on the error stream the links that cannot carry a copy or
 * whose send failed. planBroadcast chooses between planForLinksAsked and planForEveryLink. Both
 * first cut the list down to one entry per link index with oncePerLink, then judge each link with
 * fit. broadcastOnEveryLink reads the links, builds the plan, and hands the unfit links to the
 * caller's say callback before it sends anything. Failed copies are reported only after every link
 * has been tried, and only when at least one copy went out.
 */
#include "links.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "socket_errors.h"
#include "terminal_safe.h"

namespace findwerk {
namespace {

// A copy that failed, with the socket error code its send left, kept so that it can be reported
// after every link has been tried.
struct MissedLink {
    plat::NetworkLink link;
    int code;
};

// Whether `link` can carry a broadcast copy now; why not where it cannot.
bool fit(const plat::NetworkLink& link, Unfit& why) {
    // Down is checked before loopback, so loopback is fit only while it is up, whatever its
    // address or broadcast flag.
    if (!link.up) {
        why = Unfit::Down;
    } else if (link.loopback) {
        return true;
    } else if (link.address == 0) {
        why = Unfit::NoAddress;
    } else if (!link.broadcast) {
        why = Unfit::PointToPoint;
    } else if (!link.carrier) {
        why = Unfit::NoCarrier;
    } else {
        return true;
    }
    return false;
}

// Each link once, by its index, in the order listed: its first entry with
// an address where it has one. Entries are pointed at, not copied, and
// found by sorting, so that hundreds of links cost no more than their
// sort.
std::vector<const plat::NetworkLink*> oncePerLink(const std::vector<plat::NetworkLink>& listed) {
    std::vector<const plat::NetworkLink*> byIndex;
    byIndex.reserve(listed.size());
    for (const plat::NetworkLink& entry : listed) byIndex.push_back(&entry);
    // stable_sort keeps the entries of one index in the order listed, so `first` below is the
    // earliest listed entry for that index.
    std::stable_sort(byIndex.begin(), byIndex.end(),
                     [](const plat::NetworkLink* a, const plat::NetworkLink* b) { return a->index < b->index; });
    // Each link's first entry, which keeps its place, and the entry chosen.
    std::vector<std::pair<const plat::NetworkLink*, const plat::NetworkLink*>> links;
    links.reserve(byIndex.size());
    for (std::size_t next = 0; next < byIndex.size();) {
        const plat::NetworkLink* first = byIndex[next];
        const plat::NetworkLink* chosen = first;
        for (; next < byIndex.size() && byIndex[next]->index == first->index; ++next) {
            // Example: entries for index 3 with addresses 0, A and B choose A; where every address
            // is 0, the first entry stays chosen.
            if (chosen->address == 0 && byIndex[next]->address != 0) chosen = byIndex[next];
        }
        links.emplace_back(first, chosen);
    }
    // Back in the order listed: the first entries point into `listed`.
    std::sort(links.begin(), links.end());
    std::vector<const plat::NetworkLink*> chosen;
    chosen.reserve(links.size());
    for (const auto& link : links) chosen.push_back(link.second);
    return chosen;
}

BroadcastPlan planForEveryLink(const std::vector<plat::NetworkLink>& listed) {
    BroadcastPlan plan;
    const std::vector<const plat::NetworkLink*> links = oncePerLink(listed);
    // all_of is true on an empty list, hence the separate empty check: a host listing no link at
    // all falls through to a plan with no links and no unfit, which sayUnfitLinks reports as
    // having no network link.
    const bool alone = std::all_of(links.begin(), links.end(), [](const plat::NetworkLink* l) { return l->loopback; });
    if (alone && !links.empty()) {
        plan.routed = true;
        return plan;
    }
    plan.links.reserve(links.size());
    std::vector<UnfitLink> unfit;
    for (const plat::NetworkLink* link : links) {
        // Loopback next to other links is passed over, not named: the routed copy is kept for a
        // host whose only link is loopback.
        if (link->loopback) continue;
        Unfit why{};
        if (fit(*link, why)) {
            plan.links.push_back(*link);
        } else {
            unfit.push_back({*link, why});
        }
    }
    // Unfit links are named only when nothing can go out, or when a carrier is all they lack.
    // Example: with eth0 fit and another link down, the down link is not named.
    for (const UnfitLink& each : unfit) {
        if (plan.links.empty() || each.why == Unfit::NoCarrier) plan.unfit.push_back(each);
    }
    return plan;
}

// The links asked for, in the order listed, as a broadcast for every link
// goes; those no longer listed, gone. A look-up per link, however many
// were asked for: a responder asked on a thousand links plans as fast.
BroadcastPlan planForLinksAsked(const std::vector<plat::NetworkLink>& listed, const LinkIndices& only) {
    BroadcastPlan plan;
    const std::unordered_set<unsigned> asked(only.begin(), only.end());
    std::unordered_set<unsigned> found;
    for (const plat::NetworkLink* link : oncePerLink(listed)) {
        if (asked.count(link->index) == 0) continue;
        found.insert(link->index);
        Unfit why{};
        if (fit(*link, why)) {
            plan.links.push_back(*link);
        } else {
            plan.unfit.push_back({*link, why});
        }
    }
    // An asked index that is not listed becomes an entry with only its index set, so linkName
    // shows "#" and the index. An index that appears twice in `only` is named twice.
    for (const unsigned index : only) {
        if (found.count(index) != 0) continue;
        plat::NetworkLink gone{};
        gone.index = index;
        plan.unfit.push_back({gone, Unfit::Gone});
    }
    return plan;
}

void printLinkName(const plat::NetworkLink& link) {
    const std::string name = linkName(link);
    // An address of 0 counts as none, so only the name is printed.
    if (link.address == 0) {
        std::fprintf(stderr, "%s", name.c_str());
    } else {
        std::fprintf(stderr, "%s (%s)", name.c_str(), plat::inet_ntoa(link.address));
    }
}

void reportLinkNotReached(const plat::NetworkLink& link) {
    std::fprintf(stderr, "Error: Could not send via link ");
    printLinkName(link);
    std::fprintf(stderr, ": ");
}

void reportMissedLink(const MissedLink& missed) {
    reportLinkNotReached(missed.link);
    // printSocketError takes no code, so the missed link's stored code is made pending first.
    plat::WSASetLastError(missed.code);
    printSocketError();
    std::fprintf(stderr, "\n");
}

// The host's links, or none after saying why they could not be read.
bool readLinks(std::vector<plat::NetworkLink>& listed) {
    // A non-zero result is a failure, and its code is read as the pending socket error.
    if (plat::networkLinks(listed) == 0) return true;
    std::fprintf(stderr, "Error: Could not read the network links (%d): ", plat::WSAGetLastError());
    printSocketError();
    std::fprintf(stderr, "\n");
    return false;
}

}  // namespace

std::string linkName(const plat::NetworkLink& link) {
    return link.name.empty() ? "#" + std::to_string(link.index) : terminalSafe(link.name);
}

const char* unfitText(Unfit why) {
    switch (why) {
        case Unfit::Down:
            return "the link is down";
        case Unfit::NoCarrier:
            return "the link has no carrier (its cable or its peer is down)";
        case Unfit::NoAddress:
            return "the link has no IPv4 address";
        case Unfit::PointToPoint:
            return "the link cannot broadcast (it is point-to-point)";
        case Unfit::Gone:
            return "the link is gone";
    }
    // Reached only for a value that matches no enumerator, since the switch has no default.
    return "the link cannot be used";
}

BroadcastPlan planBroadcast(const std::vector<plat::NetworkLink>& listed, bool listRead, const LinkIndices& only) {
    // Asked links come first even when the list could not be read: with nothing listed, every
    // asked index is named gone and nothing is sent.
    if (!only.empty()) return planForLinksAsked(listed, only);
    if (!listRead) {
        BroadcastPlan plan;
        plan.routed = true;
        return plan;
    }
    return planForEveryLink(listed);
}

void sayUnfitLinks(const std::vector<UnfitLink>& unfit, bool noneCarries) {
    // Where some copy goes out, each unfit link gets its own line and the sending goes on.
    if (!noneCarries) {
        for (const UnfitLink& each : unfit) {
            reportLinkNotReached(each.link);
            std::fprintf(stderr, "%s.\n", unfitText(each.why));
        }
        return;
    }
    std::fprintf(stderr, "Error: Nothing sent, no link can carry it: ");
    if (unfit.empty()) std::fprintf(stderr, "this host has no network link");
    for (std::size_t i = 0; i < unfit.size(); ++i) {
        if (i > 0) std::fprintf(stderr, "; ");
        printLinkName(unfit[i].link);
        std::fprintf(stderr, ": %s", unfitText(unfit[i].why));
    }
    std::fprintf(stderr, ".\n");
}

int broadcastOnEveryLink(plat::Socket s, const std::string& message, const plat::SockAddrIn& destination,
                         const LinkIndices& only, const SayUnfitLinks& say) {
    const int length = static_cast<int>(message.size());
    std::vector<plat::NetworkLink> listed;
    const bool listRead = readLinks(listed);
    const BroadcastPlan plan = planBroadcast(listed, listRead, only);
    // A routed plan sends one plain copy and returns its result directly, without calling `say`.
    if (plan.routed) return plat::sendto(s, message.data(), length, 0, destination, sizeof destination);
    if (plan.links.empty()) {
        say(plan.unfit, true);
        // 0 differs from kSocketError: no send was tried, so the caller sees no failure.
        return 0;
    }
    if (!plan.unfit.empty()) say(plan.unfit, false);

    // Starts as a failure and becomes the byte count of the last copy that went out. Example:
    // three links sending 40 bytes, the middle one failing, return 40 and report one missed link.
    int sent = plat::kSocketError;
    std::vector<MissedLink> missed;
    for (const plat::NetworkLink& link : plan.links) {
        const int result = plat::sendtoLink(s, link, message.data(), length, destination);
        if (result >= 0) {
            sent = result;
        } else {
            missed.push_back({link, plat::WSAGetLastError()});
        }
    }
    if (sent < 0) {
        // Every copy failed, so `missed` holds one entry per link, and the last one's code is left
        // pending.
        plat::WSASetLastError(missed.back().code);
        return plat::kSocketError;
    }
    // Missed links are printed only here, once at least one copy has gone out.
    for (const MissedLink& each : missed) reportMissedLink(each);
    return sent;
}

}  // namespace findwerk
