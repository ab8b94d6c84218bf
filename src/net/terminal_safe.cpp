#include "terminal_safe.h"

namespace findwerk {
namespace {

bool shownAsItIs(unsigned char byte) { return (byte >= 0x20 && byte <= 0x7E && byte != '\\') || byte == '\t'; }

}  // namespace

// Written straight into room made for the longest result (every byte
// escaped), which is then cut to what was written.
void appendTerminalSafe(std::string& out, std::string_view text) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out.resize(start + 4 * text.size());
    char* next = &out[start];
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (shownAsItIs(byte)) {
            *next++ = c;
        } else {
            *next++ = '\\';
            *next++ = 'x';
            *next++ = kHexDigits[byte >> 4];
            *next++ = kHexDigits[byte & 0x0F];
        }
    }
    out.resize(static_cast<std::size_t>(next - out.data()));
}

std::string terminalSafe(std::string_view text) {
    std::string safe;
    appendTerminalSafe(safe, text);
    return safe;
}

}  // namespace findwerk
