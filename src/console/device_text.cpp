/*
 * Gives the text of a received reply after the reply marker's length, either as a view into it or,
 * through takeDeviceText, as a copy of its own.
 */
#include "device_text.h"

#include "protocol.h"

namespace findwerk {

bool deviceTextOf(std::string_view received, std::string_view& deviceText) {
    // Without the marker, deviceText is left untouched; takeDeviceText keeps that, returning
    // before its assign.
    if (!holdsMarker(received, kReplyMarker)) return false;
    deviceText = received.substr(kReplyMarker.size());
    return true;
}

bool takeDeviceText(const std::string& received, std::string& deviceText) {
    std::string_view view;
    if (!deviceTextOf(received, view)) return false;
    deviceText.assign(view);
    return true;
}

}  // namespace findwerk
