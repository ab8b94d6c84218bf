#include "sender.h"

#include <cstdio>

#include "links.h"
#include "platform.h"
#include "protocol.h"
#include "socket_errors.h"
#include "terminal_safe.h"

namespace findwerk {

// Every failure raises the integer 1 once the pending socket error code is
// kept aside: the report comes after the messages and the unwinding, which
// may overwrite it (under mingw a throw leaves it 0).
bool SendMessage(std::string message, int broadcast, const char* pAdress, const LinkIndices& onLinks,
                 const SayUnfitLinks& sayUnfit) {
    bool started = false;
    int failedCode = 0;
    try {
        if (plat::WSAStartup(plat::kWinsockVersion22) != 0) {
            failedCode = plat::WSAGetLastError();
            throw 1;
        }
        started = true;

        const plat::Socket s = plat::socket();
        if (!plat::socketOpened(s)) {
            failedCode = plat::WSAGetLastError();
            std::fprintf(stderr, "Error: Could not open socket.");
            throw 1;
        }

        plat::SockAddrIn destination{};
        destination.sin_family = plat::kAfInet;
        if (broadcast) {
            const std::uint32_t on = 1;
            if (plat::setsockopt(s, plat::SocketOption::Broadcast, &on, sizeof on) != 0) {
                failedCode = plat::WSAGetLastError();
                std::fprintf(stderr, "Error: Could not open set socket to broadcast mode");
                closeSocketKeepingError(s);
                throw 1;
            }
            destination.sin_addr = plat::inet_addr(kBroadcastAddress);
        } else {
            if (pAdress == nullptr) {
                failedCode = plat::WSAGetLastError();
                std::fprintf(stderr, "Error: pAdress=NULL!");
                closeSocketKeepingError(s);
                throw 1;
            }
            destination.sin_addr = plat::inet_addr(pAdress);
        }
        destination.sin_port = plat::hostToNetwork16(kDiscoveryPort);

        const int sent = broadcast ? broadcastOnEveryLink(s, message, destination, onLinks, sayUnfit)
                                   : plat::sendto(s, message.data(), static_cast<int>(message.size()), 0,
                                                  destination, sizeof destination);
        if (sent < 0) {
            failedCode = plat::WSAGetLastError();
            std::fprintf(stderr, "Error: Could send via socket (%d).", broadcast);
            // Both may hold bytes from the network (a host name, an address).
            std::fprintf(stderr, "<%s>, <%s>\n", terminalSafe(message).c_str(),
                         pAdress ? terminalSafe(pAdress).c_str() : "(null)");
            closeSocketKeepingError(s);
            throw 1;
        }

        plat::closesocket(s);
        plat::WSACleanup();
        return true;
    } catch (...) {
        std::fprintf(stderr, "\nEXCEPTION: SendMessage \n");
        plat::WSASetLastError(failedCode);
        printSocketError();
        // Only a start-up of our own is ours to give back; the caller's stays.
        if (started) plat::WSACleanup();
        return false;
    }
}

}  // namespace findwerk
