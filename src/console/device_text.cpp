#include "device_text.h"

#include "protocol.h"

namespace findwerk {

bool takeDeviceText(const std::string& received, std::string& deviceText) {
    if (!holdsMarker(received, kReplyMarker)) return false;
    deviceText = received.substr(kReplyMarker.size());
    return true;
}

}  // namespace findwerk
