#pragma once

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

}  // namespace findwerk
