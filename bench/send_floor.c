/* The bare floor for a search's cost: one sendmsg of the request per link,
 * each naming its link by index, from one socket opened beforehand. Each
 * byte on standard input is one search; "ready" on standard output once
 * the socket is open. Usage: send_floor INDEX... */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link_send.h"

static const char request[] = "0x12D687, QEL Discover Host";

int main(int argc, char **argv) {
    int s = socket(AF_INET, SOCK_DGRAM, 0), on = 1;
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return 1;
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(21999), .sin_addr.s_addr = INADDR_BROADCAST};
    printf("ready\n");
    fflush(stdout);
    char key;
    while (read(0, &key, 1) == 1) {
        for (int i = 1; i < argc; ++i) {
            if (send_out_of_link(s, &to, request, sizeof request - 1, atoi(argv[i]), 0) < 0) perror("sendmsg");
        }
    }
    return 0;
}
