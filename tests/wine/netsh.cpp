// A stand-in for netsh.exe in a test's Wine prefix (Wine's own changes
// nothing): appends its command line, one line per call, to
// C:\netsh-calls.txt, so that a test sees what an installer asked of the
// firewall.
#include <cstdio>
#include <windows.h>

int main() {
    std::FILE* log = std::fopen("C:\\netsh-calls.txt", "ab");
    if (log == nullptr) return 1;
    std::fprintf(log, "%s\n", GetCommandLineA());
    std::fclose(log);
    return 0;
}
