#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace findwerk {

// Lists one received datagram when it is a reply: counts it in
// `replyCounter` and appends its listing line to `listing`, the format
// "#%d   %s   %s\n" (the new count, the device text made safe for the
// terminal, the sender's address in network byte order as dotted
// decimal). Anything else is passed over: false, and nothing changed.
// `received` is the datagram's text up to its first zero byte.
bool appendListingLine(std::string& listing, int& replyCounter, std::string_view received, std::uint32_t sender);

}  // namespace findwerk
