#include "discover.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "device_text.h"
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

using Clock = std::chrono::steady_clock;

// What the loop keeps between passes.
struct Session {
    int replyCounter = 0;
    std::optional<Clock::time_point> lastSearch;  // none before the first search
    bool inputEnded = false;
};

enum class PassOutcome { Continue, Quit, KeyboardFailed };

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

// Opens the socket that hears replies: bound to the discovery port, with a
// receive time-out so that the keyboard is looked at at least once a
// second. On failure reports it and returns kInvalidSocket.
plat::Socket openReceivingSocket() {
    ListenerStep failed;
    const plat::Socket ReceivingSocket = openDiscoveryListener(failed);
    switch (failed) {
        case ListenerStep::None:
            break;
        case ListenerStep::Socket:
            printSocketError();
            break;
        case ListenerStep::ReceiveTimeout:
            std::fprintf(stderr, "Error: ReceivingSocket - setsockopt failed");
            break;
        case ListenerStep::Bind:
            std::fprintf(stderr, "bind() failed! Error: ");
            printSocketError();
            break;
    }
    return ReceivingSocket;
}

// Waits up to the receive time-out, or until a key is waiting, for one
// datagram and lists it when it is a reply. Anything else, time-outs and
// failed receives included, is passed over in silence.
void listReply(plat::Socket ReceivingSocket, int& replyCounter) {
    std::string text;
    plat::SockAddrIn sender{};
    if (receiveDatagram(ReceivingSocket, text, sender) <= 0) return;
    std::string deviceText;
    if (!takeDeviceText(text, deviceText)) return;
    ++replyCounter;
    std::fprintf(stderr, "#%d   %s   %s\n", replyCounter, terminalSafe(deviceText).c_str(),
                 plat::inet_ntoa(sender.sin_addr));
}

void search(Session& session) {
    std::fprintf(stderr, "\nStarte Suche ... \n");
    session.replyCounter = 0;
    session.lastSearch = Clock::now();
    if (!SendMessage(std::string(kRequestMarker), 1, nullptr)) throw "1";
}

// After the end of piped keys: true once the last search has had its time
// for replies (at once when there was none).
bool repliesAwaited(const Session& session) {
    return !session.lastSearch || Clock::now() - *session.lastSearch >= kRepliesAfterEndOfInput;
}

// Keeps the runtime's error number for the report: nothing may run between
// the failed read and this.
void reportKeyboardFailure() {
    const int errnum = plat::errnoValue();
    std::fprintf(stderr, "Error: cannot read the keyboard: %s\n", plat::strerror(errnum));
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
            return PassOutcome::KeyboardFailed;
        case 's':
        case 'S':
            search(session);
            return PassOutcome::Continue;
        default:
            printBanner();
            return PassOutcome::Continue;
    }
}

// One pass of the loop: a reply listed, or a key acted on, or both; after
// the end of piped keys, the quit once the last search has had its replies.
PassOutcome pass(plat::Socket ReceivingSocket, Session& session) {
    listReply(ReceivingSocket, session.replyCounter);
    if (plat::_kbhit()) {
        const PassOutcome outcome = actOnKey(plat::_getch(), session);
        if (outcome != PassOutcome::Continue) return outcome;
    }
    if (session.inputEnded && repliesAwaited(session)) return PassOutcome::Quit;
    return PassOutcome::Continue;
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
        ReceivingSocket = openReceivingSocket();
        if (!plat::socketOpened(ReceivingSocket)) {
            plat::WSACleanup();
            return false;
        }
        plat::wakeOnKey(ReceivingSocket);
        printBanner();

        Session session;
        PassOutcome outcome = PassOutcome::Continue;
        while (outcome == PassOutcome::Continue) outcome = pass(ReceivingSocket, session);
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
