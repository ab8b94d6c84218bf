#pragma once

#include <string>

#include "links.h"

// <windows.h> makes SendMessage a macro for its own SendMessageA: a file
// that included it first would declare and call another name unnoticed.
#ifdef SendMessage
#error "SendMessage is a macro here (from <windows.h>): include sender.h first, or #undef SendMessage"
#endif

namespace findwerk {

// Sends `message` (exactly its bytes, no terminating zero) as one UDP
// datagram to the discovery port: to 255.255.255.255 with the broadcast
// option when `broadcast` is non-zero, else to the dotted-decimal address
// `pAdress`. Starts and releases the socket library and opens and closes
// its own socket. Reports any failure on the error stream, with the socket
// error text, and returns false; never throws. A broadcast goes out of
// every link, or, where `onLinks` lists link indices, out of those alone;
// the links that cannot carry it are handed to `sayUnfit`, and where none
// can, nothing is sent and the result is true (nothing failed).
bool SendMessage(std::string message, int broadcast, const char* pAdress, const LinkIndices& onLinks = {},
                 const SayUnfitLinks& sayUnfit = sayUnfitLinks);

}  // namespace findwerk
