/*
 * Keeps a window that belongs to this program alone open after a failure until a key is pressed.
 */
#include "failure_window.h"

#include <cstdio>

#include "platform.h"

namespace findwerk {

void holdWindowAfterFailure() {
    if (!plat::ownsConsoleAlone()) return;
    std::fprintf(stderr, "\nBeenden mit beliebiger Taste ...\n");
    plat::_getch();
}

}  // namespace findwerk
