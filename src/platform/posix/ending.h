// Internal to the POSIX side of the platform layer: the ending signals.
#pragma once

#include <signal.h>

namespace plat::sys {

// Ends a program that has not acted on an ending signal in time; an alarm
// from elsewhere asks for the end as the ending signals do. The keyboard
// blocks it while the terminal's mode changes, as its handler restores it.
constexpr int kLastResortSignal = SIGALRM;

// Installs `handler` for `signal` with `flags`, unless the user or a
// parent chose to ignore the signal (nohup): it stays ignored.
void handle(int signal, void (*handler)(int), int flags);

// Installs the ending signals' handlers and makes the last-resort timer.
void handleEndingSignals();

// Opens the pipe an ending signal writes to, so that a wait wakes at once
// (endingToWatch); once.
void openEndingWake();

}  // namespace plat::sys
