// The console keyboard on Windows: the runtime's own console functions.
#include <conio.h>

#include "../system.h"

namespace plat::sys {

void prepareKeyboard() {}
bool kbhit() { return ::_kbhit() != 0; }
int getch() { return ::_getch(); }

}  // namespace plat::sys
