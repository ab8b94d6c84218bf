// Internal to the Windows side of the platform layer: the adapter table
// read as a snapshot, over a read that a test can stand in for.
#pragma once

#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include <functional>
#include <vector>

namespace plat::sys {

// Reads the adapter table into `into`, `*size` bytes long, as
// GetAdaptersAddresses does: its status, and where the table did not fit,
// the size it needs in `*size`.
using AdapterTableRead = std::function<ULONG(IP_ADAPTER_ADDRESSES* into, ULONG* size)>;

// Reads the adapter table into `storage` with `read`, at most three times:
// again where it grew since its size was asked for, or where the read
// failed (under load one fails now and then); a table with no adapter
// (ERROR_NO_DATA) is read once. The last read's status.
ULONG readAdapterTable(const AdapterTableRead& read, std::vector<unsigned char>& storage);

}  // namespace plat::sys
