/* The floor for a search's cost that makes exactly the system calls the
 * tool makes for one, with the least work around them: it listens on UDP
 * port 21999 as the tool does and waits in one poll over that socket, its
 * keys and a pipe (the tool's watch for ending signals); for each byte on
 * standard input it writes the search notice, opens a socket with the
 * broadcast option, reads the links afresh (a dump of the links and one of
 * the addresses from a routing socket of its own, into one 32 KiB
 * buffer), sends the request out of each link named by index, and closes
 * the socket; what arrives on the listening socket (its own requests,
 * looped back) is taken in batches of 64, and before the next wait the
 * socket's drop count is read, at most every 100 ms, as the tool reads it
 * once datagrams were taken. "ready" on standard output once it listens.
 * Usage: search_floor INDEX... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "link_send.h"

static const char request[] = "0x12D687, QEL Discover Host", notice[] = "\nStarte Suche ... \n";
static char part[32768] __attribute__((aligned(4)));

static int dump(int route, unsigned short type, unsigned char family, unsigned sequence) {
    struct {
        struct nlmsghdr header;
        struct ifinfomsg body;
    } ask = {{sizeof ask, type, NLM_F_REQUEST | NLM_F_DUMP, sequence, 0}, {.ifi_family = family}};
    struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
    if (sendto(route, &ask, sizeof ask, 0, (struct sockaddr *)&kernel, sizeof kernel) < 0) return -1;
    for (;;) {
        struct sockaddr_nl from;
        socklen_t length = sizeof from;
        ssize_t size = recvfrom(route, part, sizeof part, MSG_TRUNC, (struct sockaddr *)&from, &length);
        if (size <= 0 || (size_t)size > sizeof part) return -1;
        for (struct nlmsghdr *m = (struct nlmsghdr *)part; NLMSG_OK(m, (size_t)size); m = NLMSG_NEXT(m, size)) {
            if (m->nlmsg_type == NLMSG_DONE) return 0;
            if (m->nlmsg_type == NLMSG_ERROR) return -1;
        }
    }
}

static void search(int count, const int *indices) {
    static unsigned sequence;
    write(2, notice, sizeof notice - 1);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP), on = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    int route = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (dump(route, RTM_GETLINK, AF_UNSPEC, ++sequence) < 0 || dump(route, RTM_GETADDR, AF_INET, ++sequence) < 0) {
        perror("links");
    }
    close(route);
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(21999), .sin_addr.s_addr = INADDR_BROADCAST};
    for (int i = 0; i < count; ++i) {
        if (send_out_of_link(s, &to, request, sizeof request - 1, indices[i], MSG_NOSIGNAL) < 0) perror("sendmsg");
    }
    close(s);
}

static void take_batch(int listener) {
    static char bytes[64][1024];
    struct iovec parts[64];
    struct mmsghdr messages[64];
    struct sockaddr_in senders[64];
    for (int i = 0; i < 64; ++i) {
        parts[i] = (struct iovec){bytes[i], sizeof bytes[i]};
        messages[i].msg_hdr = (struct msghdr){.msg_name = &senders[i], .msg_namelen = sizeof senders[i],
                                              .msg_iov = &parts[i], .msg_iovlen = 1};
    }
    recvmmsg(listener, messages, 64, MSG_DONTWAIT, NULL);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void read_drops(int listener) {
    static double last;
    if (now() - last < 0.1) return;
    last = now();
    unsigned figures[SK_MEMINFO_VARS];
    socklen_t length = sizeof figures;
    getsockopt(listener, SOL_SOCKET, SO_MEMINFO, figures, &length);
}

int main(int argc, char **argv) {
    int count = argc - 1, *indices = calloc((size_t)(count + 1), sizeof *indices), ending[2], queue = 8 << 20;
    for (int i = 0; i < count; ++i) indices[i] = atoi(argv[i + 1]);
    int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    setsockopt(listener, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue);
    struct sockaddr_in here = {.sin_family = AF_INET, .sin_port = htons(21999)};
    if (listener < 0 || bind(listener, (struct sockaddr *)&here, sizeof here) != 0 || pipe2(ending, O_CLOEXEC) != 0) {
        return 1;
    }
    fcntl(listener, F_SETFL, O_NONBLOCK);
    printf("ready\n");
    fflush(stdout);
    struct pollfd watched[3] = {{listener, POLLIN, 0}, {0, POLLIN, 0}, {ending[0], POLLIN, 0}};
    int taken = 0;
    for (;;) {
        if (taken) read_drops(listener);
        taken = 0;
        if (poll(watched, 3, 1000) < 0) return 1;
        if (watched[0].revents) {
            take_batch(listener);
            taken = 1;
        }
        if (watched[1].revents) {
            char key;
            if (read(0, &key, 1) != 1) return 0;
            search(count, indices);
        }
    }
}
