#include "device_text.h"

#include "protocol.h"

namespace findwerk {

bool takeDeviceText(const std::string& received, std::string& deviceText) {
    if (!holdsMarker(received, kReplyMarker)) return false;
    deviceText = received.substr(kReplyMarker.size());
    return true;
}

std::string terminalSafe(const std::string& text) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string safe;
    safe.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte <= 0x7E) || byte == '\t' || byte == '\n') {
            safe += c;
        } else {
            safe += "\\x";
            safe += kHexDigits[byte >> 4];
            safe += kHexDigits[byte & 0x0F];
        }
    }
    return safe;
}

}  // namespace findwerk
