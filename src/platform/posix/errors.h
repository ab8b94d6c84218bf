// Internal to the POSIX side of the platform layer: the pending socket
// error code, kept as Windows Sockets keeps it, and the one place where
// errno values become Windows Sockets codes.
#pragma once

namespace plat::sys {

// The Windows Sockets code for an errno value; a value with no counterpart
// is passed on as it is (it cannot be taken for one: those start at 10004).
int codeForErrno(int errnoValue);
// Leaves the code for the current errno pending; returns kSocketError.
int failWithErrno();
// Leaves `code` pending; returns kSocketError.
int failWith(int code);
// True while a start-up is held; otherwise leaves kWSANOTINITIALISED pending.
bool started();

}  // namespace plat::sys
