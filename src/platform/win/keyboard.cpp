// The keyboard on Windows: the runtime's own console functions where
// standard input is the console; else standard input read byte by byte, as
// on any other system, a key a byte, its end the end of the keys.
#include <conio.h>
#include <io.h>

#include <cerrno>

#include "../system.h"
#include "keyboard.h"

namespace plat::sys {
namespace {

// The keys without a character that _getch gives two codes for: the
// cursor block, Insert and Delete, and the function keys.
bool extendedKey(WORD virtualKey) {
    return (virtualKey >= VK_PRIOR && virtualKey <= VK_DOWN) || virtualKey == VK_INSERT ||
           virtualKey == VK_DELETE || (virtualKey >= VK_F1 && virtualKey <= VK_F12);
}

// A key press that _getch returns codes for: one with a character, or an
// extended key. Others (modifiers alone, releases) it passes over.
bool givesKeyCode(const INPUT_RECORD& record) {
    if (record.EventType != KEY_EVENT) return false;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    return key.bKeyDown && (key.uChar.AsciiChar != 0 || extendedKey(key.wVirtualKeyCode));
}

bool isConsole(DWORD standardHandle) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(standardHandle), &mode) != 0;
}

bool keyboardReady = false;
bool fromConsole = false;
// Set once a stream's keys have ended or failed: no more keys come.
bool streamDone = false;

// True when a byte (or the end) can be read from standard input at once.
bool streamKeyWaiting() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (GetFileType(input) != FILE_TYPE_PIPE) return true;  // a file, a device: read at once
    DWORD available = 0;
    // A pipe whose writer has gone has its end to read.
    return !PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) || available > 0;
}

}  // namespace

// Sockets are no descriptors here: a closed standard stream cannot be taken
// by one.
void sanitiseStandardStreams() {}

void prepareKeyboard() {
    if (keyboardReady) return;
    keyboardReady = true;
    fromConsole = isConsole(STD_INPUT_HANDLE);
}

// The runtime's _kbhit sees the second code of a key of two, which waits
// in its own buffer and not in the console's input; it may not see an
// extended key's press itself (Wine's counts characters only).
bool kbhit() {
    prepareKeyboard();
    if (fromConsole) {
        if (::_kbhit() != 0) return true;
        HANDLE input = consoleInputToWatch();
        return input != nullptr && keyPressFirst(input);
    }
    return !streamDone && streamKeyWaiting();
}

int getch() {
    prepareKeyboard();
    if (fromConsole) return ::_getch();
    if (streamDone) return kEndOfInput;
    unsigned char key = 0;
    const int count = _read(0, &key, 1);
    if (count == 1) return key;
    streamDone = true;
    // No standard input at all is an ended one, as where a closed one is
    // opened on the null device.
    return count == 0 || errno == EBADF ? kEndOfInput : kKeyboardFailed;
}

bool keysFromStream() {
    prepareKeyboard();
    return !fromConsole && !streamDone;
}

// The console's input as _getch reads it, where keys come from the console.
HANDLE consoleInputToWatch() {
    prepareKeyboard();
    if (!fromConsole) return nullptr;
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
    return GetConsoleProcessList(processes, 2) == 1 && isConsole(STD_INPUT_HANDLE) && isConsole(STD_ERROR_HANDLE);
}

}  // namespace plat::sys
