// findwerk-responder: makes this host answer discovery requests the way a
// device does, until it cannot listen any more (exit status 1). Ctrl+C ends it.
#include <cstdio>

#include "failure_window.h"
#include "platform.h"
#include "responder.h"
#include "socket_errors.h"

int main() {
    // Before anything opens a descriptor: no socket may become a standard stream.
    plat::sanitiseStandardStreams();
    // Everything shows at once, whatever the error stream is: some runtimes
    // buffer it when it is a pipe.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (plat::WSAStartup(plat::kWinsockVersion22) != 0) {
        std::fprintf(stderr, "Error at socket()!\n");
        findwerk::printSocketError();
    } else {
        findwerk::listenForPackets(nullptr);
        plat::WSACleanup();
    }
    findwerk::holdWindowAfterFailure();
    return 1;
}
