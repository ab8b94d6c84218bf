#pragma once

namespace findwerk {

// The discovery loop: binds the discovery port, prints the banner, lists
// every reply as it arrives, and on s or S broadcasts a discovery request,
// until the user quits (x, X, or the end of keyboard input). Failures are
// reported on the error stream and end the loop. Returns true when the
// user ended it, false when a failure did.
bool discoverUdp();

}  // namespace findwerk
