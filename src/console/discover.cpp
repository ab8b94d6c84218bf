#include "discover.h"

#include <cstdio>
#include <string>

#include "device_text.h"
#include "platform.h"
#include "protocol.h"
#include "sender.h"
#include "socket_errors.h"

namespace findwerk {
namespace {

constexpr const char* kVersionText = "V 02.00.06";

void printBanner() {
    std::fprintf(stderr,
                 "----------------------------\n"
                 "   Findwerk [%s]- QEL Morv Geraete\n"
                 "\n"
                 " - Beenden mit [x] oder [strg]+[c]    \n"
                 " - Suche starten mit [s]\n"
                 "----------------------------\n",
                 kVersionText);
}

// Opens the socket that hears replies: bound to the discovery port, with a
// receive time-out so that the keyboard is looked at at least once a
// second. On failure reports it and returns kInvalidSocket.
plat::Socket openReceivingSocket() {
    ListenerStep failed;
    const plat::Socket ReceivingSocket = openDiscoveryListener(failed);
    switch (failed) {
        case ListenerStep::None:
            break;
        case ListenerStep::Socket:
            printSocketError();
            break;
        case ListenerStep::ReceiveTimeout:
            std::fprintf(stderr, "Error: ReceivingSocket - setsockopt failed");
            break;
        case ListenerStep::Bind:
            std::fprintf(stderr, "bind() failed! Error: ");
            printSocketError();
            break;
    }
    return ReceivingSocket;
}

// Waits up to the receive time-out for one datagram and lists it when it
// is a reply. Anything else, time-outs and failed receives included, is
// passed over in silence.
void listReply(plat::Socket ReceivingSocket, int& replyCounter) {
    std::string text;
    plat::SockAddrIn sender{};
    if (receiveDatagram(ReceivingSocket, text, sender) <= 0) return;
    std::string deviceText;
    if (!takeDeviceText(text, deviceText)) return;
    ++replyCounter;
    std::fprintf(stderr, "#%d   %s   %s\n", replyCounter, terminalSafe(deviceText).c_str(),
                 plat::inet_ntoa(sender.sin_addr));
}

void search(int& replyCounter) {
    std::fprintf(stderr, "\nStarte Suche ... \n");
    replyCounter = 0;
    if (!SendMessage(std::string(kRequestMarker), 1, nullptr)) throw "1";
}

// Acts on one key code; returns true when it ends the loop. Dispatch is by
// code alone, so a key that delivers several codes acts once per code.
bool actOnKey(int key, int& replyCounter) {
    switch (key) {
        case 'x':
        case 'X':
        case plat::kEndOfInput:
            return true;
        case 's':
        case 'S':
            search(replyCounter);
            return false;
        default:
            printBanner();
            return false;
    }
}

void shutDown(plat::Socket ReceivingSocket) {
    if (plat::socketOpened(ReceivingSocket)) closeSocketKeepingError(ReceivingSocket);
    plat::WSACleanup();
}

}  // namespace

bool discoverUdp() {
    plat::Socket ReceivingSocket = plat::kInvalidSocket;
    try {
        if (plat::WSAStartup(plat::kWinsockVersion22) != 0) {
            std::fprintf(stderr, "Error at socket()!\n");
            printSocketError();
            plat::WSACleanup();
            return false;
        }
        ReceivingSocket = openReceivingSocket();
        if (!plat::socketOpened(ReceivingSocket)) {
            plat::WSACleanup();
            return false;
        }
        printBanner();

        bool quit = false;
        int replyCounter = 0;
        while (!quit) {
            listReply(ReceivingSocket, replyCounter);
            if (plat::_kbhit()) quit = actOnKey(plat::_getch(), replyCounter);
        }
        shutDown(ReceivingSocket);
        return true;
    } catch (int code) {
        std::fprintf(stderr, "\nEXCEPTION: Discover UDP  ERROR: %d \n", code);
    } catch (...) {
        std::fprintf(stderr, "\nEXCEPTION: Discover UDP  wait end ...");
    }
    shutDown(ReceivingSocket);
    return false;
}

}  // namespace findwerk
