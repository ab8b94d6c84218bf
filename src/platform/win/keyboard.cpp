// The keyboard on Windows. Where standard input is the console, its key
// events are read here, the same records the wait watches, so that what
// the wait counts as a key waiting is exactly what the read returns: a key
// with a character gives that byte (0 to 255, as the console's code page
// has it); a key without one in the cursor block, Insert, Delete or the
// function keys gives two codes, 0xE0 (0 for the number pad's and F1-F10)
// and then its scan code, as the runtime's _getch does; every other event
// (releases, lone modifiers, focus, mouse, window changes) gives none and
// is taken off. Else standard input is read byte by byte, in binary mode,
// as on any other system: a key a byte (Ctrl+Z, CR and LF included), its
// end the end of the keys.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "../system.h"
#include "keyboard.h"

namespace plat::sys {
namespace {

struct Keyboard {
    bool ready = false;
    bool fromConsole = false;
    HANDLE console = nullptr;  // the console's input, where keys come from it
    // Codes of keys read from the console and not yet taken: the second of
    // a key of two, a key's repeats.
    std::string codes;
    // Set once a stream's keys have ended or failed: no more keys come.
    bool streamDone = false;
};
Keyboard keyboard;

bool isConsole(DWORD standardHandle) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(standardHandle), &mode) != 0;
}

// The keys without a character that give two codes.
bool extendedKey(WORD virtualKey) {
    return (virtualKey >= VK_PRIOR && virtualKey <= VK_DOWN) || virtualKey == VK_INSERT ||
           virtualKey == VK_DELETE || (virtualKey >= VK_F1 && virtualKey <= VK_F12);
}

// The codes a console input record gives, in order; none for most.
std::string codesOf(const INPUT_RECORD& record) {
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) return {};
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    std::string one;
    if (key.uChar.AsciiChar != 0) {
        one = std::string(1, key.uChar.AsciiChar);
    } else if (key.wVirtualKeyCode == VK_F11 || key.wVirtualKeyCode == VK_F12) {
        one = {'\xE0', static_cast<char>(key.wVirtualKeyCode == VK_F11 ? 133 : 134)};
    } else if (extendedKey(key.wVirtualKeyCode)) {
        const bool enhanced = (key.dwControlKeyState & ENHANCED_KEY) != 0;
        one = {enhanced ? '\xE0' : '\0', static_cast<char>(key.wVirtualScanCode)};
    }
    std::string codes;
    for (WORD repeat = 0; repeat < (key.wRepeatCount > 0 ? key.wRepeatCount : 1); ++repeat) codes += one;
    return codes;
}

// Takes the console's input records off until one gives codes, which are
// kept; true then. False, without waiting, when the input holds none.
bool takeConsoleKey() {
    for (;;) {
        INPUT_RECORD record;
        DWORD count = 0;
        if (!PeekConsoleInputA(keyboard.console, &record, 1, &count) || count == 0) return false;
        ReadConsoleInputA(keyboard.console, &record, 1, &count);
        keyboard.codes += codesOf(record);
        if (!keyboard.codes.empty()) return true;
    }
}

// True when a byte (or the end) can be read from standard input at once.
bool streamKeyWaiting() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (GetFileType(input) != FILE_TYPE_PIPE) return true;  // a file, a device: read at once
    DWORD available = 0;
    // A pipe whose writer has gone has its end to read.
    return !PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) || available > 0;
}

int takeCode() {
    const unsigned char code = static_cast<unsigned char>(keyboard.codes.front());
    keyboard.codes.erase(0, 1);
    return code;
}

}  // namespace

// Sockets are no descriptors here: a closed standard stream cannot be taken
// by one.
void sanitiseStandardStreams() {}

void prepareKeyboard() {
    if (keyboard.ready) return;
    keyboard.ready = true;
    keyboard.fromConsole = isConsole(STD_INPUT_HANDLE);
    if (!keyboard.fromConsole) {
        // Every byte is one key, as on any other system: in the runtime's
        // text mode Ctrl+Z would end the input and CR LF be one key. The
        // console's own line rules stay the console's.
        _setmode(0, _O_BINARY);
        return;
    }
    keyboard.console = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (keyboard.console == INVALID_HANDLE_VALUE) keyboard.console = GetStdHandle(STD_INPUT_HANDLE);
}

bool kbhit() {
    prepareKeyboard();
    if (keyboard.fromConsole) return !keyboard.codes.empty() || takeConsoleKey();
    return !keyboard.streamDone && streamKeyWaiting();
}

int getch() {
    prepareKeyboard();
    if (keyboard.fromConsole) {
        while (keyboard.codes.empty()) {
            if (WaitForSingleObject(keyboard.console, INFINITE) != WAIT_OBJECT_0) return kKeyboardFailed;
            takeConsoleKey();
        }
        return takeCode();
    }
    if (keyboard.streamDone) return kEndOfInput;
    unsigned char key = 0;
    const int count = _read(0, &key, 1);
    if (count == 1) return key;
    keyboard.streamDone = true;
    // No standard input at all is an ended one, as where a closed one is
    // opened on the null device.
    return count == 0 || errno == EBADF ? kEndOfInput : kKeyboardFailed;
}

bool keysFromStream() {
    prepareKeyboard();
    return !keyboard.fromConsole && !keyboard.streamDone;
}

HANDLE consoleInputToWatch() {
    prepareKeyboard();
    return keyboard.fromConsole ? keyboard.console : nullptr;
}

bool ownsConsoleAlone() {
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1 && isConsole(STD_INPUT_HANDLE) && isConsole(STD_ERROR_HANDLE);
}

}  // namespace plat::sys
