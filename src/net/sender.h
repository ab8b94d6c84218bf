#pragma once

#include <string>

namespace findwerk {

// Sends `message` (exactly its bytes, no terminating zero) as one UDP
// datagram to the discovery port: to 255.255.255.255 with the broadcast
// option when `broadcast` is non-zero, else to the dotted-decimal address
// `pAdress`. Starts and releases the socket library and opens and closes
// its own socket. Reports any failure on the error stream, with the socket
// error text, and returns false; never throws.
bool SendMessage(std::string message, int broadcast, const char* pAdress);

}  // namespace findwerk
