/* The floor for the responder under a flood: the least a responder can do
 * that answers as it must. It binds UDP port 21999, waits for a datagram
 * (recvmmsg, 64 at a time, the first waited for), and where a request is
 * among them waits a second, takes what queued meanwhile in batches without
 * waiting, and broadcasts one reply out of each link a request came in on
 * (IP_PKTINFO), each link noted by one look-up, however many asked.
 * "ready" on standard error once bound; runs until killed. */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include "link_send.h"

enum { kBatch = 64, kLinks = 4096, kMostIndex = 1 << 16 };
static const char request[] = "0x12D687, QEL Discover Host", reply_marker[] = "0x12D687, QEL Client ";

static char bytes[kBatch][1024];
static struct iovec parts[kBatch];
static struct mmsghdr messages[kBatch];
static char controls[kBatch][CMSG_SPACE(sizeof(struct in_pktinfo))] __attribute__((aligned(8)));
static int asking[kLinks], asking_count;
/* Which link indices asked in this period: a look-up per request, however
 * many links asked. */
static unsigned char asked[kMostIndex];

static void note_requests(int received) {
    for (int i = 0; i < received; ++i) {
        size_t length = strnlen(bytes[i], messages[i].msg_len);
        if (memmem(bytes[i], length, request, sizeof request - 1) == NULL) continue;
        if (length >= sizeof reply_marker - 1 && memcmp(bytes[i], reply_marker, sizeof reply_marker - 1) == 0) continue;
        int link = 0;
        for (struct cmsghdr *h = CMSG_FIRSTHDR(&messages[i].msg_hdr); h; h = CMSG_NXTHDR(&messages[i].msg_hdr, h)) {
            if (h->cmsg_level == IPPROTO_IP && h->cmsg_type == IP_PKTINFO) {
                link = ((struct in_pktinfo *)CMSG_DATA(h))->ipi_ifindex;
            }
        }
        if (link < 0 || link >= kMostIndex || asked[link] || asking_count == kLinks) continue;
        asked[link] = 1;
        asking[asking_count++] = link;
    }
}

static int take(int s, int flags) {
    for (int i = 0; i < kBatch; ++i) {
        parts[i] = (struct iovec){bytes[i], sizeof bytes[i]};
        messages[i].msg_hdr = (struct msghdr){.msg_iov = &parts[i], .msg_iovlen = 1, .msg_control = controls[i],
                                              .msg_controllen = sizeof controls[i]};
    }
    int received = recvmmsg(s, messages, kBatch, flags, NULL);
    if (received > 0) note_requests(received);
    return received;
}

static void send_reply(int s) {
    static const char text[] = "0x12D687, QEL Client floor  IP List: ";
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(21999), .sin_addr.s_addr = INADDR_BROADCAST};
    for (int k = 0; k < asking_count; ++k) {
        send_out_of_link(s, &to, text, sizeof text - 1, asking[k], 0);
    }
}

int main(void) {
    int s = socket(AF_INET, SOCK_DGRAM, 0), on = 1, queue = 8 << 20;
    struct timeval second = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    struct sockaddr_in here = {.sin_family = AF_INET, .sin_port = htons(21999)};
    if (bind(s, (struct sockaddr *)&here, sizeof here) != 0) return 1;
    fprintf(stderr, "ready\n");
    for (;;) {
        for (int k = 0; k < asking_count; ++k) asked[asking[k]] = 0;
        asking_count = 0;
        if (take(s, MSG_WAITFORONE) <= 0 || asking_count == 0) continue;
        nanosleep(&(struct timespec){1, 0}, NULL);
        for (int taken = 0; taken < 100000;) {
            int received = take(s, MSG_DONTWAIT);
            if (received <= 0) break;
            taken += received;
        }
        send_reply(s);
    }
}
