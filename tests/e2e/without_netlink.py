"""without_netlink.py PROGRAM [ARG...]

Runs PROGRAM under a seccomp filter that refuses socket(AF_NETLINK, ...)
with EPERM, as a sandbox may: the program cannot read the host's links."""
import ctypes
import os
import platform
import struct
import sys

PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
AUDIT_ARCH_X86_64, SYS_SOCKET, AF_NETLINK, EPERM = 0xC000003E, 41, 16, 1
LOAD, JUMP_IF_EQUAL, RETURN = 0x20, 0x15, 0x06
ALLOW, FAIL_WITH_ERRNO = 0x7FFF0000, 0x00050000


def instruction(code, k, jump_true=0, jump_false=0):
    return struct.pack("HBBI", code, jump_true, jump_false, k)


def system_call_loaded():
    """A filter's start: a call of another architecture passes; for the
    rest, the system call's number is loaded for what follows."""
    return [
        instruction(LOAD, 4),                           # the architecture
        instruction(JUMP_IF_EQUAL, AUDIT_ARCH_X86_64, 1, 0),
        instruction(RETURN, ALLOW),
        instruction(LOAD, 0),                           # the system call
    ]


PROGRAM = system_call_loaded() + [
    instruction(JUMP_IF_EQUAL, SYS_SOCKET, 0, 3),
    instruction(LOAD, 16),                              # its first argument
    instruction(JUMP_IF_EQUAL, AF_NETLINK, 0, 1),
    instruction(RETURN, FAIL_WITH_ERRNO | EPERM),
    instruction(RETURN, ALLOW),
]


class Filter(ctypes.Structure):
    _fields_ = [("length", ctypes.c_ushort), ("instructions", ctypes.c_void_p)]


def run_filtered(name, instructions, argv):
    """Runs argv under the seccomp filter made of instructions; name says
    whose complaint it is."""
    if platform.machine() != "x86_64":
        raise SystemExit(f"{name}: only for x86_64")
    code = ctypes.create_string_buffer(b"".join(instructions))
    program = Filter(len(instructions), ctypes.addressof(code))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(program), 0, 0) != 0:
        raise SystemExit(f"{name}: {os.strerror(ctypes.get_errno())}")
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    run_filtered("without_netlink", PROGRAM, sys.argv[1:])
