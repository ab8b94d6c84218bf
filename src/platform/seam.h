// Internal to the platform layer: the hooks through which the test seam
// (testing.h) reaches the public operations. Only the unit tests' build of
// the layer defines FINDWERK_TEST_SEAM; in the programs' build every hook is
// a constant that the compiler folds away, so they carry no test code.
#pragma once

#include "platform.h"
#include "testing.h"

namespace plat::seam {

#ifdef FINDWERK_TEST_SEAM
// True when a failure armed for `op` is due now; its code is then pending.
bool failureDue(testing::Operation op);
void countStartups(int change);
void countSockets(int change);
// True while keys are scripted; `key` is then the next one (kEndOfInput
// once the script is spent) when asked for.
bool keysScripted();
int nextScriptedKey();
#else
constexpr bool failureDue(testing::Operation) { return false; }
constexpr void countStartups(int) {}
constexpr void countSockets(int) {}
constexpr bool keysScripted() { return false; }
constexpr int nextScriptedKey() { return kEndOfInput; }
#endif

}  // namespace plat::seam
