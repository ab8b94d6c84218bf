// Internal to the POSIX side of the platform layer.
#pragma once

namespace plat::sys {

// The descriptor a receive should watch for keys, or -1 when keys are not
// to be watched now: the keyboard has ended or failed, or the program runs
// in the background of its terminal (where reading would stop it).
int keyboardToWatch();

// The descriptor that becomes readable once an ending signal has come, or -1.
int endingToWatch();

// Async-signal-safe: gives the terminal back its own settings where the
// keyboard changed them, keeping errno.
void restoreTerminalFromHandler();

// The wait found nothing for its whole time: a moment to look at the
// program's place in the foreground afresh (a bare fg sends no signal).
void lookAtForegroundAgain();

}  // namespace plat::sys
