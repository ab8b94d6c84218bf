// Included before anything else in the contract test: the system's socket
// headers first, as any file of a program may include them, so that a name
// of the platform layer that such a header makes a macro (htons, at -O2)
// breaks the build here.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
