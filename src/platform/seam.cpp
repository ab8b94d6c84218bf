// The test seam: failures armed per thread, scripted keys, and counts of
// what is held open. Built only into the unit tests' copy of the layer.
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "seam.h"
#include "system.h"

namespace plat {
namespace {

struct ArmedFailure {
    testing::Operation op;
    std::thread::id thread;
    int code;
    int callsToSkip;
    int errnum;
};

struct Seam {
    std::mutex lock;
    std::vector<ArmedFailure> failures;
    bool keysScripted = false;
    std::string keys;
    std::size_t nextKey = 0;
    bool keysSpent = false;
    bool linksScripted = false;
    std::vector<NetworkLink> links;
    int startupsHeld = 0;
    int socketsOpen = 0;
};

Seam& state() {
    static Seam instance;
    return instance;
}

}  // namespace

namespace seam {

bool failureDue(testing::Operation op) {
    Seam& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto it = s.failures.begin(); it != s.failures.end(); ++it) {
        if (it->op != op || it->thread != std::this_thread::get_id()) continue;
        if (it->callsToSkip > 0) {
            --it->callsToSkip;
            return false;
        }
        const int code = it->code;
        const int errnum = it->errnum;
        s.failures.erase(it);
        sys::WSASetLastError(code);
        if (errnum != 0) errno = errnum;
        return true;
    }
    return false;
}

void countStartups(int change) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().startupsHeld += change;
}

void countSockets(int change) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().socketsOpen += change;
}

bool keysScripted() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().keysScripted;
}

int nextScriptedKey() {
    Seam& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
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

void failCall(Operation op, int code, int callsToSkip, int errnum) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().failures.push_back({op, std::this_thread::get_id(), code, callsToSkip, errnum});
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

int startupsHeld() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().startupsHeld;
}

int socketsOpen() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().socketsOpen;
}

void reset() {
    std::lock_guard<std::mutex> guard(state().lock);
    state().failures.clear();
    state().keysScripted = false;
    state().keys.clear();
    state().nextKey = 0;
    state().keysSpent = false;
    state().linksScripted = false;
    state().links.clear();
}

}  // namespace testing
}  // namespace plat
