/* One datagram out of one link, named by its index, whatever the routes
 * say (IP_PKTINFO), as the tool and the responder send a broadcast copy:
 * for the floors that send as they do. sendmsg's result. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

static ssize_t send_out_of_link(int s, const struct sockaddr_in *to, const char *text, size_t length, int index,
                                int flags) {
    struct iovec part = {(void *)text, length};
    union { char bytes[CMSG_SPACE(sizeof(struct in_pktinfo))]; struct cmsghdr align; } control;
    memset(&control, 0, sizeof control);
    struct msghdr message = {.msg_name = (void *)to, .msg_namelen = sizeof *to, .msg_iov = &part, .msg_iovlen = 1,
                             .msg_control = control.bytes, .msg_controllen = sizeof control.bytes};
    struct cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
    struct in_pktinfo info = {.ipi_ifindex = index};
    memcpy(CMSG_DATA(header), &info, sizeof info);
    return sendmsg(s, &message, flags);
}
