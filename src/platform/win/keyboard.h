// Internal to the Windows side of the platform layer.
#pragma once

#include <windows.h>

namespace plat::sys {

// True when _getch would return a key code (or the keys' end) at once.
// Console events that give no code are taken off the input as they are
// found, so that they cannot keep a wait on the console input ending.
bool kbhit();

// The console input handle a wait should wait on for keys (the one _getch
// reads), or null when keys do not come from a console.
HANDLE consoleInputToWatch();

// True while keys come from a stream (a pipe, a file) and have not ended.
bool keysFromStream();

}  // namespace plat::sys
