/* The work the tool does for each batch of datagrams, in plain C, for the
 * floors beside which it is measured: take a batch (recvmmsg), and for each
 * datagram pass over one too long for 1024 bytes, cut its text at the
 * first zero byte, pass over it without the reply marker, and append its
 * line "#N   TEXT   ADDRESS\n", the text escaped as the tool escapes it
 * (printable ASCII and tab as they are, every other byte and the backslash
 * as \xNN), the number and address formatted by hand. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kBatch = 64, kSize = 1024 };
static const char kMarker[] = "0x12D687, QEL Client ";

struct batch {
    char bytes[kBatch][kSize];
    struct sockaddr_in senders[kBatch];
    struct iovec parts[kBatch];
    struct mmsghdr messages[kBatch];
    char out[kBatch * (4 * kSize + 64)];
    int count;  /* replies listed so far */
};

static int listener(void) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), bytes = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    struct sockaddr_in local = {.sin_family = AF_INET, .sin_port = htons(21999)};
    return bind(s, (struct sockaddr *)&local, sizeof local) == 0 ? s : -1;
}

static size_t put_decimal(char *out, unsigned value) {
    char digits[12];
    size_t n = 0;
    do digits[n++] = (char)('0' + value % 10); while ((value /= 10) != 0);
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

static size_t put_escaped(char *out, const unsigned char *text, size_t length) {
    static const char hex[] = "0123456789abcdef";
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = text[i];
        if ((c >= 0x20 && c <= 0x7e && c != '\\') || c == '\t') {
            out[used++] = (char)c;
        } else {
            out[used++] = '\\', out[used++] = 'x', out[used++] = hex[c >> 4], out[used++] = hex[c & 15];
        }
    }
    return used;
}

/* Takes one batch (waiting for the first datagram where `wait`) and
 * writes its lines to descriptor `to` in one write. The count taken, or -1. */
static int list_batch(int s, struct batch *b, int to, int wait) {
    for (int i = 0; i < kBatch; ++i) {
        b->parts[i] = (struct iovec){b->bytes[i], kSize};
        b->messages[i].msg_hdr = (struct msghdr){.msg_name = &b->senders[i], .msg_namelen = sizeof b->senders[i],
                                                 .msg_iov = &b->parts[i], .msg_iovlen = 1};
    }
    int got = recvmmsg(s, b->messages, kBatch, wait ? MSG_WAITFORONE : MSG_DONTWAIT, NULL);
    if (got <= 0) return got;
    size_t used = 0;
    for (int i = 0; i < got; ++i) {
        if (b->messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        size_t length = b->messages[i].msg_len;
        const char *zero = memchr(b->bytes[i], 0, length);
        if (zero) length = (size_t)(zero - b->bytes[i]);
        if (!memmem(b->bytes[i], length, kMarker, sizeof kMarker - 1)) continue;
        char *out = b->out + used;
        size_t n = 0;
        out[n++] = '#';
        n += put_decimal(out + n, (unsigned)++b->count);
        memcpy(out + n, "   ", 3), n += 3;
        n += put_escaped(out + n, (const unsigned char *)b->bytes[i] + 21, length - 21);
        memcpy(out + n, "   ", 3), n += 3;
        const unsigned char *a = (const unsigned char *)&b->senders[i].sin_addr.s_addr;
        for (int part = 0; part < 4; ++part) {
            if (part) out[n++] = '.';
            n += put_decimal(out + n, a[part]);
        }
        out[n++] = '\n';
        used += n;
    }
    for (size_t written = 0; written < used;) {
        ssize_t n = write(to, b->out + written, used - written);
        if (n < 0) return -1;
        written += (size_t)n;
    }
    return got;
}
