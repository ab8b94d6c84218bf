// Included before anything else in the contract test: the system's socket
// and console headers first, as any file of a program may include them, so
// that a name of the platform layer that such a header makes a macro
// breaks the build here.
#pragma once

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <conio.h>
