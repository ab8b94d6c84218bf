// Sets and reads a service's start type as an administrator does, through
// the service manager (Wine's sc has no config or qc, and its manager never
// re-reads the registry):
//
//   service-config NAME                  prints "START STATE"
//   service-config NAME auto|demand|disabled
//
// START is auto, demand or disabled; STATE is running, stopped or pending.
// (Wine's manager knows no delayed automatic start: neither
// QueryServiceConfig2 nor ChangeServiceConfig2 takes it.) The status is 0 on success, else the
// system's error code of the call that failed, which is also printed.
#include <cstdio>
#include <cstring>
#include <windows.h>

namespace {

int fail(const char* call) {
    DWORD error = GetLastError();
    std::printf("%s failed: %lu\n", call, static_cast<unsigned long>(error));
    return error == 0 ? 1 : static_cast<int>(error);
}

const char* startName(DWORD start) {
    switch (start) {
        case SERVICE_AUTO_START: return "auto";
        case SERVICE_DEMAND_START: return "demand";
        case SERVICE_DISABLED: return "disabled";
        default: return "other";
    }
}

int show(SC_HANDLE service) {
    BYTE buffer[8192];
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
    if (!QueryServiceConfigA(service, config, sizeof buffer, &needed)) return fail("QueryServiceConfig");
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return fail("QueryServiceStatus");
    const char* state = status.dwCurrentState == SERVICE_RUNNING   ? "running"
                        : status.dwCurrentState == SERVICE_STOPPED ? "stopped"
                                                                   : "pending";
    std::printf("%s %s\n", startName(config->dwStartType), state);
    return 0;
}

int set(SC_HANDLE service, const char* choice) {
    DWORD start = std::strcmp(choice, "auto") == 0            ? SERVICE_AUTO_START
                  : std::strcmp(choice, "demand") == 0        ? SERVICE_DEMAND_START
                  : std::strcmp(choice, "disabled") == 0      ? SERVICE_DISABLED
                                                              : 0;
    if (start == 0) {
        std::printf("unknown start type: %s\n", choice);
        return 1;
    }
    if (!ChangeServiceConfigA(service, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr))
        return fail("ChangeServiceConfig");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::printf("usage: service-config NAME [auto|demand|disabled]\n");
        return 1;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return fail("OpenSCManager");
    DWORD access = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | (argc == 3 ? SERVICE_CHANGE_CONFIG : 0);
    SC_HANDLE service = OpenServiceA(manager, argv[1], access);
    if (service == nullptr) return fail("OpenService");
    int status = argc == 3 ? set(service, argv[2]) : show(service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return status;
}
