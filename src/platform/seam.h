// Internal to the platform layer: the hooks through which the test seam
// (testing.h) reaches the public operations. Only the unit tests' build of
// the layer defines FINDWERK_TEST_SEAM; in the programs' build each hook is
// a constant, so they carry no test code and no name of it, whatever the
// optimisation.
#pragma once

#include "platform.h"
#include "testing.h"

#ifdef FINDWERK_TEST_SEAM

namespace plat::seam {
// True when a failure armed for `op` is due now; its code is then pending.
bool failureDue(testing::Operation op);
void countStartups(int change);
void countSockets(int change);
// True while keys are scripted; nextScriptedKey then gives the next one
// (kEndOfInput once the script is spent).
bool keysScripted();
int nextScriptedKey();
// True while the clock is scripted; scriptedNow then gives its time, and
// advanceClock moves it on.
bool clockScripted();
std::chrono::steady_clock::time_point scriptedNow();
void advanceClock(std::chrono::microseconds by);
void countSent();
// True while links are scripted; scriptedLinks then gives them.
bool linksScripted();
std::vector<NetworkLink> scriptedLinks();
}  // namespace plat::seam

#define SEAM_FAILURE_DUE(op) (::plat::seam::failureDue(op))
#define SEAM_COUNT_STARTUPS(change) (::plat::seam::countStartups(change))
#define SEAM_COUNT_SOCKETS(change) (::plat::seam::countSockets(change))
#define SEAM_KEYS_SCRIPTED() (::plat::seam::keysScripted())
#define SEAM_NEXT_SCRIPTED_KEY() (::plat::seam::nextScriptedKey())
#define SEAM_LINKS_SCRIPTED() (::plat::seam::linksScripted())
#define SEAM_CLOCK_SCRIPTED() (::plat::seam::clockScripted())
#define SEAM_SCRIPTED_NOW() (::plat::seam::scriptedNow())
#define SEAM_ADVANCE_CLOCK(by) (::plat::seam::advanceClock(by))
#define SEAM_COUNT_SENT() (::plat::seam::countSent())
#define SEAM_SCRIPTED_LINKS() (::plat::seam::scriptedLinks())

#else

#define SEAM_FAILURE_DUE(op) false
#define SEAM_COUNT_STARTUPS(change) ((void)0)
#define SEAM_COUNT_SOCKETS(change) ((void)0)
#define SEAM_KEYS_SCRIPTED() false
#define SEAM_NEXT_SCRIPTED_KEY() (::plat::kEndOfInput)
#define SEAM_LINKS_SCRIPTED() false
#define SEAM_CLOCK_SCRIPTED() false
#define SEAM_SCRIPTED_NOW() (std::chrono::steady_clock::time_point{})
#define SEAM_ADVANCE_CLOCK(by) ((void)0)
#define SEAM_COUNT_SENT() ((void)0)
#define SEAM_SCRIPTED_LINKS() (std::vector<::plat::NetworkLink>{})

#endif
