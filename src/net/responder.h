#pragma once

#include <string>
#include <string_view>

namespace findwerk {

// Answers discovery requests the way a device does: listens on the
// discovery port and, one second after each request, broadcasts a reply
// carrying this host's name out of the links the requests came in on. Written as a thread
// start routine; the parameter is not used. The caller must hold a start-up
// of the socket library for as long as it runs. Returns null, and only after
// a listener set-up failure or an exception; a reply that cannot be sent
// starts it over with a fresh host name and socket.
void* listenForPackets(void* parameter);

// True when a datagram whose text (up to its first zero byte) is `text`
// asks for a reply: it holds the request marker and does not begin with
// the reply marker. A reply is never a request, whatever follows its
// marker: a responder hears its own broadcast and other responders', and
// a host name may hold the request marker.
bool isRequest(std::string_view text);

// The address-list text that closes every reply: "  IP List: ".
std::string getIpList();

// The reply this host sends: the reply marker, its name, the address list.
std::string replyText(const std::string& hostName);

}  // namespace findwerk
