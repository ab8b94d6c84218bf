// The socket library's start-up count and pending error code on POSIX, and
// the conversion of errno values to Windows Sockets codes: done once, here,
// for every operation of the layer.
#include "errors.h"

#include <cerrno>

#include <atomic>

#include "../system.h"

namespace plat::sys {
namespace {

std::atomic<int> startups{0};
thread_local int pendingCode = 0;

struct ErrnoCode {
    int errnoValue;
    int code;
};

constexpr ErrnoCode kErrnoCodes[] = {
    {EINTR, WSAEINTR},         {EBADF, WSAENOTSOCK},         {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},         {EFAULT, WSAEFAULT},        {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},        {ENFILE, WSAEMFILE},        {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},   {EALREADY, WSAEALREADY},      {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},  {EMSGSIZE, WSAEMSGSIZE},      {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},   {EPROTONOSUPPORT, WSAEPROTONOSUPPORT}, {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},  {EADDRINUSE, WSAEADDRINUSE},    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},      {ENODEV, WSAENETDOWN},        {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},  {ECONNRESET, WSAECONNRESET},    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},        {EISCONN, WSAEISCONN},       {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},     {ETIMEDOUT, WSAETIMEDOUT},     {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTDOWN, WSAEHOSTDOWN},     {EHOSTUNREACH, WSAEHOSTUNREACH},
};

}  // namespace

int codeForErrno(int errnoValue) {
    for (const ErrnoCode& entry : kErrnoCodes) {
        if (entry.errnoValue == errnoValue) return entry.code;
    }
    return errnoValue;
}

int failWithErrno() { return failWith(codeForErrno(errno)); }

int failWith(int code) {
    pendingCode = code;
    return kSocketError;
}

bool started() {
    if (startups.load() > 0) return true;
    failWith(WSANOTINITIALISED);
    return false;
}

int WSAStartup(std::uint16_t /*version: 2 or above*/) {
    ++startups;
    return 0;
}

int WSACleanup() {
    int held = startups.load();
    while (held > 0 && !startups.compare_exchange_weak(held, held - 1)) {
    }
    return held > 0 ? 0 : failWith(WSANOTINITIALISED);
}

int WSAGetLastError() { return pendingCode; }
void WSASetLastError(int code) { pendingCode = code; }

}  // namespace plat::sys
