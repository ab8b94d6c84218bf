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

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "../system.h"
#include "ending.h"

namespace plat::sys {
namespace {

constexpr int kInput = STDIN_FILENO;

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


void installStopHandler() { handle(SIGTSTP, onStop, SA_RESTART); }


// Whatever the keys come from, an ending signal keeps the hold.
void takeKeyboard() {
    keyboard.ready = true;
    handleEndingSignals();
    openEndingWake();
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


}  // namespace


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


void prepareKeyboard() {
    if (!keyboard.ready) takeKeyboard();
}



int keyboardToWatch() { return mayReadKeys() ? kInput : -1; }

void restoreTerminalFromHandler() { restoreTerminal(); }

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
