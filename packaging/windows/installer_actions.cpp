// The installer's custom actions (a DLL in the MSI, not part of the
// programs): they keep the responder's service as an administrator left it
// across an upgrade. An upgrade removes the old product, and with it the
// service, before the new product registers it again, manual and stopped;
// without these actions every automatic responder would be gone from the
// network after the next silent upgrade.
//
// What the administrator chose is read before the old product goes: the
// start type by the installer's own registry search (RESPONDERSTART,
// RESPONDERDELAYED), whether it runs by RememberResponder
// (ResponderRunning). A start type given on the install line
// (RESPONDERSTARTTYPE) is set in its place, on a first installation too. RestoreResponder sets it back in the installation
// script, through the service manager: it alone changes what the Services
// console shows and what the manager starts at boot, where a value written
// into the service's registry key would be read only at the next boot.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <cwchar>

namespace {

constexpr wchar_t kService[] = L"findwerk-responder";

// Writes `what` and the system's error `code` into the installation's log
// (msiexec /l*v), where an administrator looks when a setting did not hold.
void logFailure(MSIHANDLE install, const wchar_t* what, DWORD code) {
    wchar_t text[256];
    std::swprintf(text, sizeof text / sizeof text[0], L"findwerk-responder: %ls failed: system error %lu", what,
                  static_cast<unsigned long>(code));
    MSIHANDLE record = MsiCreateRecord(0);
    if (record == 0) return;
    MsiRecordSetStringW(record, 0, text);
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
    MsiCloseHandle(record);
}

// The service, opened with `access`; null, with the failure logged, where
// the manager or the service cannot be opened.
SC_HANDLE openService(MSIHANDLE install, SC_HANDLE& manager, DWORD access) {
    manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        logFailure(install, L"OpenSCManager", GetLastError());
        return nullptr;
    }
    SC_HANDLE service = OpenServiceW(manager, kService, access);
    if (service == nullptr) {
        logFailure(install, L"OpenService", GetLastError());
        CloseServiceHandle(manager);
        manager = nullptr;
    }
    return service;
}

void closeService(SC_HANDLE service, SC_HANDLE manager) {
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// What RestoreResponder is given: "START;DELAYED;RUNNING;CHOSEN", as the
// installer writes the properties ("#2;#1;1;", ";;;auto", or ";;;" on a
// machine that had no responder and a line that chose nothing). CHOSEN is
// the install line's RESPONDERSTARTTYPE: it wins over what was found, and
// decides whether the service runs afterwards too: automatic runs,
// disabled does not, manual runs where it ran. A start type other than
// automatic, manual or disabled is not set.
struct Choice {
    DWORD start = 0;  // 0: none to set
    bool delayed = false;
    bool running = false;
};

// The start type RESPONDERSTARTTYPE names, or 0 where it names none.
DWORD chosenStart(const wchar_t* chosen) {
    if (std::wcscmp(chosen, L"auto") == 0) return SERVICE_AUTO_START;
    if (std::wcscmp(chosen, L"manual") == 0) return SERVICE_DEMAND_START;
    if (std::wcscmp(chosen, L"disabled") == 0) return SERVICE_DISABLED;
    return 0;
}

// The field after the next ';' from `field`, or null where there is none.
const wchar_t* nextField(const wchar_t* field) {
    if (field == nullptr) return nullptr;
    field = std::wcschr(field, L';');
    return field == nullptr ? nullptr : field + 1;
}

Choice parseChoice(const wchar_t* data) {
    Choice choice;
    unsigned long start = 0, delayed = 0;
    const wchar_t* startField = data;
    const wchar_t* delayedField = nextField(startField);
    const wchar_t* runningField = nextField(delayedField);
    const wchar_t* chosenField = nextField(runningField);
    if (*startField == L'#') start = std::wcstoul(startField + 1, nullptr, 10);
    if (delayedField != nullptr && *delayedField == L'#') delayed = std::wcstoul(delayedField + 1, nullptr, 10);
    if (start == SERVICE_AUTO_START || start == SERVICE_DEMAND_START || start == SERVICE_DISABLED)
        choice.start = start;
    choice.delayed = choice.start == SERVICE_AUTO_START && delayed != 0;
    choice.running = runningField != nullptr && *runningField == L'1';
    const DWORD chosen = chosenField != nullptr ? chosenStart(chosenField) : 0;
    if (chosen != 0) {
        choice.delayed = chosen == SERVICE_AUTO_START && choice.delayed;
        choice.start = chosen;
        if (chosen == SERVICE_AUTO_START) choice.running = true;
        if (chosen == SERVICE_DISABLED) choice.running = false;
    }
    return choice;
}

// The property `name`, at most `size` characters; empty where it is unset
// or longer.
void readProperty(MSIHANDLE install, const wchar_t* name, wchar_t* value, DWORD size) {
    DWORD length = size;
    if (MsiGetPropertyW(install, name, value, &length) != ERROR_SUCCESS) value[0] = L'\0';
}

}  // namespace

// Immediate, before the old product is removed: ResponderRunning is "1"
// when the installed service runs (or is starting), else empty. A private
// property: what the machine says, never a value from the command line.
// It never fails the installation.
extern "C" __declspec(dllexport) UINT __stdcall RememberResponder(MSIHANDLE install) {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = openService(install, manager, SERVICE_QUERY_STATUS);
    if (service == nullptr) return ERROR_SUCCESS;
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) {
        logFailure(install, L"QueryServiceStatus", GetLastError());
    } else {
        bool running = status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING ||
                       status.dwCurrentState == SERVICE_CONTINUE_PENDING;
        MsiSetPropertyW(install, L"ResponderRunning", running ? L"1" : L"");
    }
    closeService(service, manager);
    return ERROR_SUCCESS;
}

// Deferred, in the script after the service is registered: starts the
// service, now on the new program, where it ran before or the line chose
// automatic, and sets the start type chosen on the line or found before
// the upgrade (and whether automatic start is delayed).
// Each failure is logged and passed over: failing here would roll back the
// new product after the old one is gone, leaving no responder at all.
extern "C" __declspec(dllexport) UINT __stdcall RestoreResponder(MSIHANDLE install) {
    wchar_t data[96];
    readProperty(install, L"CustomActionData", data, sizeof data / sizeof data[0]);
    Choice choice = parseChoice(data);
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = openService(install, manager, SERVICE_CHANGE_CONFIG | SERVICE_START);
    if (service == nullptr) return ERROR_SUCCESS;
    // Started before its start type is set: a service disabled while it
    // ran runs on, disabled, as it did before.
    if (choice.running && !StartServiceW(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        logFailure(install, L"StartService", GetLastError());
    if (choice.start != 0 && !ChangeServiceConfigW(service, SERVICE_NO_CHANGE, choice.start, SERVICE_NO_CHANGE,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        logFailure(install, L"ChangeServiceConfig", GetLastError());
    SERVICE_DELAYED_AUTO_START_INFO delayed{choice.delayed};
    if (choice.delayed && !ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed))
        logFailure(install, L"ChangeServiceConfig2", GetLastError());
    closeService(service, manager);
    return ERROR_SUCCESS;
}

// Rollback of RestoreResponder, run when the installation fails after it:
// stops the service it may have started, so that the rollback of the
// service's registration removes the service and its program. Failures
// are logged and passed over, as in every rollback.
extern "C" __declspec(dllexport) UINT __stdcall UndoRestoreResponder(MSIHANDLE install) {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = openService(install, manager, SERVICE_STOP);
    if (service == nullptr) return ERROR_SUCCESS;
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
        logFailure(install, L"ControlService", GetLastError());
    closeService(service, manager);
    return ERROR_SUCCESS;
}
