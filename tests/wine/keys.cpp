// keys [--own-console] PROGRAM [DELAY:KEYS ...]
// Starts PROGRAM on this console, with the console's input as its standard
// input (with --own-console: on a console of its
// own with all its standard streams there, as a double-click does; under
// Wine without a display that console is drawn on the terminal Wine runs
// on; the keys then go to that console, which this helper joins at the
// first delay) and, DELAY milliseconds after its start,
// writes KEYS into the console's input as key presses, the way a user's
// typing arrives (counted from the moment the file KEYS_GO names exists,
// where it names one), and then, where the environment names a file in
// KEYS_REPORT, adds a line "pressed" to it (and "ended" once PROGRAM has).
// A step @NAME:KEYS instead writes KEYS once the file named by KEYS_GO
// with "." and NAME added exists, so that a test presses each key when the
// program is ready for it.
// A DEL byte (0x7f) in KEYS is the Delete key of the cursor block, an
// extended key; \F5 is the function key F5, which gives no character;
// \xNN is the byte NN as a key's character; \*NK is the key K held down
// for N (1 to 9) presses, one event with that repeat count, as the console
// reports a key held down. Waits for PROGRAM and exits with its status. The tests
// use it because keys typed on a terminal do not reach a console program
// under Wine, while key events written into its console do.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kDelete = 0x7f;

enum class Special { None, F5 };

void press(HANDLE input, char key, Special special = Special::None, WORD repeats = 1) {
    INPUT_RECORD records[2] = {};
    for (int i = 0; i < 2; ++i) {
        records[i].EventType = KEY_EVENT;
        KEY_EVENT_RECORD& event = records[i].Event.KeyEvent;
        event.bKeyDown = i == 0;
        event.wRepeatCount = repeats;
        if (special == Special::F5) {
            event.wVirtualKeyCode = VK_F5;
            event.wVirtualScanCode = 0x3F;
        } else if (key == kDelete) {
            event.wVirtualKeyCode = VK_DELETE;
            event.wVirtualScanCode = 0x53;
            event.dwControlKeyState = ENHANCED_KEY;
        } else {
            event.wVirtualKeyCode = static_cast<WORD>(VkKeyScanA(key) & 0xFF);
            event.uChar.AsciiChar = key;
        }
    }
    DWORD written = 0;
    WriteConsoleInputA(input, records, 2, &written);
}

// Presses each key of `keys`, with its escapes.
void pressAll(HANDLE input, const char* keys) {
    for (const char* k = keys; *k != '\0'; ++k) {
        if (k[0] == '\\' && k[1] == 'F' && k[2] == '5') {
            press(input, 0, Special::F5);
            k += 2;
        } else if (k[0] == '\\' && k[1] == '*' && k[2] >= '1' && k[2] <= '9' && k[3] != '\0') {
            press(input, k[3], Special::None, static_cast<WORD>(k[2] - '0'));
            k += 3;
        } else if (k[0] == '\\' && k[1] == 'x' && k[2] != '\0' && k[3] != '\0') {
            const char hex[3] = {k[2], k[3], '\0'};
            press(input, static_cast<char>(std::strtoul(hex, nullptr, 16)));
            k += 3;
        } else {
            press(input, *k);
        }
    }
}

void reportPressed(const char* what) {
    const char* path = std::getenv("KEYS_REPORT");
    if (path == nullptr) return;
    if (std::FILE* report = std::fopen(path, "a")) {
        std::fprintf(report, "%s\n", what);
        std::fclose(report);
    }
}

// Where the environment names a file in KEYS_GO, the delays count from the
// moment it exists, so that a test can start them once the program is ready.
void waitForGo() {
    const char* path = std::getenv("KEYS_GO");
    if (path == nullptr) return;
    for (int waited = 0; waited < 12000 && GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES; ++waited) Sleep(10);
}

// Waits for the file KEYS_GO.NAME, or for the program to end; true when the
// program ended first.
bool waitForStep(const std::string& name, HANDLE process) {
    const char* go = std::getenv("KEYS_GO");
    const std::string path = std::string(go != nullptr ? go : "") + "." + name;
    while (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (WaitForSingleObject(process, 10) == WAIT_OBJECT_0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool ownConsole = argc > 1 && std::string(argv[1]) == "--own-console";
    if (ownConsole) ++first;
    if (argc <= first) {
        std::fprintf(stderr, "usage: keys [--own-console] PROGRAM [DELAY:KEYS ...]\n");
        return 2;
    }
    std::string commandLine = std::string("\"") + argv[first] + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    DWORD creation = 0;
    if (ownConsole) {
        creation = CREATE_NEW_CONSOLE;
    } else {
        // The program's keyboard is this console, as in a console window,
        // whatever standard input Wine gave this helper.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inherit, OPEN_EXISTING, 0, nullptr);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, creation, nullptr, nullptr, &startup,
                        &process)) {
        std::fprintf(stderr, "keys: cannot start %s (%lu)\n", argv[first], GetLastError());
        return 2;
    }
    HANDLE input = nullptr;
    waitForGo();
    const ULONGLONG start = GetTickCount64();
    for (int i = first + 1; i < argc; ++i) {
        char* keys = nullptr;
        if (argv[i][0] == '@') {
            keys = std::strchr(argv[i], ':');
            if (keys == nullptr) continue;
            if (waitForStep(std::string(argv[i] + 1, keys++), process.hProcess)) break;
        } else {
            const ULONGLONG due = start + std::strtoull(argv[i], &keys, 10);
            if (*keys == ':') ++keys;
            const ULONGLONG now = GetTickCount64();
            if (due > now && WaitForSingleObject(process.hProcess, static_cast<DWORD>(due - now)) == WAIT_OBJECT_0) {
                break;
            }
        }
        if (input == nullptr) {
            if (ownConsole) {
                FreeConsole();
                AttachConsole(process.dwProcessId);
            }
            input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
        }
        pressAll(input, keys);
        reportPressed("pressed");
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    reportPressed("ended");
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
