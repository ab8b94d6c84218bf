/*
 * Pins the operator-visible text of printSocketError and the reporting rules of ReceiveFailures.
 * For each code in the table, the printed text has no trailing newline and the pending code is
 * cleared afterwards. Any code not in the table gives "unknown error(N).". ReceiveFailures is
 * driven through two rows of failures, checking both its waits and what it writes to the error
 * stream.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "socket_errors.h"
#include "support.h"

namespace {

// One row of the table: a code's number and the exact text expected for it.
struct ErrorText {
    int code;
    const char* text;
};

// The texts the operator sees, byte for byte, odd spellings included, by
// the codes' numbers, so that a wrong value behind a name shows here.
const ErrorText kExpected[] = {
    {10004, "The (blocking) call was canceled through WSACancelBlockingCall."},
    {10013, "The requested address is a broadcast address, but the appropriate flag was not set."},
    {10014, "The name argument is not a valid part of the user address space."},
    {10022, "An unknown flag was specified, or MSG_OOB was specified for a socket with SO_OOBINLINE enabled."},
    {10035, "The socket is marked as nonblocking and the requested operation would block."},
    {10036, "A blocking Windows Sockets 1.1 call is in progress, or the service provider is still processing a callback function."},
    {10038, "The descriptor is not a socket."},
    {10039, "A destination address is required."},
    {10040, "The socket is message oriented, and the message is larger than the maximum supported by the underlying transport."},
    {10045, "MSG_OOB was specified, but the socket is not stream style such as type SOCK_STREAM, out-of-band data is not supported in the communication domain associated with this socket, or the socket is unidirectional and supports only receive operations."},
    {10047, "Addresses in the specified family cannot be used with this socket."},
    {10049, "The specified address is not available from the local machine."},
    {10050, "The network subsystem has failed"},
    {10051, "The network cannot be reached from this host at this time."},
    {10052, "The connection has been broken due to the remote host resetting."},
    {10053, "The virtual circuit was terminated due to a time-out or other failure. The application should close the socket as it is no longer usable."},
    {10054, "The virtual circuit was reset by the remote side executing a 'hard' or 'abortive' close. For UPD sockets, the remote host was unable to deliver a previously sent UDP datagram and responded with a 'Port Unreachable' ICMP packet. The application should close the socket as it is no longer usable."},
    {10055, "No buffer space is available."},
    {10057, "The socket is not connected (connection-oriented sockets only)"},
    {10058, "The socket has been shut down; it is not possible to sendto on a socket after shutdown has been invoked with how set to SD_SEND or SD_BOTH."},
    {10060, "The connection has been dropped, because of a network failure or because the system on."},
    {10065, "The remote host cannot be reached from this host at this time."},
    {10093, "A successful WSAStartup must occur before using this function."},
    {11001, "Authoritative Answer Host not found."},
    {11002, "Non-Authoritative Host not found, or server failure."},
    {11003, "Nonrecoverable error occurred."},
    {11004, "Valid name, no data record of requested type."},
};

class SocketErrorTest : public LayerTest {};

// Each code is set, printed once, and then checked to be cleared, so no row inherits an earlier
// code.
TEST_F(SocketErrorTest, PrintsTheTextOfEveryCodeInTheTableAndClearsIt) {
    for (const ErrorText& row : kExpected) {
        plat::WSASetLastError(row.code);
        EXPECT_EQ(stderrOf([] { findwerk::printSocketError(); }), row.text) << row.code;
        EXPECT_EQ(plat::WSAGetLastError(), 0) << row.code;
    }
}

// The list holds 0, a negative code, numbers just outside the table's ranges (13, 10003, 11005)
// and named codes the table lacks.
TEST_F(SocketErrorTest, CodesOutsideTheTableTakeTheUnknownLine) {
    for (const int code : {0, plat::kWSAEADDRINUSE, plat::kWSAVERNOTSUPPORTED, 13, 10003, 11005, -1}) {
        EXPECT_EQ(stderrOf([&] {
                      plat::WSASetLastError(code);
                      findwerk::printSocketError();
                  }),
                  "unknown error(" + std::to_string(code) + ").");
    }
}

// The first call clears the code, so the second one prints the unknown line for 0.
TEST_F(SocketErrorTest, ASecondCallInARowReportsZero) {
    const std::string both = stderrOf([] {
        plat::WSASetLastError(plat::kWSAENETUNREACH);
        findwerk::printSocketError();
        findwerk::printSocketError();
    });
    EXPECT_EQ(both, "The network cannot be reached from this host at this time.unknown error(0).");
}

// A receive that keeps failing: the first of a row passes in silence and
// at once; the second says so once, with its code, and each after waits
// twice as long as the one before, up to a second. A receive that works
// ends the row, and the next row starts afresh.
TEST_F(SocketErrorTest, RepeatedReceiveFailuresAreSaidOnceAndBackedOffFrom) {
    using std::chrono::milliseconds;
    // The name passed here is the one that appears in each message.
    findwerk::ReceiveFailures failures("ListenSocket");
    std::vector<milliseconds> waits;
    const std::string said = stderrOf([&] {
        // Tracing the waits: the first failure of a row waits 0, the second 10 ms, and each later
        // one doubles to 20, 40 and on up to 640. The next doubling would be 1280, so it is capped
        // at 1000, and the tenth failure stays at 1000.
        for (int i = 0; i < 10; ++i) waits.push_back(failures.failed(plat::kWSAENOBUFS));
        // Clearing ends the row, so the NETDOWN failures restart at 0, then 10, then 20.
        failures.cleared();
        for (int i = 0; i < 3; ++i) waits.push_back(failures.failed(plat::kWSAENETDOWN));
    });
    const std::vector<milliseconds> expected = {
        milliseconds(0),   milliseconds(10),  milliseconds(20),   milliseconds(40),   milliseconds(80),
        milliseconds(160), milliseconds(320), milliseconds(640),  milliseconds(1000), milliseconds(1000),
        milliseconds(0),   milliseconds(10),  milliseconds(20)};
    EXPECT_EQ(waits, expected);
    // Only the second failure of each row is printed, with its code in brackets, the table's text
    // and a newline.
    EXPECT_EQ(said,
              "Error: ListenSocket - recvfrom failed (10055): No buffer space is available.\n"
              "Error: ListenSocket - recvfrom failed (10050): The network subsystem has failed\n");
}

}  // namespace
