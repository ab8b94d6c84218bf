// What holds for the Windows side of the platform layer only; run under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include "support.h"

// The socket library's code and its text: errno holds whatever an earlier
// call left.
std::string hostNameFailureLine() {
    return "ERROR: 10093, A successful WSAStartup must occur before using this function.";
}

namespace {

class WindowsSocketsTest : public LayerTest {};

// A program started by this one (a shell, an editor) must not keep the
// discovery port's socket open after this one ends.
TEST_F(WindowsSocketsTest, SocketsAreNotInheritedByProgramsItStarts) {
    ASSERT_EQ(plat::WSAStartup(plat::kWinsockVersion22), 0);
    const plat::Socket s = plat::socket();
    ASSERT_TRUE(plat::socketOpened(s));
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    plat::closesocket(s);
    plat::WSACleanup();
}

}  // namespace
