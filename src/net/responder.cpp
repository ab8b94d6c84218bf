#include "responder.h"

#include <cstdio>

#include "platform.h"
#include "protocol.h"
#include "sender.h"

namespace findwerk {
namespace {

constexpr int kHostNameSize = 1024;

// The host's name; empty, after reporting why, when it cannot be had.
std::string queryHostName() {
    char hostName[kHostNameSize] = {};
    if (plat::gethostname(hostName, kHostNameSize) != 0) {
        const int errnum = plat::errnoValue();
        std::fprintf(stderr, "ERROR: %d, %s", errnum, plat::strerror(errnum));
        return {};
    }
    return hostName;
}

plat::Socket openListenSocket() {
    ListenerStep failed;
    const plat::Socket ListenSocket = openDiscoveryListener(failed);
    switch (failed) {
        case ListenerStep::None:
            break;
        case ListenerStep::Socket:
            std::fprintf(stderr, "Error: listenForPackets - socket() failed.");
            break;
        case ListenerStep::ReceiveTimeout:
            std::fprintf(stderr, "Error: ListenSocket - setsockopt failed");
            break;
        case ListenerStep::Bind:
            std::fprintf(stderr, "bind() failed! Error: ");
            break;
    }
    return ListenSocket;
}

// Answers every request that reaches ListenSocket until a reply cannot be
// sent. Replies go to everyone by broadcast; the asker's address only
// names it in the report of a failed send.
void answerRequests(plat::Socket ListenSocket, const std::string& hostName) {
    for (;;) {
        std::string text;
        plat::SockAddrIn sender{};
        if (receiveDatagram(ListenSocket, text, sender) <= 0) continue;
        const std::string asker = plat::inet_ntoa(sender.sin_addr);
        if (!holdsMarker(text, kRequestMarker)) continue;
        const std::string reply = replyText(hostName);
        plat::usleep(kReplyDelayMicroseconds);
        if (!SendMessage(reply, 1, asker.c_str())) return;
    }
}

}  // namespace

std::string getIpList() { return "  IP List: "; }

std::string replyText(const std::string& hostName) {
    return std::string(kReplyMarker) + hostName + getIpList();
}

void* listenForPackets(void* /*parameter*/) {
    plat::Socket ListenSocket = plat::kInvalidSocket;
    try {
        for (;;) {
            const std::string hostName = queryHostName();
            ListenSocket = openListenSocket();
            if (!plat::socketOpened(ListenSocket)) return nullptr;
            std::fprintf(stderr, "--- Starte discover Thread ---\n");
            answerRequests(ListenSocket, hostName);
            std::fprintf(stderr, "Error: Could send via socket (%d). (Thread)", static_cast<int>(ListenSocket));
            plat::closesocket(ListenSocket);
            ListenSocket = plat::kInvalidSocket;
        }
    } catch (...) {
        std::fprintf(stderr, "EXCEPTION: ThreadFkt Discover UDP  crashed ...");
        if (plat::socketOpened(ListenSocket)) plat::closesocket(ListenSocket);
        return nullptr;
    }
}

}  // namespace findwerk
