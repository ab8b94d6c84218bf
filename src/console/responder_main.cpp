// findwerk-responder: makes this host answer discovery requests the way a
// device does, until it cannot listen any more (exit status 1). Ctrl+C ends
// it; as the Windows service findwerk-responder, the Service Control
// Manager stops it.
#include <cstdio>

#include "failure_window.h"
#include "platform.h"
#include "responder.h"
#include "socket_errors.h"

namespace {

// The responder's whole work: it returns only after a failure, reported,
// with the socket error code that ended it (0 where none is known), which
// a service manager is told as the reason.
int answerUntilFailure() {
    if (plat::WSAStartup(plat::kWinsockVersion22) != 0) {
        const int code = plat::WSAGetLastError();
        std::fprintf(stderr, "Error at socket()!\n");
        findwerk::printSocketError();
        return code;
    }
    findwerk::listenForPackets(nullptr);
    const int code = plat::WSAGetLastError();
    plat::WSACleanup();
    return code;
}

}  // namespace

int main() {
    // Before anything opens a descriptor: no socket may become a standard stream.
    plat::sanitiseStandardStreams();
    // Everything shows at once, whatever the error stream is: some runtimes
    // buffer it when it is a pipe.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (plat::runAsService("findwerk-responder", answerUntilFailure)) return 1;
    answerUntilFailure();
    findwerk::holdWindowAfterFailure();
    return 1;
}
