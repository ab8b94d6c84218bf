// The socket library's start-up count and pending error code on POSIX, and
// the conversion of errno values to Windows Sockets codes: done once, here,
// for every operation of the layer.
#include "errors.h"

#include <cerrno>

#include <atomic>

#include "../system.h"

namespace plat::sys {
namespace {

// Shared by every thread: each WSAStartup adds one, and each successful WSACleanup takes one away.
std::atomic<int> startups{0};
// Kept per thread, as WSAGetLastError reads it, so one thread's failure never shows on another.
thread_local int pendingCode = 0;

struct ErrnoCode {
    int errnoValue;
    int code;
};

// Several errno values share one code (EPERM and EACCES give kWSAEACCES, ENOMEM and ENOBUFS give
// kWSAENOBUFS), so a code cannot be turned back into one errno value.
constexpr ErrnoCode kErrnoCodes[] = {
    {EINTR, kWSAEINTR},         {EBADF, kWSAENOTSOCK},         {EACCES, kWSAEACCES},
    {EPERM, kWSAEACCES},         {EFAULT, kWSAEFAULT},        {EINVAL, kWSAEINVAL},
    {EMFILE, kWSAEMFILE},        {ENFILE, kWSAEMFILE},        {EWOULDBLOCK, kWSAEWOULDBLOCK},
    {EINPROGRESS, kWSAEINPROGRESS},   {EALREADY, kWSAEALREADY},      {ENOTSOCK, kWSAENOTSOCK},
    {EDESTADDRREQ, kWSAEDESTADDRREQ},  {EMSGSIZE, kWSAEMSGSIZE},      {EPROTOTYPE, kWSAEPROTOTYPE},
    {ENOPROTOOPT, kWSAENOPROTOOPT},   {EPROTONOSUPPORT, kWSAEPROTONOSUPPORT}, {EOPNOTSUPP, kWSAEOPNOTSUPP},
    {EAFNOSUPPORT, kWSAEAFNOSUPPORT},  {EADDRINUSE, kWSAEADDRINUSE},    {EADDRNOTAVAIL, kWSAEADDRNOTAVAIL},
    {ENETDOWN, kWSAENETDOWN},      {ENODEV, kWSAENETDOWN},        {ENETUNREACH, kWSAENETUNREACH},
    {ENETRESET, kWSAENETRESET},
    {ECONNABORTED, kWSAECONNABORTED},  {ECONNRESET, kWSAECONNRESET},    {ENOBUFS, kWSAENOBUFS},
    {ENOMEM, kWSAENOBUFS},        {EISCONN, kWSAEISCONN},       {ENOTCONN, kWSAENOTCONN},
    {ESHUTDOWN, kWSAESHUTDOWN},     {ETIMEDOUT, kWSAETIMEDOUT},     {ECONNREFUSED, kWSAECONNREFUSED},
    {EHOSTDOWN, kWSAEHOSTDOWN},     {EHOSTUNREACH, kWSAEHOSTUNREACH},
};

}  // namespace

int codeForErrno(int errnoValue) {
    for (const ErrnoCode& entry : kErrnoCodes) {
        if (entry.errnoValue == errnoValue) return entry.code;
    }
    return errnoValue;
}

// Reads errno when called, so it must come before any call that could change errno.
int failWithErrno() { return failWith(codeForErrno(errno)); }

int failWith(int code) {
    pendingCode = code;
    return kSocketError;
}

bool started() {
    if (startups.load() > 0) return true;
    failWith(kWSANOTINITIALISED);
    return false;
}

// The version is not checked: every call counts, and each needs its own WSACleanup.
int WSAStartup(std::uint16_t /*version: 2 or above*/) {
    ++startups;
    return 0;
}

// A failed compare-exchange reloads `held`, so the count only drops while it is above zero: with a
// count of 1, two racing cleanups give one 0 and one kSocketError with kWSANOTINITIALISED pending.
int WSACleanup() {
    int held = startups.load();
    while (held > 0 && !startups.compare_exchange_weak(held, held - 1)) {
    }
    return held > 0 ? 0 : failWith(kWSANOTINITIALISED);
}

int WSAGetLastError() { return pendingCode; }
void WSASetLastError(int code) { pendingCode = code; }

}  // namespace plat::sys
