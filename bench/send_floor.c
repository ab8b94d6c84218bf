/* The floors for a search's cost: one sendmsg of the request per link, each
 * naming its link by index, from one socket opened beforehand; with
 * --read-links, the host's links read afresh for each search first (a dump
 * of the links and one of the addresses from the routing socket), as a
 * search must. Each byte on standard input is one search; "ready" on
 * standard output once the socket is open.
 * Usage: send_floor [--read-links] INDEX... */
#define _GNU_SOURCE
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char request[] = "0x12D687, QEL Discover Host";

/* One dump of `type` read to its end; the addresses counted, as a search
 * would take them. */
static int dump(int route, unsigned short type, unsigned char family) {
    struct {
        struct nlmsghdr header;
        struct ifinfomsg body;
    } ask = {{sizeof ask, type, NLM_F_REQUEST | NLM_F_DUMP, 0, 0}, {.ifi_family = family}};
    struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
    if (sendto(route, &ask, sizeof ask, 0, (struct sockaddr *)&kernel, sizeof kernel) < 0) return -1;
    static char part[32768] __attribute__((aligned(4)));
    int entries = 0;
    for (;;) {
        ssize_t size = recv(route, part, sizeof part, 0);
        if (size <= 0) return -1;
        for (struct nlmsghdr *m = (struct nlmsghdr *)part; NLMSG_OK(m, (size_t)size); m = NLMSG_NEXT(m, size)) {
            if (m->nlmsg_type == NLMSG_DONE) return entries;
            if (m->nlmsg_type == NLMSG_ERROR) return -1;
            ++entries;
        }
    }
}

static int read_links(void) {
    int route = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    int found = route >= 0 && dump(route, RTM_GETLINK, AF_UNSPEC) >= 0 ? dump(route, RTM_GETADDR, AF_INET) : -1;
    close(route);
    return found;
}

int main(int argc, char **argv) {
    const int reading = argc > 1 && strcmp(argv[1], "--read-links") == 0;
    int s = socket(AF_INET, SOCK_DGRAM, 0), on = 1;
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return 1;
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(21999), .sin_addr.s_addr = INADDR_BROADCAST};
    printf("ready\n");
    fflush(stdout);
    char key;
    while (read(0, &key, 1) == 1) {
        if (reading && read_links() < 0) perror("links");
        for (int i = 1 + reading; i < argc; ++i) {
            struct iovec part = {(void *)request, sizeof request - 1};
            union { char bytes[CMSG_SPACE(sizeof(struct in_pktinfo))]; struct cmsghdr align; } control;
            memset(&control, 0, sizeof control);
            struct msghdr message = {.msg_name = &to, .msg_namelen = sizeof to, .msg_iov = &part, .msg_iovlen = 1,
                                     .msg_control = control.bytes, .msg_controllen = sizeof control.bytes};
            struct cmsghdr *header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = IPPROTO_IP;
            header->cmsg_type = IP_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
            struct in_pktinfo info = {.ipi_ifindex = atoi(argv[i])};
            memcpy(CMSG_DATA(header), &info, sizeof info);
            if (sendmsg(s, &message, 0) < 0) perror("sendmsg");
        }
    }
    return 0;
}
