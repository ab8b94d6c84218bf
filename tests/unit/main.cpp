// The unit tests open real sockets and broadcast. They refuse to run
// anywhere but inside a private network namespace holding only loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The interfaces of this network namespace, as the kernel lists them.
bool onlyLoopback() {
    std::ifstream devices("/proc/self/net/dev");
    if (!devices) return !std::filesystem::exists("/proc");
    std::string line;
    std::getline(devices, line);
    std::getline(devices, line);
    while (std::getline(devices, line)) {
        const auto colon = line.find(':');
        const auto start = line.find_first_not_of(' ');
        if (colon == std::string::npos || line.substr(start, colon - start) != "lo") return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!testing::GTEST_FLAG(list_tests) && !onlyLoopback()) {
        std::fprintf(stderr, "unit_tests: run me inside a private network namespace (tests/netns/run)\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
