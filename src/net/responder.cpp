#include "responder.h"

#include <cstdio>

#include "platform.h"
#include "protocol.h"
#include "sender.h"

namespace findwerk {
namespace {

constexpr int kHostNameSize = 1024;
// At most this many queued datagrams are dropped before a reply, so that a
// flood that never pauses still gets its reply about once a second.
constexpr int kMostDroppedBeforeReply = 100000;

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

// Takes the datagrams already queued on ListenSocket off without answering
// them: the reply about to go out is a broadcast that every asker hears.
// Too long and empty datagrams are passed over like any other.
void dropQueuedDatagrams(plat::Socket ListenSocket) {
    const int pending = plat::WSAGetLastError();
    unsigned long nonBlocking = 1;
    if (plat::ioctlsocket(ListenSocket, plat::SocketControl::NonBlocking, &nonBlocking) == 0) {
        char buffer[kReceiveBufferSize];
        for (int dropped = 0; dropped < kMostDroppedBeforeReply; ++dropped) {
            const int result = plat::recvfrom(ListenSocket, buffer, kReceiveBufferSize, 0, nullptr, nullptr);
            if (result < 0 && plat::WSAGetLastError() != plat::WSAEMSGSIZE) break;
        }
        nonBlocking = 0;
        plat::ioctlsocket(ListenSocket, plat::SocketControl::NonBlocking, &nonBlocking);
    }
    plat::WSASetLastError(pending);
}

// Answers the requests that reach ListenSocket until a reply cannot be
// sent. Replies go to everyone by broadcast, so one reply answers every
// request that arrived before it; the asker's address only names it in
// the report of a failed send.
void answerRequests(plat::Socket ListenSocket, const std::string& hostName) {
    const std::string reply = replyText(hostName);
    for (;;) {
        std::string text;
        plat::SockAddrIn sender{};
        const int received = receiveDatagram(ListenSocket, text, sender);
        if (received <= 0) continue;
        const std::string asker = plat::inet_ntoa(sender.sin_addr);
        if (!isRequest(text, received, reply)) continue;
        plat::usleep(kReplyDelayMicroseconds);
        dropQueuedDatagrams(ListenSocket);
        if (!SendMessage(reply, 1, asker.c_str())) return;
    }
}

}  // namespace

bool isRequest(const std::string& text, int length, const std::string& ownReply) {
    if (!holdsMarker(text, kRequestMarker)) return false;
    return !(static_cast<std::size_t>(length) == ownReply.size() && text == ownReply);
}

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
        // Nothing raises here today but exhausted memory (SendMessage reports
        // and returns). The handler stays so that a thread running this never
        // ends its process by an exception that escapes it.
        std::fprintf(stderr, "EXCEPTION: ThreadFkt Discover UDP  crashed ...");
        if (plat::socketOpened(ListenSocket)) plat::closesocket(ListenSocket);
        return nullptr;
    }
}

}  // namespace findwerk
