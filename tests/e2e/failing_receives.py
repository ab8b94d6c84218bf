"""failing_receives.py PROGRAM [ARG...]

Runs PROGRAM under a seccomp filter that fails every recvmmsg call with
ENOMEM: a receive error that never clears, while what is queued stays
queued and the socket keeps reporting it readable."""
import sys

from without_netlink import (ALLOW, FAIL_WITH_ERRNO, JUMP_IF_EQUAL, RETURN, instruction, run_filtered,
                             system_call_loaded)

SYS_RECVMMSG, ENOMEM = 299, 12

PROGRAM = system_call_loaded() + [
    instruction(JUMP_IF_EQUAL, SYS_RECVMMSG, 0, 1),
    instruction(RETURN, FAIL_WITH_ERRNO | ENOMEM),
    instruction(RETURN, ALLOW),
]

if __name__ == "__main__":
    run_filtered("failing_receives", PROGRAM, sys.argv[1:])
