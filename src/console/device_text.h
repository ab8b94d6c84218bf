#pragma once

#include <string>
#include <string_view>

#include "terminal_safe.h"

namespace findwerk {

// When `received` holds the reply marker anywhere, sets `deviceText` to
// `received` less its first 21 characters (the marker's length, wherever
// the marker stands) and returns true. The view looks into `received`.
bool deviceTextOf(std::string_view received, std::string_view& deviceText);

// The same, into a string of its own.
bool takeDeviceText(const std::string& received, std::string& deviceText);

}  // namespace findwerk
