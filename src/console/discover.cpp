#include "discover.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "listing_line.h"
#include "platform.h"
#include "protocol.h"
#include "sender.h"
#include "socket_errors.h"
#include "version.h"

namespace findwerk {
namespace {

constexpr const char* kVersionText = FINDWERK_VERSION_TEXT;

// Once piped keys have ended, the tool stays this long after the last
// search began, so that the replies to it (a device answers after a
// second) are listed before it quits.
constexpr std::chrono::seconds kRepliesAfterEndOfInput{2};

// Requests go on the wire at most this often, whatever the keys: a plant's
// devices must never see a broadcast storm, not even from piped keys. A
// run's first request waits as long after it took the port: only one run
// holds the port at a time, so a loop of runs is paced however each ends,
// by a signal that nothing can catch too.
constexpr std::chrono::milliseconds kLeastTimeBetweenRequests{100};

// The longest wait for a datagram or a key. A key ends the wait at once;
// this bounds how long the loop sleeps when nothing comes, so that the
// terminal's place in the foreground is looked at now and then.
constexpr std::chrono::milliseconds kLongestWait{1000};

using Clock = std::chrono::steady_clock;

// Datagrams taken off the socket by one call while many are queued.
constexpr int kBatch = 64;

// While full batches keep coming, the next batch is taken without a wait
// first; the keyboard is still looked at (by a wait that finds the queue
// ready) at least this often, so that a key acts at once in a flood too.
constexpr std::chrono::milliseconds kLongestWithoutLook{5};

// The system's count of datagrams dropped for a full receive buffer is read
// where the queue has been emptied, at most this often, and only once
// datagrams were taken since: the system drops one only while the queue is
// full, and what is queued is taken. A read that is not due yet shortens
// the wait, so that a loss is said without anything else happening.
constexpr std::chrono::milliseconds kLeastTimeBetweenLossChecks{100};

// The drops the system has counted, as last said.
struct LossWatch {
    bool counted = true;         // false once the system said it does not count them
    unsigned long saidUpTo = 0;  // the count already said (or there at the start)
    Clock::time_point lastCheck{};
    bool takenSinceCheck = false;
};

// What the loop keeps between passes.
struct Session {
    Clock::time_point portTaken{};
    int replyCounter = 0;
    std::optional<Clock::time_point> lastSearch;   // none before the first search
    std::optional<Clock::time_point> lastRequest;  // none before the first request
    bool requestDue = false;  // a search whose request waits for its turn
    bool inputEnded = false;
    // Datagrams taken off the socket in one go, listed one a pass, and the
    // listing lines not yet written: written together, before any wait and
    // before anything else is printed.
    std::vector<plat::ReceivedDatagram> received = std::vector<plat::ReceivedDatagram>(kBatch);
    int receivedCount = 0;
    int nextReceived = 0;
    std::string listing;
    Clock::time_point lastLook{};  // the last wait, which looks at the keyboard
    ReceiveFailures receiveFailures{"ReceivingSocket"};
    // A receive that keeps failing is not tried again before this; keys are
    // still waited for meanwhile.
    Clock::time_point socketLeftAloneUntil{};
    LossWatch losses;
};

// Ended: a signal asked the program to end.
enum class PassOutcome { Continue, Quit, Failed, Ended };

void printBanner() {
    std::fprintf(stderr,
                 "----------------------------\n"
                 "   Findwerk [%s]- QEL Morv Geraete\n"
                 "\n"
                 " - Beenden mit [x] oder [strg]+[c]    \n"
                 " - Suche starten mit [s]\n"
                 "----------------------------\n",
                 kVersionText);
}

// Opening the socket that hears replies, bound to the discovery port. (Its
// receive time-out is never waited out: the loop waits in waitForInput and
// receives only what is queued.) Its failed socket step has no message of
// its own.
constexpr ListenerReports kReceivingSocketReports = {
    {"", true},
    {"Error: ReceivingSocket - setsockopt failed", false},
    {"bind() failed! Error: ", true},
};

// Writes the listing lines gathered so far.
void flushListing(Session& session) {
    if (session.listing.empty()) return;
    std::fwrite(session.listing.data(), 1, session.listing.size(), stderr);
    session.listing.clear();
}

// Takes the datagrams queued on the socket, as many as a batch holds: how
// many, or a negative number where the receive failed. A receive failure
// that repeats leaves the socket alone for a while, so that an error that
// does not clear cannot wake the loop again and again.
int receiveBatch(plat::Socket ReceivingSocket, Session& session) {
    const int taken = plat::recvfromBatch(ReceivingSocket, session.received.data(), kBatch);
    if (taken < 0) {
        session.socketLeftAloneUntil = plat::steadyNow() + session.receiveFailures.failed(plat::WSAGetLastError());
    } else {
        session.receiveFailures.cleared();
    }
    session.receivedCount = std::max(taken, 0);
    session.nextReceived = 0;
    if (taken > 0) session.losses.takenSinceCheck = true;
    return taken;
}

// True while a receive that keeps failing is backed off from.
bool socketLeftAlone(const Session& session) {
    return plat::steadyNow() < session.socketLeftAloneUntil;
}

// Raising the setting helps only where it held the buffer to its cap: a
// buffer forced past the cap, or granted in full below it, was outrun.
bool heldBySetting(const plat::ReceiveLosses& losses) {
    return losses.settingCapBytes == 0 || losses.bufferBytes == losses.settingCapBytes;
}

// When the drop count is next to be read: never while nothing was taken
// since it was last read.
std::optional<Clock::time_point> lossCheckDue(const LossWatch& watch) {
    if (!watch.counted || !watch.takenSinceCheck) return std::nullopt;
    return watch.lastCheck + kLeastTimeBetweenLossChecks;
}

// Says how many datagrams the system dropped for a full receive buffer
// since it was last said: one line once the queue has been emptied, and
// nothing at all while none were lost. The line follows every reply that
// was queued ahead of the loss: it is said only where a receive made after
// the count was read finds nothing. Until then (the program may have been
// stopped with the queue full, and a wait that a signal cut short says
// nothing of the queue) what that receive took is listed first, and the
// count read again once the queue is found empty.
void sayLostReplies(plat::Socket ReceivingSocket, Session& session) {
    LossWatch& watch = session.losses;
    const std::optional<Clock::time_point> due = lossCheckDue(watch);
    if (!due || plat::steadyNow() < *due || socketLeftAlone(session)) return;
    watch.lastCheck = plat::steadyNow();
    watch.takenSinceCheck = false;
    plat::ReceiveLosses losses{};
    if (plat::receiveLosses(ReceivingSocket, losses) != 0) {
        watch.counted = false;
        return;
    }
    if (losses.dropped <= watch.saidUpTo) return;
    if (receiveBatch(ReceivingSocket, session) != 0) {
        watch.takenSinceCheck = true;  // read again once these are listed, or the receive works
        return;
    }
    flushListing(session);
    std::fprintf(stderr, "Error: %lu replies lost: the receive buffer (%d bytes) was full",
                 losses.dropped - watch.saidUpTo, losses.bufferBytes);
    if (heldBySetting(losses)) {
        std::fprintf(stderr, ". Raise %s.\n", losses.setting);
    } else {
        std::fprintf(stderr, ": the replies came faster than this tool could read them.\n");
    }
    watch.saidUpTo = losses.dropped;
}

// Lists the next received datagram when it is a reply. Anything else, a
// datagram too long for the receive buffer included, is passed over in
// silence.
void listNextReply(Session& session) {
    const plat::ReceivedDatagram& datagram = session.received[static_cast<std::size_t>(session.nextReceived++)];
    appendListingLine(session.listing, session.replyCounter, receivedView(datagram.bytes, datagram.length),
                      datagram.from.sin_addr);
}

// When the time between requests has passed since the last one, or since
// the port was taken.
Clock::time_point nextRequestAllowed(const Session& session) {
    return session.lastRequest.value_or(session.portTaken) + kLeastTimeBetweenRequests;
}

// Sends the request a search asked for, once its turn has come; every
// search in between shares it.
void sendRequestWhenDue(Session& session) {
    if (!session.requestDue || plat::steadyNow() < nextRequestAllowed(session)) return;
    session.requestDue = false;
    flushListing(session);  // before any report of a failed send
    // Counted from when the send returned, however late: the gap on the
    // wire is what must not be shorter. A signal that ends the tool waits
    // for it too.
    const bool sent = SendMessage(std::string(kRequestMarker), 1, nullptr);
    session.lastRequest = plat::steadyNow();
    plat::holdEndUntil(nextRequestAllowed(session));
    if (!sent) throw "1";
}

// A search starts at once: its notice, the count from 1. Its request goes
// out now, or when the time between requests has passed.
void search(Session& session) {
    std::fputs("\nStarte Suche ... \n", stderr);
    session.replyCounter = 0;
    session.lastSearch = plat::steadyNow();
    session.requestDue = true;
    sendRequestWhenDue(session);
}

// After the end of piped keys: true once the last search has had its time
// for replies (at once when there was none).
bool repliesAwaited(const Session& session) {
    return !session.lastSearch || plat::steadyNow() - *session.lastSearch >= kRepliesAfterEndOfInput;
}

// How long a pass may wait for a datagram or a key: the longest wait, or
// less where a request is due or the end of input is to end the loop.
int waitMilliseconds(const Session& session) {
    Clock::time_point until = plat::steadyNow() + kLongestWait;
    if (socketLeftAlone(session)) until = std::min(until, session.socketLeftAloneUntil);
    if (session.requestDue) until = std::min(until, nextRequestAllowed(session));
    if (session.inputEnded && session.lastSearch) until = std::min(until, *session.lastSearch + kRepliesAfterEndOfInput);
    // A socket left alone is not looked at for the count either.
    const std::optional<Clock::time_point> lossCheck = lossCheckDue(session.losses);
    if (lossCheck && !socketLeftAlone(session)) until = std::min(until, *lossCheck);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - plat::steadyNow()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// Keeps the runtime's error number for the report: nothing may run between
// the failed read and this.
void reportKeyboardFailure() {
    const int errnum = plat::errnoValue();
    std::fprintf(stderr, "Error: cannot read the keyboard: %s\n", plat::strerror(errnum));
}

// A wait that cannot be made would otherwise make the loop spin.
void reportWaitFailure() {
    std::fprintf(stderr, "Error: cannot wait for replies and keys: ");
    printSocketError();
    std::fprintf(stderr, "\n");
}

// Acts on one key code. Dispatch is by code alone, so a key that delivers
// several codes acts once per code.
PassOutcome actOnKey(int key, Session& session) {
    switch (key) {
        case 'x':
        case 'X':
            return PassOutcome::Quit;
        case plat::kEndOfInput:
            session.inputEnded = true;
            return PassOutcome::Continue;
        case plat::kKeyboardFailed:
            reportKeyboardFailure();
            return PassOutcome::Failed;
        case 's':
        case 'S':
            search(session);
            return PassOutcome::Continue;
        default:
            printBanner();
            return PassOutcome::Continue;
    }
}

// One pass of the loop: one datagram listed, if it is a reply, and one key
// acted on. While datagrams taken in one go remain, a pass lists the next
// without a system call; once they are listed it takes the next batch
// where the last one was full, and waits for a datagram or a key (the
// key check) where that found none or the keyboard is due a look, and
// takes what is queued. Then a paced request is
// sent when its turn has come, and after the end of piped keys the loop
// quits once the last search has had its replies.
PassOutcome pass(plat::Socket ReceivingSocket, Session& session) {
    if (plat::endingSignal() != 0) return PassOutcome::Ended;
    unsigned waiting = plat::kNothingWaiting;
    if (session.nextReceived == session.receivedCount) {
        flushListing(session);
        // A full batch leaves more queued, most likely: take it before waiting.
        const bool takeFirst = session.receivedCount == kBatch && plat::steadyNow() - session.lastLook < kLongestWithoutLook;
        if (takeFirst) receiveBatch(ReceivingSocket, session);
        if (session.nextReceived == session.receivedCount && session.receivedCount < kBatch) {
            sayLostReplies(ReceivingSocket, session);
        }
        if (session.nextReceived == session.receivedCount && (!takeFirst || session.receivedCount == 0)) {
            // While a failing receive is backed off from, keys alone are waited for.
            const plat::Socket watched = socketLeftAlone(session) ? plat::kInvalidSocket : ReceivingSocket;
            waiting = plat::waitForInput(watched, waitMilliseconds(session));
            session.lastLook = plat::steadyNow();
            if (plat::endingSignal() != 0) return PassOutcome::Ended;
            if (waiting & plat::kWaitFailed) {
                reportWaitFailure();
                return PassOutcome::Failed;
            }
            if (waiting & plat::kDatagramWaiting) receiveBatch(ReceivingSocket, session);
        }
    }
    if (session.nextReceived < session.receivedCount) listNextReply(session);
    if (waiting & plat::kKeyWaiting) {
        flushListing(session);  // before what the key prints
        const PassOutcome outcome = actOnKey(plat::_getch(), session);
        if (outcome != PassOutcome::Continue) return outcome;
    }
    sendRequestWhenDue(session);
    if (session.inputEnded && repliesAwaited(session)) return PassOutcome::Quit;
    return PassOutcome::Continue;
}

// Sleeps until `until`, which may have passed.
void sleepUntil(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(until - plat::steadyNow());
    if (left.count() > 0) plat::usleep(static_cast<unsigned>(left.count()));
}

// x after s quits once the search's request is on the wire: the request
// keeps its turn and is not dropped.
void sendDueRequest(Session& session) {
    if (!session.requestDue) return;
    sleepUntil(nextRequestAllowed(session));
    sendRequestWhenDue(session);
}

// The tool keeps the port until the time between requests has passed since
// its last one, as within a run.
void holdPortUntilPaced(const Session& session) {
    if (session.lastRequest) sleepUntil(nextRequestAllowed(session));
}

void shutDown(plat::Socket ReceivingSocket) {
    if (plat::socketOpened(ReceivingSocket)) closeSocketKeepingError(ReceivingSocket);
    plat::WSACleanup();
}

}  // namespace

bool discoverUdp() {
    plat::Socket ReceivingSocket = plat::kInvalidSocket;
    try {
        if (plat::WSAStartup(plat::kWinsockVersion22) != 0) {
            std::fprintf(stderr, "Error at socket()!\n");
            printSocketError();
            plat::WSACleanup();
            return false;
        }
        ReceivingSocket = openDiscoveryListener(kReceivingSocketReports);
        if (!plat::socketOpened(ReceivingSocket)) {
            plat::WSACleanup();
            return false;
        }
        Session session;
        session.portTaken = plat::steadyNow();
        // The one wait is in the loop; a receive only takes what is there
        // (and a socket left blocking still receives only what was found).
        unsigned long nonBlocking = 1;
        plat::ioctlsocket(ReceivingSocket, plat::SocketControl::NonBlocking, &nonBlocking);
        printBanner();

        plat::ReceiveLosses atStart{};
        session.losses.counted = plat::receiveLosses(ReceivingSocket, atStart) == 0;
        session.losses.saidUpTo = atStart.dropped;
        PassOutcome outcome = PassOutcome::Continue;
        while (outcome == PassOutcome::Continue) outcome = pass(ReceivingSocket, session);
        // Nothing more is written then (the reader may have stalled), and
        // the end keeps the hold set after the last request.
        if (outcome == PassOutcome::Ended) plat::endAsSignalled();
        flushListing(session);
        if (outcome == PassOutcome::Quit) sendDueRequest(session);
        holdPortUntilPaced(session);
        shutDown(ReceivingSocket);
        return outcome == PassOutcome::Quit;
    } catch (int code) {
        // Nothing in the loop raises an integer today (SendMessage reports
        // and returns). The handler stays so that the loop's report for an
        // integer status is in place wherever one is raised later.
        std::fprintf(stderr, "\nEXCEPTION: Discover UDP  ERROR: %d \n", code);
    } catch (...) {
        // A failed search's "1"; and, untested, exhausted memory.
        std::fprintf(stderr, "\nEXCEPTION: Discover UDP  wait end ...");
    }
    shutDown(ReceivingSocket);
    return false;
}

}  // namespace findwerk
