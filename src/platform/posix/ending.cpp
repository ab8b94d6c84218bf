// The end of the program on a POSIX system. The ending signals (interrupt,
// terminate, hang-up, quit, a broken pipe, an alarm) only mark the end and
// wake the wait: the program acts on them (endingSignal, endAsSignalled).
// A program that has not acted in time (blocked writing to a reader that
// stalled) is ended by a last-resort timer, which restores the terminal
// first. Either way the end waits until the time between requests has
// passed after the last one (holdEndUntil), and then comes by the
// signal's own default action, so that a parent sees how it ended.
#include "ending.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "../system.h"
#include "keyboard.h"

namespace plat::sys {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
// How long after an ending signal the last resort ends a program that
// has not acted on it.
constexpr long kLastResortNanoseconds = 50 * 1000 * 1000;

// The ending signal that came first; 0 for none.
volatile sig_atomic_t endingAsked = 0;
// An ending signal writes a byte here, which wakes a wait at once, also
// one that began just after the signal was looked for.
int wakeUp[2] = {-1, -1};
// The last resort's timer, armed by the first ending signal.
timer_t lastResort{};
bool lastResortMade = false;

// The monotonic time, in nanoseconds, before which a signal may not end
// the process (holdEndUntil); 0 for none. Lock-free, so a handler may read it.
std::atomic<long long> endAllowedAt{0};
static_assert(std::atomic<long long>::is_always_lock_free, "read in a signal handler");

// Async-signal-safe: sleeps until endAllowedAt has passed.
void waitUntilEndAllowed() {
    const long long at = endAllowedAt.load();
    if (at <= 0) return;
    timespec until{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

#ifdef FINDWERK_COVERAGE
extern "C" void __gcov_dump(void);
// The coverage build's counts, written before a signal ends the process,
// which skips the writing at exit. Not safe in a signal handler.
void writeCoverage() { __gcov_dump(); }
#else
void writeCoverage() {}
#endif

// Async-signal-safe. Ends the process by `signal`'s default action (each
// ending signal's ends it).
[[noreturn]] void takeDefaultAction(int signal) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, nullptr);
    sigset_t raised;
    sigemptyset(&raised);
    sigaddset(&raised, signal);
    sigprocmask(SIG_UNBLOCK, &raised, nullptr);
    raise(signal);
    _exit(128 + signal);
}

void armLastResort(long nanoseconds) {
    if (!lastResortMade) return;
    itimerspec once{};
    once.it_value.tv_nsec = nanoseconds;
    timer_settime(lastResort, 0, &once, nullptr);
}

// Only marks the ending, and wakes the wait: the program acts on it.
void onEndingSignal(int signal) {
    if (endingAsked != 0) return;
    const int savedErrno = errno;
    endingAsked = signal;
    if (wakeUp[1] >= 0) {
        const ssize_t written = write(wakeUp[1], "e", 1);
        (void)written;  // a full pipe is awake already
    }
    armLastResort(kLastResortNanoseconds);
    errno = savedErrno;
}

void onLastResort(int signal) {
    if (endingAsked == 0) {
        onEndingSignal(signal);
        return;
    }
    restoreTerminalFromHandler();
    waitUntilEndAllowed();
    takeDefaultAction(endingAsked);
}

}  // namespace

// A signal the user or a parent chose to ignore (nohup) stays ignored.
void handle(int signal, void (*handler)(int), int flags) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    if (current.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// Also where a parent ignores alarms: the last resort is the program's own.
void handleEndingSignals() {
    for (int signal : kEndingSignals) handle(signal, onEndingSignal, 0);
    struct sigaction action {};
    action.sa_handler = onLastResort;
    sigemptyset(&action.sa_mask);
    sigaction(kLastResortSignal, &action, nullptr);
    if (lastResortMade) return;
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = kLastResortSignal;
    lastResortMade = timer_create(CLOCK_MONOTONIC, &event, &lastResort) == 0;
}

void openEndingWake() {
    if (wakeUp[0] >= 0) return;
    if (pipe2(wakeUp, O_CLOEXEC | O_NONBLOCK) != 0) wakeUp[0] = wakeUp[1] = -1;
}

#ifdef FINDWERK_COVERAGE
// In the coverage build every program counts the runs a signal ends, the
// responder's too, which takes no keyboard.
namespace {
[[maybe_unused]] const bool coverageOfEndingSignals = (handleEndingSignals(), true);
}  // namespace
#endif

void holdEndUntil(std::chrono::steady_clock::time_point until) {
    // The steady clock is CLOCK_MONOTONIC here.
    endAllowedAt.store(std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
}

int endingSignal() { return endingAsked; }

void endAsSignalled() {
    armLastResort(0);
    restoreTerminalFromHandler();
    waitUntilEndAllowed();
    writeCoverage();
    takeDefaultAction(endingAsked);
}

int endingToWatch() { return wakeUp[0]; }
}  // namespace plat::sys
