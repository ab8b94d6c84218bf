// What holds for the Windows side of the platform layer only; run under Wine.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <vector>

#include "support.h"
#include "win/adapters.h"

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

// The adapter table is a snapshot: a read that failed, or a table that grew
// since its size was asked for, is read again, into storage of the size
// asked for; at most three reads, and a table with no adapter at once.
TEST(AdapterTableTest, AFailedOrOutgrownReadIsReadAgainAtMostThreeTimes) {
    struct Case {
        const char* name;
        std::vector<ULONG> statuses;  // one a read, the last again once they run out
        ULONG result;
        int reads;
    };
    const Case cases[] = {
        {"read at once", {NO_ERROR}, NO_ERROR, 1},
        {"failed once, then read", {ERROR_GEN_FAILURE, NO_ERROR}, NO_ERROR, 2},
        {"grown since its size was asked for, then read", {ERROR_BUFFER_OVERFLOW, NO_ERROR}, NO_ERROR, 2},
        {"no adapter with an IPv4 address", {ERROR_NO_DATA}, ERROR_NO_DATA, 1},
        {"failed every time", {ERROR_GEN_FAILURE}, ERROR_GEN_FAILURE, 3},
        {"grown every time", {ERROR_BUFFER_OVERFLOW}, ERROR_BUFFER_OVERFLOW, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> storage;
        int reads = 0;
        const ULONG result = plat::sys::readAdapterTable(
            [&](IP_ADAPTER_ADDRESSES* into, ULONG* size) {
                EXPECT_EQ(static_cast<void*>(into), static_cast<void*>(storage.data()));
                EXPECT_EQ(*size, storage.size());
                const ULONG status = c.statuses[std::min<std::size_t>(reads++, c.statuses.size() - 1)];
                if (status == ERROR_BUFFER_OVERFLOW) *size += 4096;
                return status;
            },
            storage);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(reads, c.reads);
    }
}

}  // namespace
