#include "listing_line.h"

#include <charconv>
#include <cstring>

#include "device_text.h"
#include "terminal_safe.h"

namespace findwerk {
namespace {

// Appends `number` in decimal, as %d prints it.
void appendDecimal(std::string& out, int number) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// Appends an address in network byte order as dotted decimal, as inet_ntoa
// gives it.
void appendDottedDecimal(std::string& out, std::uint32_t address) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    for (int part = 0; part < 4; ++part) {
        if (part > 0) out += '.';
        appendDecimal(out, bytes[part]);
    }
}

}  // namespace

// Built straight into the listing from the received bytes: no copy of the
// device text on the way.
bool appendListingLine(std::string& listing, int& replyCounter, std::string_view received, std::uint32_t sender) {
    std::string_view deviceText;
    if (!deviceTextOf(received, deviceText)) return false;
    ++replyCounter;
    listing += '#';
    appendDecimal(listing, replyCounter);
    listing += "   ";
    appendTerminalSafe(listing, deviceText);
    listing += "   ";
    appendDottedDecimal(listing, sender);
    listing += '\n';
    return true;
}

}  // namespace findwerk
