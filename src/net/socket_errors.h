#pragma once

namespace findwerk {

// The fixed text for a socket error code, or null for a code outside the
// table.
const char* socketErrorText(int code);

// Prints the text for the calling thread's pending socket error code to the
// error stream, with no line end ("unknown error(N)." for a code outside
// the table), then sets the pending code to 0.
void printSocketError();

}  // namespace findwerk
