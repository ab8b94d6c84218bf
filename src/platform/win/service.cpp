// A program as a Windows service: the Service Control Manager starts it
// with no console, asks it to report its state, and tells it when to stop.
// What it writes to its error stream goes to the Application event log,
// where an administrator looks, a line an error event; what it writes to
// the information stream, a line an information event (the message table
// in packaging/windows/messages.mc shows each as it is).
#include <windows.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "../system.h"

namespace plat::sys {
namespace {

constexpr DWORD kMessageLine = 1;  // the message table's one message: "%1"

struct Service {
    const char* name = nullptr;
    int (*work)() = nullptr;
    SERVICE_STATUS_HANDLE status = nullptr;
    HANDLE eventLog = nullptr;
    std::FILE* information = nullptr;  // its lines are information events
};
Service service;

// Reports `state`, and with it why the service stopped: a system error
// code (a socket error code is one) as the Win32 exit code, which sc query
// and the Services console show; where the reason is not known, the
// service-specific code 1.
constexpr DWORD kReasonUnknown = ~DWORD{0};

void report(DWORD state, DWORD exitCode = NO_ERROR) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    if (exitCode == kReasonUnknown) {
        status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = 1;
    } else {
        status.dwWin32ExitCode = exitCode;
    }
    status.dwWaitHint = state == SERVICE_STOP_PENDING ? 3000 : 0;
    SetServiceStatus(service.status, &status);
}

// The process ends once it has said so: the system then closes its
// sockets, which frees the port, and nothing else is held.
DWORD WINAPI stopProcess(void*) {
    std::fflush(stderr);
    report(SERVICE_STOPPED);
    ExitProcess(0);
}

// Stop and shutdown are taken (stop pending) and carried out on a thread
// of their own, so that the control's caller has its answer first.
DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        report(SERVICE_STOP_PENDING);
        HANDLE stopper = CreateThread(nullptr, 0, stopProcess, nullptr, 0, nullptr);
        if (stopper == nullptr) stopProcess(nullptr);
        CloseHandle(stopper);
        return NO_ERROR;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void logLine(const std::string& line, WORD type) {
    if (line.empty() || service.eventLog == nullptr) return;
    const char* strings[] = {line.c_str()};
    ReportEventA(service.eventLog, type, 0, kMessageLine, nullptr, 1, 0, strings, nullptr);
}

// A pipe whose lines become events of one type.
struct EventPipe {
    HANDLE readEnd;
    WORD type;
};
EventPipe errors{nullptr, EVENTLOG_ERROR_TYPE};
EventPipe information{nullptr, EVENTLOG_INFORMATION_TYPE};

// Reads a pipe: each line one event of the pipe's type; a message the
// program left without a line end goes as it is once nothing more follows.
DWORD WINAPI forwardToEventLog(void* argument) {
    const EventPipe& pipe = *static_cast<const EventPipe*>(argument);
    std::string pending;
    char chunk[1024];
    DWORD count = 0;
    while (ReadFile(pipe.readEnd, chunk, sizeof chunk, &count, nullptr) && count > 0) {
        pending.append(chunk, count);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            logLine(pending.substr(0, end), pipe.type);
        }
        DWORD waiting = 0;
        if (PeekNamedPipe(pipe.readEnd, nullptr, 0, nullptr, &waiting, nullptr) && waiting == 0) {
            logLine(pending, pipe.type);
            pending.clear();
        }
    }
    logLine(pending, pipe.type);
    return 0;
}

// A descriptor writing into a new pipe whose lines `pipe` forwards; -1
// where none can be made.
int pipeToEventLog(EventPipe& pipe) {
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&pipe.readEnd, &writeEnd, nullptr, 0)) return -1;
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(writeEnd), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) return -1;
    HANDLE forwarder = CreateThread(nullptr, 0, forwardToEventLog, &pipe, 0, nullptr);
    if (forwarder != nullptr) CloseHandle(forwarder);
    return descriptor;
}

// The error stream's lines become error events; the information stream's,
// information events.
void sendStreamsToEventLog() {
    service.eventLog = RegisterEventSourceA(nullptr, service.name);
    const int errorDescriptor = pipeToEventLog(errors);
    if (errorDescriptor < 0 || _dup2(errorDescriptor, 2) != 0) return;
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
    const int informationDescriptor = pipeToEventLog(information);
    if (informationDescriptor < 0) return;
    service.information = _fdopen(informationDescriptor, "wb");
    if (service.information != nullptr) std::setvbuf(service.information, nullptr, _IONBF, 0);
}

void WINAPI serviceMain(DWORD, char**) {
    service.status = RegisterServiceCtrlHandlerExA(service.name, onControl, nullptr);
    if (service.status == nullptr) return;
    sendStreamsToEventLog();
    report(SERVICE_RUNNING);
    const int reason = service.work();
    std::fflush(stderr);
    report(SERVICE_STOPPED, reason > 0 ? static_cast<DWORD>(reason) : kReasonUnknown);
}

// True when the Service Control Manager (services.exe) started this
// process. Elsewhere the dispatcher would fail anyway, but Wine's only
// after some ten seconds of waiting for a service's pipe.
bool startedByServiceControlManager() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    }
    bool byServices = false;
    for (BOOL more = Process32First(snapshot, &entry); more && parent != 0; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == parent) byServices = lstrcmpiA(entry.szExeFile, "services.exe") == 0;
    }
    CloseHandle(snapshot);
    return byServices;
}

}  // namespace

std::FILE* informationStream() { return service.information != nullptr ? service.information : stderr; }

bool runAsService(const char* name, int (*work)()) {
    if (!startedByServiceControlManager()) return false;
    service.name = name;
    service.work = work;
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(name), serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) != 0;
}

}  // namespace plat::sys
