#include "terminal_safe.h"

namespace findwerk {
namespace {

bool shownAsItIs(unsigned char byte) { return (byte >= 0x20 && byte <= 0x7E && byte != '\\') || byte == '\t'; }

}  // namespace

void appendTerminalSafe(std::string& out, std::string_view text) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (shownAsItIs(byte)) continue;
        out.append(text, start, i - start);
        const char escape[4] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]};
        out.append(escape, sizeof escape);
        start = i + 1;
    }
    out.append(text, start, text.size() - start);
}

std::string terminalSafe(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    appendTerminalSafe(safe, text);
    return safe;
}

}  // namespace findwerk
