// Internal to the platform layer: what each operating system implements.
// The public operations in platform.h pass the test seam's hooks first and
// then call these.
#pragma once

#include <vector>

#include "interfaces.h"
#include "platform.h"

namespace plat::sys {

int WSAStartup(std::uint16_t version);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int code);
Socket socket();
bool socketOpened(Socket s);
int setsockopt(Socket s, SocketOption option, const void* value, int length);
// True when the broadcast option is on for `s`.
bool broadcastAllowed(Socket s);
int bind(Socket s, const SockAddrIn& local);
int closesocket(Socket s);
int ioctlsocket(Socket s, SocketControl control, unsigned long* argument);
int recvfrom(Socket s, char* buffer, int length, int flags, SockAddrIn* from, int* fromLength);
// One datagram from `s`, as the system routes it.
int sendto(Socket s, const char* data, int length, int flags, const SockAddrIn& to, int toLength);
// The host's IPv4 interfaces, read afresh; empty when they cannot be read.
std::vector<NetworkInterface> networkInterfaces();
int gethostname(char* name, int length);
void sanitiseStandardStreams();
void wakeOnKey(Socket s);
void prepareKeyboard();
bool kbhit();
int getch();
bool ownsConsoleAlone();
void usleep(unsigned microseconds);

}  // namespace plat::sys
