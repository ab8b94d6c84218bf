// The console keyboard on a POSIX terminal. On first use a terminal on
// standard input is put into single-key mode (no line editing, no echo;
// output processing and Ctrl+C's signal stay as they were). The terminal's
// own settings come back on every way out: at exit, and in the handlers of
// the signals that end a process, which restore and then let the default
// action happen. Ctrl+Z restores before stopping and, once continued,
// enters single-key mode again. Input that is not a terminal gives each
// byte as one key code, and its end as kEndOfInput.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "../system.h"

namespace plat::sys {
namespace {

constexpr int kInput = STDIN_FILENO;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

bool keyboardReady = false;
termios saved{};
volatile sig_atomic_t haveSaved = 0;

void enterSingleKeyMode() {
    termios singleKey = saved;
    singleKey.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    singleKey.c_cc[VMIN] = 1;
    singleKey.c_cc[VTIME] = 0;
    tcsetattr(kInput, TCSANOW, &singleKey);
}

// Async-signal-safe, and keeps errno for whatever it interrupted.
void restoreTerminal() {
    if (!haveSaved) return;
    const int savedErrno = errno;
    tcsetattr(kInput, TCSANOW, &saved);
    errno = savedErrno;
}

void restoreAtExit() { restoreTerminal(); }

void onEndingSignal(int signal) {
    restoreTerminal();
    // The handler was installed with SA_RESETHAND: the raised signal waits
    // until this returns and then takes its default action.
    raise(signal);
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
    // Continued (fg): take the keyboard again, if still in the foreground.
    installStopHandler();
    if (tcgetpgrp(kInput) == getpgrp()) enterSingleKeyMode();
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

void takeKeyboard() {
    keyboardReady = true;
    if (!isatty(kInput) || tcgetattr(kInput, &saved) != 0) return;
    haveSaved = 1;
    std::atexit(restoreAtExit);
    for (int signal : kEndingSignals) handle(signal, onEndingSignal, SA_RESETHAND);
    installStopHandler();
    enterSingleKeyMode();
}

}  // namespace

void prepareKeyboard() {
    if (!keyboardReady) takeKeyboard();
}

bool kbhit() {
    prepareKeyboard();
    pollfd input{kInput, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0) return false;
    return (input.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int getch() {
    prepareKeyboard();
    unsigned char key;
    ssize_t count;
    do {
        count = read(kInput, &key, 1);
    } while (count < 0 && errno == EINTR);
    return count == 1 ? key : kEndOfInput;
}

}  // namespace plat::sys
