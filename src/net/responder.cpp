#include "responder.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "links.h"
#include "platform.h"
#include "protocol.h"
#include "sender.h"
#include "socket_errors.h"

namespace findwerk {
namespace {

constexpr int kHostNameSize = 1024;
// At most this many queued datagrams are dropped before a reply, so that a
// flood that never pauses still gets its reply about once a second.
constexpr int kMostDroppedBeforeReply = 100000;
// Datagrams taken off the socket by one call: a flood is drained in few.
constexpr int kBatch = 64;

// The links the requests of one reply period came in on, in the order they
// first asked: the reply goes out of those alone. A request whose link the
// system does not tell asks for a reply on every link. The first asker
// only names a failed send. A request costs one look-up, however many
// links asked: a flood over many links must not cost more per request.
struct AskingLinks {
    bool asked = false;
    std::uint32_t firstAsker = 0;
    bool every = false;
    LinkIndices indices;
    std::unordered_set<unsigned> known;
};

void addAskingLink(AskingLinks& asking, unsigned link) {
    if (link == 0) {
        asking.every = true;
    } else if (asking.known.insert(link).second) {
        asking.indices.push_back(link);
    }
}

// A new reply period; the set keeps its buckets, so that a flood costs no
// allocation per batch.
void startReplyPeriod(AskingLinks& asking) {
    asking.asked = false;
    asking.every = false;
    asking.indices.clear();
    asking.known.clear();
}

LinkIndices linksToReplyOn(const AskingLinks& asking) { return asking.every ? LinkIndices{} : asking.indices; }

// Notes the requests among the first `count` datagrams of `batch`; the
// rest (replies, too long, empty, anything else) are passed over.
void noteRequests(const plat::ReceivedDatagram* batch, int count, AskingLinks& asking) {
    for (int i = 0; i < count; ++i) {
        const plat::ReceivedDatagram& datagram = batch[i];
        if (!isRequest(receivedView(datagram.bytes, datagram.length))) continue;
        if (!asking.asked) asking.firstAsker = datagram.from.sin_addr;
        asking.asked = true;
        addAskingLink(asking, datagram.link);
    }
}

// A receive failure that repeats is waited out, so that a broken socket
// cannot spin the responder. The time-out says nothing about the socket:
// it ends a row of failures.
void noteReceiveResult(int received, ReceiveFailures& failures) {
    const int code = received < 0 ? plat::WSAGetLastError() : 0;
    if (received >= 0 || code == plat::kWSAETIMEDOUT) {
        failures.cleared();
        return;
    }
    const std::chrono::microseconds backOff = failures.failed(code);
    if (backOff.count() > 0) plat::usleep(static_cast<unsigned>(backOff.count()));
}

// Says why the host name could not be had, by the code the system left:
// the runtime's error number, or on Windows the socket error code (errno
// there holds whatever an earlier call left).
void reportHostNameFailure() {
    if (plat::hostNameFailureCause() == plat::FailureCause::RuntimeErrorNumber) {
        const int errnum = plat::errnoValue();
        std::fprintf(stderr, "ERROR: %d, %s", errnum, plat::strerror(errnum));
        return;
    }
    const int code = plat::WSAGetLastError();
    const char* text = socketErrorText(code);
    std::fprintf(stderr, "ERROR: %d, %s", code, text ? text : "unknown error.");
}

// The host's name; empty, after reporting why, when it cannot be had.
std::string queryHostName() {
    char hostName[kHostNameSize] = {};
    if (plat::gethostname(hostName, kHostNameSize) != 0) {
        reportHostNameFailure();
        return {};
    }
    return hostName;
}

// The responder adds no socket error text to its own reports.
constexpr ListenerReports kListenSocketReports = {
    {"Error: listenForPackets - socket() failed.", false},
    {"Error: ListenSocket - setsockopt failed", false},
    {"bind() failed! Error: ", false},
};

// Takes the datagrams already queued on ListenSocket off without answering
// them, a batch at a time and never waiting, noting the links the requests
// among them came in on: the reply about to go out answers them all.
void takeQueuedRequests(plat::Socket ListenSocket, plat::ReceivedDatagram* batch, AskingLinks& asking) {
    const int pending = plat::WSAGetLastError();
    for (int taken = 0; taken < kMostDroppedBeforeReply;) {
        const int count = plat::recvfromBatch(ListenSocket, batch, kBatch, plat::BatchWait::Never);
        if (count <= 0) break;
        noteRequests(batch, count, asking);
        taken += count;
    }
    plat::WSASetLastError(pending);
}

// An asking link that cannot carry the reply is said at most this often.
constexpr std::chrono::seconds kLeastTimeBetweenLinkReports{60};

// When each asking link that could not carry a reply was last said, by
// link index: a request that keeps coming over such a link (a tunnel, a
// link without an address) must not fill the log.
struct UnfitReports {
    std::map<unsigned, std::chrono::steady_clock::time_point> lastSaid;
};

// No reply goes out of another link in place of one that cannot carry it:
// it is said, once a minute at most for each link.
void sayNoReplyVia(const std::vector<UnfitLink>& unfit, UnfitReports& reports) {
    const auto now = plat::steadyNow();
    for (const UnfitLink& each : unfit) {
        const auto last = reports.lastSaid.find(each.link.index);
        if (last != reports.lastSaid.end() && now - last->second < kLeastTimeBetweenLinkReports) continue;
        reports.lastSaid[each.link.index] = now;
        std::fprintf(stderr, "Error: No reply via link %s: %s.\n", linkName(each.link).c_str(), unfitText(each.why));
    }
}

// Answers the requests that reach ListenSocket until a reply cannot be
// sent. A reply is a broadcast out of the links requests came in on, so
// one reply answers every request that arrived on them before it. The
// datagrams are received into one batch for the listener's life: a flood
// costs a system call per batch and nothing per request but a look at it.
void answerRequests(plat::Socket ListenSocket, const std::string& hostName) {
    const std::string reply = replyText(hostName);
    ReceiveFailures failures{"ListenSocket"};
    UnfitReports unfitReports;
    const SayUnfitLinks sayUnfit = [&](const std::vector<UnfitLink>& unfit, bool) { sayNoReplyVia(unfit, unfitReports); };
    const std::unique_ptr<plat::ReceivedDatagram[]> batch(new plat::ReceivedDatagram[kBatch]);
    AskingLinks asking;
    for (;;) {
        const int received = plat::recvfromBatch(ListenSocket, batch.get(), kBatch, plat::BatchWait::ForFirst);
        // Where the ending signals are handled, the receive they interrupt
        // ends the responder here.
        if (plat::endingSignal() != 0) plat::endAsSignalled();
        noteReceiveResult(received, failures);
        startReplyPeriod(asking);
        noteRequests(batch.get(), received, asking);
        if (!asking.asked) continue;
        plat::usleep(kReplyDelayMicroseconds);
        takeQueuedRequests(ListenSocket, batch.get(), asking);
        const std::string asker = plat::inet_ntoa(asking.firstAsker);
        if (!SendMessage(reply, 1, asker.c_str(), linksToReplyOn(asking), sayUnfit)) return;
    }
}

// Where the system cannot tell a datagram's link, every request is taken
// as coming from every link, as a reply once went.
void askForArrivalLinks(plat::Socket ListenSocket) {
    const int pending = plat::WSAGetLastError();
    const std::uint32_t on = 1;
    plat::setsockopt(ListenSocket, plat::SocketOption::ArrivalLink, &on, sizeof on);
    plat::WSASetLastError(pending);
}

}  // namespace

bool isRequest(std::string_view text) {
    return holdsMarker(text, kRequestMarker) && text.compare(0, kReplyMarker.size(), kReplyMarker) != 0;
}

std::string getIpList() { return "  IP List: "; }

std::string replyText(const std::string& hostName) {
    return std::string(kReplyMarker) + hostName + getIpList();
}

void* listenForPackets(void* /*parameter*/) {
    plat::Socket ListenSocket = plat::kInvalidSocket;
    try {
        for (;;) {
            const std::string hostName = queryHostName();
            ListenSocket = openDiscoveryListener(kListenSocketReports);
            if (!plat::socketOpened(ListenSocket)) return nullptr;
            askForArrivalLinks(ListenSocket);
            std::fprintf(plat::informationStream(), "--- Starte discover Thread ---\n");
            answerRequests(ListenSocket, hostName);
            std::fprintf(stderr, "Error: Could send via socket (%d). (Thread)", static_cast<int>(ListenSocket));
            plat::closesocket(ListenSocket);
            ListenSocket = plat::kInvalidSocket;
        }
    } catch (...) {
        // Nothing raises here today but exhausted memory (SendMessage reports
        // and returns). The handler stays so that a thread running this never
        // ends its process by an exception that escapes it.
        std::fprintf(stderr, "EXCEPTION: ThreadFkt Discover UDP  crashed ...");
        if (plat::socketOpened(ListenSocket)) plat::closesocket(ListenSocket);
        return nullptr;
    }
}

}  // namespace findwerk
