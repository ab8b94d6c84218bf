// Fuzz target: every path from the bytes of a received datagram to what is
// shown or answered, the listing line included. Whatever the datagram held, a listed reply is one line
// of printable ASCII and tabs, the markers are found exactly where a plain
// search finds them, and the responder answers exactly the requests that
// are not its own reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device_text.h"
#include "listing_line.h"
#include "protocol.h"
#include "responder.h"

namespace {

// Nothing a terminal acts on: no line end, no other control byte but tab.
bool oneHarmlessLine(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!((byte >= 0x20 && byte <= 0x7E) || byte == '\t')) return false;
    }
    return true;
}

// The reference: the marker compared at every position, byte by byte.
bool holdsMarkerPlainly(const std::string& text, std::string_view marker) {
    for (std::size_t start = 0; start + marker.size() <= text.size(); ++start) {
        std::size_t same = 0;
        while (same < marker.size() && text[start + same] == marker[same]) ++same;
        if (same == marker.size()) return true;
    }
    return false;
}

void require(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(findwerk::kReceiveBufferSize)) return 0;  // the receive refuses these
    const int length = static_cast<int>(size);
    const std::string text(findwerk::receivedView(reinterpret_cast<const char*>(data), length));
    require(text.find('\0') == std::string::npos);

    const bool reply = holdsMarkerPlainly(text, findwerk::kReplyMarker);
    const bool request = holdsMarkerPlainly(text, findwerk::kRequestMarker);
    require(findwerk::holdsMarker(text, findwerk::kReplyMarker) == reply);
    require(findwerk::holdsMarker(text, findwerk::kRequestMarker) == request);

    std::string deviceText;
    require(findwerk::takeDeviceText(text, deviceText) == reply);
    if (reply) {
        require(deviceText == text.substr(findwerk::kReplyMarker.size()));
        require(oneHarmlessLine(findwerk::terminalSafe(deviceText)));
    }

    // The listing line: exactly one line, "#N   " and the device text made
    // safe, then the sender; nothing at all for anything but a reply.
    std::string listing = "kept";
    int counter = 6;
    require(findwerk::appendListingLine(listing, counter, text, 0x0100007Fu) == reply);
    if (reply) {
        const std::string expected = "kept#7   " + findwerk::terminalSafe(deviceText) + "   127.0.0.1\n";
        require(counter == 7 && listing == expected);
        require(oneHarmlessLine(listing.substr(0, listing.size() - 1)));
    } else {
        require(counter == 6 && listing == "kept");
    }

    // The responder answers it exactly when it holds the request marker and
    // does not begin with the reply marker: no reply, its own or another
    // responder's, is ever answered.
    const bool beginsAsReply = text.rfind(findwerk::kReplyMarker, 0) == 0;
    require(findwerk::isRequest(text) == (request && !beginsAsReply));
    return 0;
}
