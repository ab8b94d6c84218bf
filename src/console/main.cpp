// findwerk: lists the devices on the local network that answer a discovery
// request. Exit status 0 when the user quits, 1 when a failure ends it.
#include <cstdio>

#include "discover.h"
#include "platform.h"

int main() {
    // Keys pressed while the port is being set up are kept, unechoed.
    plat::prepareKeyboard();
    try {
        return findwerk::discoverUdp() ? 0 : 1;
    } catch (int code) {
        std::fprintf(stderr, "\nEXCEPTION: Discover UDP  ERROR: %d \n", code);
    } catch (...) {
        std::fprintf(stderr, "\nEXCEPTION: Discover UDP  wait end ...");
    }
    return 1;
}
