// Internal to the platform layer: what each operating system implements.
// The public operations in platform.h pass the test seam's hooks first and
// then call these.
#pragma once

#include <vector>

#include "platform.h"

namespace plat::sys {

int WSAStartup(std::uint16_t version);
int WSACleanup();
int WSAGetLastError();
// The seam's failureDue sets an armed code through this, so it is read back as a failure of the
// system's own would be.
void WSASetLastError(int code);
Socket socket();
// On POSIX descriptor 0 counts as opened; only negative ones do not.
bool socketOpened(Socket s);
int setsockopt(Socket s, SocketOption option, const void* value, int length);
int bind(Socket s, const SockAddrIn& local);
int closesocket(Socket s);
int ioctlsocket(Socket s, SocketControl control, unsigned long* argument);
// A datagram longer than `length` fails with kWSAEMSGSIZE; finding nothing fails with
// kWSAEWOULDBLOCK on a non-blocking socket, kWSAETIMEDOUT otherwise.
int recvfrom(Socket s, char* buffer, int length, int flags, SockAddrIn* from, int* fromLength);
// Gives how many of `into` were filled, at most 64 on POSIX; a datagram cut short has length
// kSocketError.
int recvfromBatch(Socket s, ReceivedDatagram* into, int count, BatchWait wait);
int sendto(Socket s, const char* data, int length, int flags, const SockAddrIn& to, int toLength);
int networkLinks(std::vector<NetworkLink>& links);
int sendtoLink(Socket s, const NetworkLink& link, const char* data, int length, const SockAddrIn& to);
int gethostname(char* name, int length);
FailureCause hostNameFailureCause();
void sanitiseStandardStreams();
unsigned waitForInput(Socket s, int timeoutMs);
void prepareKeyboard();
int receiveLosses(Socket s, ReceiveLosses& losses);
void holdEndUntil(std::chrono::steady_clock::time_point until);
int endingSignal();
[[noreturn]] void endAsSignalled();
int getch();
bool ownsConsoleAlone();
bool runAsService(const char* name, int (*work)());
std::FILE* informationStream();
void usleep(unsigned microseconds);

}  // namespace plat::sys
