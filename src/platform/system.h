// Internal to the platform layer: what each operating system implements.
// The public operations in platform.h pass the test seam first and then
// call these.
#pragma once

#include "platform.h"

namespace plat::sys {

int WSAStartup(std::uint16_t version);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int code);
Socket socket();
bool socketOpened(Socket s);
int setsockopt(Socket s, SocketOption option, const void* value, int length);
int bind(Socket s, const SockAddrIn& local);
int closesocket(Socket s);
int recvfrom(Socket s, char* buffer, int length, int flags, SockAddrIn* from, int* fromLength);
int sendto(Socket s, const char* data, int length, int flags, const SockAddrIn& to, int toLength);
int gethostname(char* name, int length);
void prepareKeyboard();
bool kbhit();
int getch();
void usleep(unsigned microseconds);

}  // namespace plat::sys
