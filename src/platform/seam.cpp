// The test seam: failures armed per thread, scripted keys, and counts of
// what is held open. Built only into the unit tests' copy of the layer.
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "seam.h"
#include "system.h"

namespace plat {
namespace {

// One armed failure: the call of `op` on `thread` that fails with `code`, and with errno `errnum`
// where that is nonzero, once `callsToSkip` earlier calls of it have passed.
struct ArmedFailure {
    testing::Operation op;
    std::thread::id thread;
    int code;
    int callsToSkip;
    int errnum;
    bool waitsForAnother = false;  // armed only once a call of `after` is made
    testing::Operation after = testing::Operation::Startup;
};

// Everything the seam holds, shared by all threads under `lock`; reset clears the scripts and the
// armed failures but keeps the counts and `calls`, so those run on across tests.
struct Seam {
    std::mutex lock;
    std::vector<ArmedFailure> failures;
    bool keysScripted = false;
    std::string keys;
    std::size_t nextKey = 0;
    bool keysSpent = false;
    bool linksScripted = false;
    std::vector<NetworkLink> links;
    bool clockScripted = false;
    std::chrono::milliseconds perKey{0};
    // The scripted clock: moved on by perKey at each scripted key read, by sendTakes at each
    // counted send, and by advanceClock.
    std::chrono::steady_clock::time_point now{};
    int startupsHeld = 0;
    int socketsOpen = 0;
    int socketsOpenedInAll = 0;
    int datagramsSent = 0;
    std::map<testing::Operation, int> calls;
    std::chrono::milliseconds sendTakes{0};
    std::vector<testing::SendSpan> sends;
};

Seam& state() {
    static Seam instance;
    return instance;
}

}  // namespace

namespace seam {

// Counts the call, then looks at the first failure armed for `op` on this thread; where it still
// has calls to skip, one is taken off and the call passes, and the search stops there, so a later
// failure for the same op waits its turn. Example: failCall(op, c, 2, 0) lets two calls pass and
// fails the third.
bool failureDue(testing::Operation op) {
    Seam& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.calls[op];
    bool due = false;
    int code = 0;
    int errnum = 0;
    for (auto it = s.failures.begin(); it != s.failures.end(); ++it) {
        if (it->op != op || it->thread != std::this_thread::get_id() || it->waitsForAnother) continue;
        if (it->callsToSkip > 0) {
            --it->callsToSkip;
            break;
        }
        due = true;
        code = it->code;
        errnum = it->errnum;
        // A failure fires once: it is removed as it fires.
        s.failures.erase(it);
        break;
    }
    // Every call of `op`, skipped, failed or passed, arms what waits for it.
    for (ArmedFailure& failure : s.failures) {
        if (failure.waitsForAnother && failure.after == op && failure.thread == std::this_thread::get_id()) {
            failure.waitsForAnother = false;
        }
    }
    // The armed code becomes the pending error; errno is set only where one was armed, so errnum 0
    // leaves errno as it was.
    if (!due) return false;
    sys::WSASetLastError(code);
    if (errnum != 0) errno = errnum;
    return true;
}

void countStartups(int change) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().startupsHeld += change;
}

// socketsOpenedInAll only grows, so a test can tell how many sockets were opened even after all
// are closed.
void countSockets(int change) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().socketsOpen += change;
    if (change > 0) state().socketsOpenedInAll += change;
}

// Without a scripted clock only the count moves. Example: clock at 1h, sendTakes 5ms: the span
// kept is [1h, 1h+5ms] and the clock is left at 1h+5ms.
void countSent() {
    Seam& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.datagramsSent;
    if (!s.clockScripted) return;
    const auto started = s.now;
    s.now += s.sendTakes;
    s.sends.push_back({started, s.now});
}

bool clockScripted() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().clockScripted;
}

std::chrono::steady_clock::time_point scriptedNow() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().now;
}

void advanceClock(std::chrono::microseconds by) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().now += by;
}

bool keysScripted() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().keysScripted;
}

// Every read, even past the end of the script, moves the scripted clock by perKey; once all keys
// are given, each further read gives kEndOfInput and marks the script spent. A byte above 127
// comes back as 128 to 255, not negative.
int nextScriptedKey() {
    Seam& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.clockScripted) s.now += s.perKey;
    if (s.nextKey == s.keys.size()) {
        s.keysSpent = true;
        return kEndOfInput;
    }
    return static_cast<unsigned char>(s.keys[s.nextKey++]);
}

bool linksScripted() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().linksScripted;
}

std::vector<NetworkLink> scriptedLinks() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().links;
}

}  // namespace seam

namespace testing {
namespace {

// One of the seam's counts, read under its lock.
int lockedRead(int Seam::*count) {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().*count;
}

}  // namespace

// Armed for the calling thread only; failures for one op fire in the order they were armed, since
// failureDue stops at the first match.
void failCall(Operation op, int code, int callsToSkip, int errnum) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().failures.push_back({op, std::this_thread::get_id(), code, callsToSkip, errnum});
}

// Armed with no calls to skip and no errno. Where `op` and `after` are the same, the call that
// arms it passes and the next one fails, since failureDue looks for due failures before it arms
// waiting ones.
void failCallAfter(Operation op, int code, Operation after) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().failures.push_back({op, std::this_thread::get_id(), code, 0, 0, true, after});
}

void scriptClock(std::chrono::milliseconds perKey) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().clockScripted = true;
    state().perKey = perKey;
    // The scripted clock starts an hour past the clock's epoch, so a time up to an hour before it
    // still lies at or after the epoch.
    state().now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
}

void scriptSendDuration(std::chrono::milliseconds each) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().sendTakes = each;
    // Earlier spans are dropped, so sendSpans gives only the sends made under this duration.
    state().sends.clear();
}

std::vector<SendSpan> sendSpans() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().sends;
}

void scriptKeys(const std::string& keys) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().keysScripted = true;
    state().keys = keys;
    state().nextKey = 0;
    state().keysSpent = false;
}

bool keysSpent() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().keysSpent;
}

void scriptLinks(const std::vector<NetworkLink>& links) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().linksScripted = true;
    state().links = links;
}

int startupsHeld() { return lockedRead(&Seam::startupsHeld); }

int socketsOpen() { return lockedRead(&Seam::socketsOpen); }

int socketsOpenedInAll() { return lockedRead(&Seam::socketsOpenedInAll); }

int datagramsSent() { return lockedRead(&Seam::datagramsSent); }

// operator[] adds a zero count for an op never called.
int callsOf(Operation op) {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().calls[op];
}

// perKey and the scripted time are kept, but go unused until scriptClock sets them again.
void reset() {
    std::lock_guard<std::mutex> guard(state().lock);
    state().failures.clear();
    state().keysScripted = false;
    state().keys.clear();
    state().nextKey = 0;
    state().keysSpent = false;
    state().linksScripted = false;
    state().links.clear();
    state().clockScripted = false;
    state().sendTakes = std::chrono::milliseconds{0};
    state().sends.clear();
}

}  // namespace testing
}  // namespace plat
