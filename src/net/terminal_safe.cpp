#include "terminal_safe.h"

namespace findwerk {

std::string terminalSafe(const std::string& text) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string safe;
    safe.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte <= 0x7E && byte != '\\') || byte == '\t') {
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
