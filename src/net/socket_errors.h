#pragma once

#include <chrono>

namespace findwerk {

// The fixed text for a socket error code, or null for a code outside the
// table.
const char* socketErrorText(int code);

// Prints the text for the calling thread's pending socket error code to the
// error stream, with no line end ("unknown error(N)." for a code outside
// the table), then sets the pending code to 0.
void printSocketError();

// Reports, on a line of its own, that receiving on the socket the programs
// call `socketName` keeps failing with `code`: its text from the table,
// "unknown error." for a code outside it.
void reportReceiveFailing(const char* socketName, int code);

// Receive failures in a row on the socket the programs call `socketName`.
// One alone is passed over in silence; one that repeats is reported once
// (reportReceiveFailing) and backed off from: 10 ms at first, twice as
// long after each further failure, up to a second, so that an error that
// does not clear cannot spin a loop.
class ReceiveFailures {
public:
    explicit ReceiveFailures(const char* socketName) : socketName_(socketName) {}
    // Counts a failure with `code`: how long to leave the socket alone
    // now, zero for the first of a row.
    std::chrono::milliseconds failed(int code);
    // A receive that worked ends the row.
    void cleared();

private:
    const char* socketName_;
    int inARow_ = 0;
    std::chrono::milliseconds backOff_{};
    bool reported_ = false;
};

}  // namespace findwerk
