// findwerk: lists the devices on the local network that answer a discovery
// request. Exit status 0 when the user quits, 1 when a failure ends it.
#include <cstdio>

#include "discover.h"
#include "failure_window.h"
#include "platform.h"

namespace {

// Runs the discovery loop; true when the user ended it. Nothing reaches
// these handlers today: the loop catches whatever it raises. They stay so
// that an exception that ever escapes the loop is still reported in the
// loop's own words and ends the tool as a failure rather than aborting it.
bool runDiscovery() {
    try {
        return findwerk::discoverUdp();
    } catch (int code) {
        std::fprintf(stderr, "\nEXCEPTION: Discover UDP  ERROR: %d \n", code);
    } catch (...) {
        std::fprintf(stderr, "\nEXCEPTION: Discover UDP  wait end ...");
    }
    return false;
}

}  // namespace

int main() {
    // Before anything opens a descriptor: no socket may become a standard stream.
    plat::sanitiseStandardStreams();
    // Everything shows at once, whatever the error stream is: some runtimes
    // buffer it when it is a pipe.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    // Keys pressed while the port is being set up are kept, unechoed.
    plat::prepareKeyboard();
    if (runDiscovery()) return 0;
    findwerk::holdWindowAfterFailure();
    return 1;
}
