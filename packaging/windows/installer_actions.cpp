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
// (ResponderRunning). RestoreResponder sets it back in the installation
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

// What RestoreResponder is given: "START;DELAYED;RUNNING", as the
// installer writes the properties ("#2;#1;1", or ";;" on a machine that had
// no responder). A start type other than automatic, manual or disabled is
// not set.
struct Choice {
    DWORD start = 0;  // 0: none to set
    bool delayed = false;
    bool running = false;
};

Choice parseChoice(const wchar_t* data) {
    Choice choice;
    unsigned long start = 0, delayed = 0;
    const wchar_t* field = data;
    if (*field == L'#') start = std::wcstoul(field + 1, nullptr, 10);
    field = std::wcschr(field, L';');
    if (field != nullptr && field[1] == L'#') delayed = std::wcstoul(field + 2, nullptr, 10);
    if (field != nullptr) field = std::wcschr(field + 1, L';');
    if (start == SERVICE_AUTO_START || start == SERVICE_DEMAND_START || start == SERVICE_DISABLED)
        choice.start = start;
    choice.delayed = choice.start == SERVICE_AUTO_START && delayed != 0;
    choice.running = field != nullptr && field[1] == L'1';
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
// service, now on the new program, where it ran before, and sets the start
// type found before the upgrade (and whether automatic start is delayed).
// Each failure is logged and passed over: failing here would roll back the
// new product after the old one is gone, leaving no responder at all.
extern "C" __declspec(dllexport) UINT __stdcall RestoreResponder(MSIHANDLE install) {
    wchar_t data[64];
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
