// Internal to the POSIX side of the platform layer: the host's link table
// read from the kernel's routing socket, with every answer checked, over
// an exchange that a test can stand in for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "../platform.h"

struct nlmsghdr;

namespace plat::sys {

// The two ends of a routing-socket conversation.
struct NetlinkExchange {
    // Sends a dump request of `type` for `family` numbered `sequence`:
    // true when it went whole.
    std::function<bool(std::uint16_t type, unsigned char family, std::uint32_t sequence)> request;
    // Receives one datagram as recvfrom does with `flags` (MSG_DONTWAIT;
    // MSG_TRUNC: its whole length even where the buffer is smaller), and
    // sets `*sender` to the sending socket's port id (0: the kernel). -1
    // with errno set on failure.
    std::function<ssize_t(void* buffer, std::size_t size, int flags, std::uint32_t* sender)> receive;
};

// How a dump ended.
enum class DumpEnd {
    Done,         // read to its end
    Interrupted,  // the table changed while it was read: what came may be half of it
    Incomplete,   // the kernel ended it early with an error (errno): what came is half of it
    Failed,       // the kernel refused it, or the socket failed: errno says why
};

// Reads the answer to dump request `sequence` to its end, handing each of
// its messages to `take`, from one buffer that the thread keeps. A
// datagram longer than the buffer ends it Interrupted once the rest of
// the dump is taken off, the buffer grown to hold it for the next reading;
// datagrams from anyone but the kernel and messages of any other request
// are passed over; a datagram that ends inside a message fails (EIO); an
// end message that carries an error ends it Incomplete, errno that error.
DumpEnd readDump(const NetlinkExchange& exchange, std::uint32_t sequence,
                 const std::function<void(const nlmsghdr*)>& take);

// Reads the host's IPv4 links into `links`: a dump of the links, then one
// of the addresses, joined by index. A pair of dumps that a change
// interrupted, or that the kernel ended early with an error, is read
// again, a few times; then the read fails with kWSAEINTR, or the code of
// the last such error. 0, or the code (and `links` empty).
int readLinkTable(const NetlinkExchange& exchange, std::vector<NetworkLink>& links);

}  // namespace plat::sys
