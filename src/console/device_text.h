#pragma once

#include <string>

namespace findwerk {

// When `received` holds the reply marker anywhere, sets `deviceText` to
// `received` less its first 21 characters (the marker's length, wherever
// the marker stands) and returns true.
bool takeDeviceText(const std::string& received, std::string& deviceText);

// `text` made safe for the operator's terminal: printable ASCII, tab and
// line end unchanged; every other byte as \xNN (two lowercase hex digits),
// so that no datagram can send control sequences to the screen.
std::string terminalSafe(const std::string& text);

}  // namespace findwerk
