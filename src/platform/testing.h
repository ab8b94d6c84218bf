// A seam for tests: makes chosen platform operations fail with a chosen
// socket error code, scripts the keyboard, and counts what is held open.
// Nothing here is used by the programs themselves.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform.h"

namespace plat::testing {

enum class Operation {
    Startup,
    Socket,
    // Setting each socket option, by the option.
    SetReceiveTimeout,
    SetBroadcast,
    SetReceiveBuffer,
    SetArrivalLink,
    Bind,
    RecvFrom,
    Wait,
    SendTo,
    ListLinks,
    SendToLink,
    CloseSocket,
    GetHostName,
    ReceiveLosses,
};

// The call of `op` on the calling thread after its next `callsToSkip` ones
// fails with `code` pending, without reaching the system, and, where
// `errnum` is not 0, with the runtime's error number set to it (as a
// failing system call would). Several may be armed at once; other threads
// are not affected.
void failCall(Operation op, int code, int callsToSkip = 0, int errnum = 0);
// The first call of `op` on the calling thread once a call of `after` has
// been made there fails with `code` pending: a failure placed by the step
// it follows, not by counting calls.
void failCallAfter(Operation op, int code, Operation after);

// From now on the keyboard delivers the bytes of `keys`, one per _getch,
// and then reports the end of input.
void scriptKeys(const std::string& keys);
// True once the scripted keys have all been taken and the end reported.
bool keysSpent();

// From now on the loop's clock (steadyNow) is made up: it stands still,
// and moves on by `perKey` with each scripted key taken (the end of the
// keys included) and by the time of each usleep, which then does not sleep.
void scriptClock(std::chrono::milliseconds perKey);

// With the clock scripted: from now on each datagram sent takes `each` on
// that clock (the send goes on the wire as it begins, and returns when it
// has passed), and its span is kept for sendSpans.
void scriptSendDuration(std::chrono::milliseconds each);
struct SendSpan {
    std::chrono::steady_clock::time_point began, returned;
};
std::vector<SendSpan> sendSpans();

// From now on networkLinks lists `links` instead of the host's own.
void scriptLinks(const std::vector<NetworkLink>& links);

// Start-ups not yet given back, and sockets not yet closed, since the
// process began.
int startupsHeld();
int socketsOpen();
// Sockets opened, and datagrams sent (sendto and sendtoLink), in all, since
// the process began.
int socketsOpenedInAll();
int datagramsSent();
// Calls of `op` made so far on any thread, since the process began: what a
// test waits on to know that another thread has come that far.
int callsOf(Operation op);

// Disarms every armed failure, the key, clock and link scripts.
void reset();

}  // namespace plat::testing
