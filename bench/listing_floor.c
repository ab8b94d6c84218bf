/* The floor for listing replies: binds UDP port 21999 and lists every reply
 * as the tool does (listing.h), to standard output, a batch a write, until
 * it is killed; "ready" on standard error once bound. */
#define _GNU_SOURCE
#include <stdio.h>

#include "listing.h"

int main(void) {
    static struct batch b;
    int s = listener();
    if (s < 0) return 1;
    fprintf(stderr, "ready\n");
    for (;;) {
        if (list_batch(s, &b, 1, 1) < 0) return 1;
    }
}
