// The end of the program on Windows: Ctrl+C, Ctrl+Break and the window's
// closing end the process by the console's default handling, which the
// program leaves in place; it only holds that end back until the time
// between requests has passed after the last one (holdEndUntil).
#include <windows.h>

#include <atomic>
#include <chrono>

#include "../system.h"

namespace plat::sys {

namespace {

// The steady clock's time, in nanoseconds, before which a console event
// may not end the process; 0 for none.
std::atomic<long long> endAllowedAt{0};

// Runs on a thread of its own when Ctrl+C, Ctrl+Break or the window's
// closing would end the process: it waits out the hold, then lets the
// default handling end it.
BOOL WINAPI holdTheEnd(DWORD /*event*/) {
    const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(endAllowedAt.load())};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() > 0) Sleep(static_cast<DWORD>(left.count()));
    return FALSE;
}

}  // namespace

int endingSignal() { return 0; }

// Never called: endingSignal() is always 0 here.
void endAsSignalled() { ExitProcess(STATUS_CONTROL_C_EXIT); }

void holdEndUntil(std::chrono::steady_clock::time_point until) {
    static const bool handled = SetConsoleCtrlHandler(holdTheEnd, TRUE) != 0;
    (void)handled;
    endAllowedAt.store(std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
}

}  // namespace plat::sys
