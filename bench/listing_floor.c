/* The floor for listing replies: binds UDP port 21999 and lists every reply
 * as the tool does (listing.h), to standard output, a batch a write, until
 * it is killed; "ready" on standard error once bound.
 *
 * With --watch-keys it also waits on standard input as the tool waits on
 * its keyboard: one poll over the socket and the keys, the keys read and
 * dropped, and after a full batch the next taken before any wait. That is
 * the work a listing that acts on keys at once cannot do without. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include "listing.h"

static int list_watching_keys(int s, struct batch *b) {
    struct pollfd watched[2] = {{.fd = s, .events = POLLIN}, {.fd = 0, .events = POLLIN}};
    for (;;) {
        if (poll(watched, 2, 1000) < 0) return -1;
        if (watched[1].revents) {
            char keys[64];
            if (read(0, keys, sizeof keys) <= 0) watched[1].fd = -1; /* the keys have ended */
        }
        if (!watched[0].revents) continue;
        int got;
        while ((got = list_batch(s, b, 1, 0)) == kBatch) {
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

int main(int argc, char **argv) {
    static struct batch b;
    int s = listener();
    if (s < 0) return 1;
    fprintf(stderr, "ready\n");
    if (argc > 1 && strcmp(argv[1], "--watch-keys") == 0) return list_watching_keys(s, &b) < 0;
    for (;;) {
        if (list_batch(s, &b, 1, 1) < 0) return 1;
    }
}
