#pragma once

#include <string>

#include "terminal_safe.h"

namespace findwerk {

// When `received` holds the reply marker anywhere, sets `deviceText` to
// `received` less its first 21 characters (the marker's length, wherever
// the marker stands) and returns true.
bool takeDeviceText(const std::string& received, std::string& deviceText);

}  // namespace findwerk
