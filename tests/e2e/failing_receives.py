"""failing_receives.py PROGRAM [ARG...]

Runs PROGRAM under a seccomp filter that fails every recvmmsg call with
ENOMEM: a receive error that never clears, while what is queued stays
queued and the socket keeps reporting it readable."""
import ctypes
import os
import platform
import sys

from without_netlink import ALLOW, AUDIT_ARCH_X86_64, FAIL_WITH_ERRNO, JUMP_IF_EQUAL, LOAD, RETURN, Filter, instruction

PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
SYS_RECVMMSG, ENOMEM = 299, 12

PROGRAM = [
    instruction(LOAD, 4),                               # the architecture
    instruction(JUMP_IF_EQUAL, AUDIT_ARCH_X86_64, 1, 0),
    instruction(RETURN, ALLOW),
    instruction(LOAD, 0),                               # the system call
    instruction(JUMP_IF_EQUAL, SYS_RECVMMSG, 0, 1),
    instruction(RETURN, FAIL_WITH_ERRNO | ENOMEM),
    instruction(RETURN, ALLOW),
]


def main(argv):
    if platform.machine() != "x86_64":
        raise SystemExit("failing_receives: only for x86_64")
    code = ctypes.create_string_buffer(b"".join(PROGRAM))
    program = Filter(len(PROGRAM), ctypes.addressof(code))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(program), 0, 0) != 0:
        raise SystemExit(f"failing_receives: {os.strerror(ctypes.get_errno())}")
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    main(sys.argv[1:])
