/*
 * Turns socket error codes into fixed texts and reports failing receives on the error stream.
 * socketErrorText scans the table; printSocketError uses it for the thread's pending code and then
 * clears that code, while reportReceiveFailing uses it for a code it is given. ReceiveFailures
 * keeps, for one socket, how many receives failed in a row, the current back-off and whether the
 * row was reported. The caller calls failed after each receive that fails and cleared after each
 * that works, so every new row starts silent again at 10 ms.
 */
#include "socket_errors.h"

#include <algorithm>
#include <cstdio>

#include "platform.h"

namespace findwerk {
namespace {

// Starting at 10 ms and doubling gives 10, 20, 40 ... 640; the next double, 1280, is capped to
// 1000, so the back-off never exceeds a second.
constexpr std::chrono::milliseconds kFirstBackOff{10};
constexpr std::chrono::milliseconds kLongestBackOff{1000};

struct SocketErrorText {
    int code;
    const char* text;
};

// Looked up by a linear scan where the first entry with the code wins, so the order of entries
// does not matter. A code missing here falls back to the callers' "unknown error" texts.
constexpr SocketErrorText kSocketErrorTexts[] = {
    {plat::kWSAEINTR, "The (blocking) call was canceled through WSACancelBlockingCall."},
    {plat::kWSAEACCES, "The requested address is a broadcast address, but the appropriate flag was not set."},
    {plat::kWSAEFAULT, "The name argument is not a valid part of the user address space."},
    {plat::kWSAEINVAL, "An unknown flag was specified, or MSG_OOB was specified for a socket with SO_OOBINLINE enabled."},
    {plat::kWSAEWOULDBLOCK, "The socket is marked as nonblocking and the requested operation would block."},
    {plat::kWSAEINPROGRESS, "A blocking Windows Sockets 1.1 call is in progress, or the service provider is still processing a callback function."},
    {plat::kWSAENOTSOCK, "The descriptor is not a socket."},
    {plat::kWSAEDESTADDRREQ, "A destination address is required."},
    {plat::kWSAEMSGSIZE, "The socket is message oriented, and the message is larger than the maximum supported by the underlying transport."},
    {plat::kWSAEOPNOTSUPP, "MSG_OOB was specified, but the socket is not stream style such as type SOCK_STREAM, out-of-band data is not supported in the communication domain associated with this socket, or the socket is unidirectional and supports only receive operations."},
    {plat::kWSAEAFNOSUPPORT, "Addresses in the specified family cannot be used with this socket."},
    {plat::kWSAEADDRNOTAVAIL, "The specified address is not available from the local machine."},
    {plat::kWSAENETDOWN, "The network subsystem has failed"},
    {plat::kWSAENETUNREACH, "The network cannot be reached from this host at this time."},
    {plat::kWSAENETRESET, "The connection has been broken due to the remote host resetting."},
    {plat::kWSAECONNABORTED, "The virtual circuit was terminated due to a time-out or other failure. The application should close the socket as it is no longer usable."},
    {plat::kWSAECONNRESET, "The virtual circuit was reset by the remote side executing a 'hard' or 'abortive' close. For UPD sockets, the remote host was unable to deliver a previously sent UDP datagram and responded with a 'Port Unreachable' ICMP packet. The application should close the socket as it is no longer usable."},
    {plat::kWSAENOBUFS, "No buffer space is available."},
    {plat::kWSAENOTCONN, "The socket is not connected (connection-oriented sockets only)"},
    {plat::kWSAESHUTDOWN, "The socket has been shut down; it is not possible to sendto on a socket after shutdown has been invoked with how set to SD_SEND or SD_BOTH."},
    {plat::kWSAETIMEDOUT, "The connection has been dropped, because of a network failure or because the system on."},
    {plat::kWSAEHOSTUNREACH, "The remote host cannot be reached from this host at this time."},
    {plat::kWSANOTINITIALISED, "A successful WSAStartup must occur before using this function."},
    {plat::kWSAHOST_NOT_FOUND, "Authoritative Answer Host not found."},
    {plat::kWSATRY_AGAIN, "Non-Authoritative Host not found, or server failure."},
    {plat::kWSANO_RECOVERY, "Nonrecoverable error occurred."},
    {plat::kWSANO_DATA, "Valid name, no data record of requested type."},
};

}  // namespace

// A null text from the table is replaced here, so the format never receives a null for %s.
void reportReceiveFailing(const char* socketName, int code) {
    const char* text = socketErrorText(code);
    std::fprintf(stderr, "Error: %s - recvfrom failed (%d): %s\n", socketName, code, text ? text : "unknown error.");
}

// Traced from a cleared row: the first failure returns 0. The second reports and returns 10 ms.
// Later failures return 20, 40, 80, 160, 320 and 640 ms, and then 1000 ms each time from the ninth
// failure on.
std::chrono::milliseconds ReceiveFailures::failed(int code) {
    // cleared does not reset backOff_, so the first failure of each row does it here. Otherwise a
    // new row would inherit the previous row's long wait.
    if (++inARow_ == 1) backOff_ = kFirstBackOff;
    if (inARow_ < 2) return std::chrono::milliseconds{0};
    // Only the second failure of a row is reported; cleared re-arms this, so each row that repeats
    // prints exactly one line.
    if (!reported_) {
        reportReceiveFailing(socketName_, code);
        reported_ = true;
    }
    const std::chrono::milliseconds now = backOff_;
    // std::min holds the back-off at 1000 ms once it is reached, so repeated doubling cannot grow
    // it further.
    backOff_ = std::min(backOff_ * 2, kLongestBackOff);
    return now;
}

// Only the row count and the report flag are reset; the back-off is restarted by the next row's
// first failure.
void ReceiveFailures::cleared() {
    inARow_ = 0;
    reported_ = false;
}

// Returns null for any code not in the table, leaving the fallback wording to the caller.
const char* socketErrorText(int code) {
    for (const SocketErrorText& entry : kSocketErrorTexts) {
        if (entry.code == code) return entry.text;
    }
    return nullptr;
}

void printSocketError() {
    const int code = plat::WSAGetLastError();
    if (const char* text = socketErrorText(code)) {
        std::fprintf(stderr, "%s", text);
    } else {
        std::fprintf(stderr, "unknown error(%d).", code);
    }
    // The code is cleared after printing, so a later report shows a code only if something set it
    // anew.
    plat::WSASetLastError(0);
}

}  // namespace findwerk
