// Fuzz target: every path from the bytes of a received datagram to what is
// shown or answered. The listed line must hold nothing but printable ASCII,
// tabs and line ends, whatever the datagram held.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device_text.h"
#include "protocol.h"

namespace {

bool safeForTerminal(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!((byte >= 0x20 && byte <= 0x7E) || byte == '\t' || byte == '\n')) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(findwerk::kReceiveBufferSize)) return 0;  // the receive refuses these
    const std::string text =
        findwerk::receivedText(reinterpret_cast<const char*>(data), static_cast<int>(size));
    if (text.find('\0') != std::string::npos) std::abort();

    std::string deviceText;
    if (findwerk::takeDeviceText(text, deviceText)) {
        if (deviceText.size() + findwerk::kReplyMarker.size() != text.size()) std::abort();
        const std::string shown = findwerk::terminalSafe(deviceText);
        if (!safeForTerminal(shown)) std::abort();
        char line[8192];
        std::snprintf(line, sizeof line, "#%d   %s   %s\n", 1, shown.c_str(), "127.0.0.1");
    }
    findwerk::holdsMarker(text, findwerk::kRequestMarker);
    return 0;
}
