// The test seam itself: a failure lands on exactly the call it was armed
// for, so that every failure-path test fails the step it names.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using plat::testing::Operation;

class SeamTest : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        ASSERT_EQ(plat::WSAStartup(plat::kWinsockVersion22), 0);
        plat::testing::scriptLinks({});
    }
    void TearDown() override {
        plat::WSACleanup();
        LayerTest::TearDown();
    }
};

// One call of each: 'h' the host-name query, 'l' the link list. What each
// call gave: '.' passed, 'F' failed with the armed code.
std::string callAll(const std::string& calls) {
    std::string outcomes;
    for (const char call : calls) {
        bool failed;
        if (call == 'h') {
            char name[256];
            failed = plat::gethostname(name, sizeof name) != 0;
        } else {
            std::vector<plat::NetworkLink> links;
            failed = plat::networkLinks(links) != 0;
        }
        outcomes += failed ? (plat::WSAGetLastError() == plat::kWSAENETDOWN ? 'F' : '?') : '.';
    }
    return outcomes;
}

TEST_F(SeamTest, AFailureLandsOnTheCallItWasArmedFor) {
    const struct {
        const char* name;
        void (*arm)();
        const char* calls;
        const char* outcomes;
    } cases[] = {
        {"the next call", [] { plat::testing::failCall(Operation::GetHostName, plat::kWSAENETDOWN); }, "hhh", "F.."},
        {"after skipped calls", [] { plat::testing::failCall(Operation::GetHostName, plat::kWSAENETDOWN, 2); },
         "hhhh", "..F."},
        {"other operations pass it by", [] { plat::testing::failCall(Operation::ListLinks, plat::kWSAENETDOWN, 1); },
         "hlhlh", "...F."},
        {"after another operation",
         [] { plat::testing::failCallAfter(Operation::GetHostName, plat::kWSAENETDOWN, Operation::ListLinks); },
         "hlhh", "..F."},
        // The call it waits for is one a skip lets pass: it arms all the same.
        {"after another operation's skipped call",
         [] {
             plat::testing::failCall(Operation::ListLinks, plat::kWSAENETDOWN, 1);
             plat::testing::failCallAfter(Operation::GetHostName, plat::kWSAENETDOWN, Operation::ListLinks);
         },
         "hlhlh", "..FF."},
        // The call it waits for fails itself: it arms all the same.
        {"after another operation's failed call",
         [] {
             plat::testing::failCall(Operation::ListLinks, plat::kWSAENETDOWN);
             plat::testing::failCallAfter(Operation::GetHostName, plat::kWSAENETDOWN, Operation::ListLinks);
         },
         "hlhh", ".FF."},
    };
    for (const auto& c : cases) {
        c.arm();
        EXPECT_EQ(callAll(c.calls), c.outcomes) << c.name;
        plat::testing::reset();
        plat::testing::scriptLinks({});
    }
}

TEST_F(SeamTest, AFailureArmedOnOneThreadLeavesTheOthersAlone) {
    plat::testing::failCall(Operation::GetHostName, plat::kWSAENETDOWN);
    std::string elsewhere;
    std::thread other([&] {
        plat::WSAStartup(plat::kWinsockVersion22);
        elsewhere = callAll("h");
        plat::WSACleanup();
    });
    other.join();
    EXPECT_EQ(elsewhere, ".");
    EXPECT_EQ(callAll("h"), "F");
}

}  // namespace
