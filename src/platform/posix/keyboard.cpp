// The console keyboard on a POSIX terminal. While the program runs in the
// foreground of a terminal on standard input, the terminal is in single-key
// mode: no line editing, no echo, no output flow control (Ctrl+S and Ctrl+Q
// are keys like any other); output processing and the signal keys stay as
// they were. The terminal's own settings come back on every way out: at
// exit, in endAsSignalled, and in the last resort that ends a program
// which did not act on an ending signal in time (those signals are
// handled whatever the keys come from). Ctrl+Z restores before stopping.
// While the program runs in the background it neither reads nor sets the
// terminal; back in the foreground (fg, which may send no signal at all)
// single-key mode returns at the next look at the foreground: when the
// program is continued, when a wait finds nothing, and at least once a
// second, but not on every pass (it costs two system calls).
// Input that is not a terminal gives each byte as one key code, and its end
// as kEndOfInput.
#include "keyboard.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "../system.h"

namespace plat::sys {
namespace {

constexpr int kInput = STDIN_FILENO;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
// Ends a program that has not acted on an ending signal this long after it
// came (blocked writing to a reader that stalled); an alarm from elsewhere
// asks for the end as the ending signals do.
constexpr int kLastResortSignal = SIGALRM;
constexpr long kLastResortNanoseconds = 50 * 1000 * 1000;

// The keyboard's state: the process's own, as its terminal is.
struct Keyboard {
    bool ready = false;
    bool onTerminal = false;
    // Set once _getch has reported the end or a failure: no more keys come.
    bool done = false;
    // The settings found when single-key mode was last entered; read by the
    // signal handlers only while singleKeyMode is set.
    termios saved{};
    // The program's place as last looked at, and when.
    bool foreground = true;
    timespec lookedAt{};
};
Keyboard keyboard;

// What the signal handlers change or read.
volatile sig_atomic_t singleKeyMode = 0;
// Set by SIGCONT: the foreground may have changed while stopped.
volatile sig_atomic_t continued = 0;
// The ending signal that came first; 0 for none.
volatile sig_atomic_t endingAsked = 0;
// An ending signal writes a byte here, which wakes a wait at once, also
// one that began just after the signal was looked for.
int wakeUp[2] = {-1, -1};
// The last resort's timer, armed by the first ending signal.
timer_t lastResort{};
bool lastResortMade = false;

// The signals whose handlers look at the terminal's mode, blocked while it
// changes, so that none finds the terminal changed but not yet recorded.
sigset_t handledSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, kLastResortSignal);
    sigaddset(&signals, SIGTSTP);
    sigaddset(&signals, SIGCONT);
    return signals;
}

// Where standard input is not the controlling terminal, tcgetpgrp fails:
// nothing can stop the program for using it, so it counts as foreground.
bool inForeground() {
    const pid_t owner = tcgetpgrp(kInput);
    return owner < 0 || owner == getpgrp();
}

// Async-signal-safe. Takes the settings as they are now, so that what the
// shell or the user changed while the program was stopped is what returns.
void enterSingleKeyMode() {
    if (singleKeyMode) return;
    const sigset_t handled = handledSignals();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &handled, &before);
    if (tcgetattr(kInput, &keyboard.saved) == 0) {
        termios singleKey = keyboard.saved;
        singleKey.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        singleKey.c_iflag &= ~static_cast<tcflag_t>(IXON);
        singleKey.c_cc[VMIN] = 1;
        singleKey.c_cc[VTIME] = 0;
        if (tcsetattr(kInput, TCSANOW, &singleKey) == 0) singleKeyMode = 1;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Async-signal-safe, and keeps errno for whatever it interrupted. A process
// ended while in the background still leaves the terminal as it found it:
// with SIGTTOU blocked the setting is made instead of stopping it.
void restoreTerminal() {
    if (!singleKeyMode) return;
    const int savedErrno = errno;
    sigset_t ttou, before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &before);
    tcsetattr(kInput, TCSANOW, &keyboard.saved);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    singleKeyMode = 0;
    errno = savedErrno;
}

void restoreAtExit() { restoreTerminal(); }

void onContinue(int) { continued = 1; }

double secondsSince(const timespec& then) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - then.tv_sec) + static_cast<double>(now.tv_nsec - then.tv_nsec) / 1e9;
}

void lookAtForeground() {
    continued = 0;
    keyboard.foreground = inForeground();
    clock_gettime(CLOCK_MONOTONIC, &keyboard.lookedAt);
}

// The foreground as last looked at, looked at again when that is due.
bool inForegroundAsLastSeen() {
    if (continued || secondsSince(keyboard.lookedAt) >= 1.0) lookAtForeground();
    return keyboard.foreground;
}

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
    restoreTerminal();
    waitUntilEndAllowed();
    takeDefaultAction(endingAsked);
}

void installStopHandler();

void onStop(int) {
    const int savedErrno = errno;
    restoreTerminal();
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);
    // Continued: in the foreground (fg) take the keyboard again; in the
    // background (bg) leave it until the program is brought forward.
    installStopHandler();
    if (inForeground()) enterSingleKeyMode();
    errno = savedErrno;
}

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

void installStopHandler() { handle(SIGTSTP, onStop, SA_RESTART); }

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

// Whatever the keys come from, an ending signal keeps the hold.
void takeKeyboard() {
    keyboard.ready = true;
    handleEndingSignals();
    if (pipe2(wakeUp, O_CLOEXEC | O_NONBLOCK) != 0) wakeUp[0] = wakeUp[1] = -1;
    if (!isatty(kInput)) return;
    keyboard.onTerminal = true;
    std::atexit(restoreAtExit);
    installStopHandler();
    handle(SIGCONT, onContinue, SA_RESTART);
    lookAtForeground();
    if (keyboard.foreground) enterSingleKeyMode();
}

// On a terminal: whether keys may be read now, single-key mode entered
// when the program has come (back) to the foreground.
bool mayReadKeys() {
    prepareKeyboard();
    if (keyboard.done) return false;
    if (!keyboard.onTerminal) return true;
    if (!inForegroundAsLastSeen()) return false;
    enterSingleKeyMode();
    return true;
}

#ifdef FINDWERK_COVERAGE
// In the coverage build every program counts the runs a signal ends, the
// responder's too, which takes no keyboard.
[[maybe_unused]] const bool coverageOfEndingSignals = (handleEndingSignals(), true);
#endif

}  // namespace

void holdEndUntil(std::chrono::steady_clock::time_point until) {
    // The steady clock is CLOCK_MONOTONIC here.
    endAllowedAt.store(std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
}

void sanitiseStandardStreams() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
        const int opened = open("/dev/null", O_RDWR);
        if (opened < 0) std::abort();  // nothing safe is left to write to
        if (opened != descriptor) {
            dup2(opened, descriptor);
            close(opened);
        }
    }
}

int endingSignal() { return endingAsked; }

void endAsSignalled() {
    armLastResort(0);
    restoreTerminal();
    waitUntilEndAllowed();
    writeCoverage();
    takeDefaultAction(endingAsked);
}

void prepareKeyboard() {
    if (!keyboard.ready) takeKeyboard();
}

int endingToWatch() { return wakeUp[0]; }

int keyboardToWatch() { return mayReadKeys() ? kInput : -1; }

void lookAtForegroundAgain() {
    if (keyboard.onTerminal) lookAtForeground();
}

int getch() {
    prepareKeyboard();
    if (keyboard.done) return kEndOfInput;
    unsigned char key;
    ssize_t count;
    do {
        count = read(kInput, &key, 1);
    } while (count < 0 && errno == EINTR);
    if (count == 1) return key;
    keyboard.done = true;
    return count == 0 ? kEndOfInput : kKeyboardFailed;
}

bool ownsConsoleAlone() { return false; }

}  // namespace plat::sys
