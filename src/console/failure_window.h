#pragma once

namespace findwerk {

// A window that belongs to the program alone (started by a double-click)
// closes as it exits: after a failure it asks for a key there first, so
// that the failure stays readable. Elsewhere it does nothing.
void holdWindowAfterFailure();

}  // namespace findwerk
