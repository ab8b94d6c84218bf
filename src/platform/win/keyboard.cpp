// The console keyboard on Windows: the runtime's own console functions.
// The layer's own header comes first, before the Windows headers define
// the socket error codes' names as macros.
#include "../system.h"

#include <conio.h>

#include "keyboard.h"

namespace plat::sys {
namespace {

// Keys that _getch gives no code for on their own.
bool modifierOnly(WORD virtualKey) {
    switch (virtualKey) {
        case VK_SHIFT:
        case VK_CONTROL:
        case VK_MENU:
        case VK_CAPITAL:
        case VK_NUMLOCK:
        case VK_SCROLL:
        case VK_LWIN:
        case VK_RWIN:
            return true;
        default:
            return false;
    }
}

bool givesKeyCode(const INPUT_RECORD& record) {
    if (record.EventType != KEY_EVENT) return false;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    return key.bKeyDown && !modifierOnly(key.wVirtualKeyCode);
}

}  // namespace

// Sockets are no descriptors here: a closed standard stream cannot be taken
// by one.
void sanitiseStandardStreams() {}

void prepareKeyboard() {}
bool kbhit() { return ::_kbhit() != 0; }
int getch() { return ::_getch(); }

// The console's input as _getch reads it, whatever standard input is.
HANDLE consoleInputToWatch() {
    static HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    return input == INVALID_HANDLE_VALUE ? nullptr : input;
}

bool keyPressFirst(HANDLE input) {
    for (;;) {
        INPUT_RECORD record;
        DWORD count = 0;
        if (!PeekConsoleInputA(input, &record, 1, &count) || count == 0) return false;
        if (givesKeyCode(record)) return true;
        ReadConsoleInputA(input, &record, 1, &count);
    }
}

bool ownsConsoleAlone() {
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}

}  // namespace plat::sys
