/* Floors for the listing of replies, in C, beside which the tool is measured.
 *   drain_floor drain   takes the replies queued on UDP port 21999 in batches
 *                       (recvmmsg) and writes a listing line for each to
 *                       standard output, a batch a write; "ready" on standard
 *                       error once bound. Runs until killed.
 *   drain_floor blast RATE SECONDS
 *                       sends replies to 127.0.0.1 port 21999 at RATE a
 *                       second for SECONDS, then prints how many it sent. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kBatch = 64, kSize = 1024 };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static int drain(void) {
    int s = socket(AF_INET, SOCK_DGRAM, 0), bytes = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    struct sockaddr_in local = {.sin_family = AF_INET, .sin_port = htons(21999)};
    if (bind(s, (struct sockaddr *)&local, sizeof local) != 0) return 1;
    fprintf(stderr, "ready\n");
    static char buffers[kBatch][kSize + 1];
    static struct sockaddr_in senders[kBatch];
    static char out[kBatch * (kSize + 64)];
    struct iovec parts[kBatch];
    struct mmsghdr messages[kBatch];
    for (int count = 0;;) {
        for (int i = 0; i < kBatch; ++i) {
            parts[i] = (struct iovec){buffers[i], kSize};
            messages[i].msg_hdr = (struct msghdr){.msg_name = &senders[i], .msg_namelen = sizeof senders[i],
                                                  .msg_iov = &parts[i], .msg_iovlen = 1};
        }
        int got = recvmmsg(s, messages, kBatch, MSG_WAITFORONE, NULL);
        if (got <= 0) continue;
        size_t used = 0;
        for (int i = 0; i < got; ++i) {
            buffers[i][messages[i].msg_len] = 0;
            used += sprintf(out + used, "#%d   %s   %s\n", ++count, buffers[i] + 21, inet_ntoa(senders[i].sin_addr));
        }
        if (write(1, out, used) < 0) return 1;
    }
}

static int blast(double rate, double seconds) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(21999), .sin_addr.s_addr = htonl(0x7F000001)};
    char reply[64];
    long sent = 0;
    const double start = now();
    for (double elapsed = 0; elapsed < seconds; elapsed = now() - start) {
        for (long due = (long)(elapsed * rate); sent < due; ++sent) {
            int length = snprintf(reply, sizeof reply, "0x12D687, QEL Client dev-%ld", sent);
            sendto(s, reply, length, 0, (struct sockaddr *)&to, sizeof to);
        }
    }
    printf("%ld\n", sent);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "drain") == 0) return drain();
    if (argc == 4 && strcmp(argv[1], "blast") == 0) return blast(atof(argv[2]), atof(argv[3]));
    fprintf(stderr, "usage: drain_floor drain | drain_floor blast RATE SECONDS\n");
    return 2;
}
