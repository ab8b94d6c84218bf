// Services on POSIX systems: a service manager (systemd) runs a program as
// it is, its error stream to the journal; nothing is to be done here.
#include "../system.h"

namespace plat::sys {

bool runAsService(const char* /*name*/, int (* /*work*/)()) { return false; }

}  // namespace plat::sys
