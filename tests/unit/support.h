// Shared by the unit tests: the error stream captured as text, the test
// seam reset around every test, and a check that every start-up of the
// socket library and every socket opened in a test was given back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform.h"
#include "testing.h"

class LayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::testing::reset();
        plat::WSASetLastError(0);
        startupsBefore_ = plat::testing::startupsHeld();
        socketsBefore_ = plat::testing::socketsOpen();
    }
    void TearDown() override {
        plat::testing::reset();
        EXPECT_EQ(plat::testing::startupsHeld(), startupsBefore_) << "a start-up was not given back";
        EXPECT_EQ(plat::testing::socketsOpen(), socketsBefore_) << "a socket was left open";
    }

    template <typename Action>
    static std::string stderrOf(Action action) {
        ::testing::internal::CaptureStderr();
        action();
        return ::testing::internal::GetCapturedStderr();
    }

private:
    int startupsBefore_ = 0;
    int socketsBefore_ = 0;
};
