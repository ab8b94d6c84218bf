#pragma once

#include <string>
#include <string_view>

namespace findwerk {

// `text` from the network made safe for the operator's terminal: printable
// ASCII and tab unchanged; every other byte, the line end included, and the
// backslash as \xNN (two lowercase hex digits). No datagram can then send
// control sequences to the screen or print a line of its own, and a text
// that itself reads "\x1b" shows as "\x5cx1b", never as an escaped ESC.
std::string terminalSafe(std::string_view text);

// The same, appended to `out` in place, with no string of its own.
void appendTerminalSafe(std::string& out, std::string_view text);

}  // namespace findwerk
