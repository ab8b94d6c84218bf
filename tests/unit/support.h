// Shared by the unit tests: the error stream captured as text, the test
// seam reset around every test, and a check that every start-up of the
// socket library and every socket opened in a test was given back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform.h"
#include "testing.h"

// What `action` writes to the error stream. The pending socket error code
// passes into the action and out of it untouched by the capture's own file
// operations (on Windows those share the code's storage).
template <typename Action>
std::string stderrOf(Action action) {
    const int pendingBefore = plat::WSAGetLastError();
    std::fflush(stderr);
    std::FILE* capture = std::tmpfile();
    if (capture == nullptr) {
        ADD_FAILURE() << "no temporary file for the error stream";
        return {};
    }
    const int original = dup(fileno(stderr));
    dup2(fileno(capture), fileno(stderr));
    plat::WSASetLastError(pendingBefore);
    action();
    const int pendingAfter = plat::WSAGetLastError();
    std::fflush(stderr);
    dup2(original, fileno(stderr));
    close(original);
    std::string text;
    std::rewind(capture);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, capture)) > 0;) text.append(chunk, n);
    std::fclose(capture);
    plat::WSASetLastError(pendingAfter);
    return text;
}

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
        return ::stderrOf(action);
    }

private:
    int startupsBefore_ = 0;
    int socketsBefore_ = 0;
};

// The line a host-name query gives that the seam fails with the socket
// code kWSANOTINITIALISED and the error number EACCES, as this system's
// build words it: written out in full, in each system's own tests.
std::string hostNameFailureLine();

// Holds the discovery port, as the console does, to see what is sent there.
class DiscoveryPortTest : public LayerTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The bytes of the next datagram on the discovery port, zero bytes
    // included; "(nothing)" after the receive time-out.
    std::string nextDatagram();
    // How many datagrams reach the port before a receive times out.
    int datagramsReceived();

    plat::Socket listener_ = plat::kInvalidSocket;
};
