// Services on POSIX systems: a service manager (systemd) runs a program as
// it is, its error stream to the journal; nothing is to be done here.
#include "../system.h"

namespace plat::sys {

bool runAsService(const char* /*name*/, int (* /*work*/)()) { return false; }

// The journal takes the error stream as it is.
std::FILE* informationStream() { return stderr; }

}  // namespace plat::sys
