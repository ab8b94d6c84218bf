/* The floor for start-up, memory and keys: the least a program does that
 * acts as the tool does. It binds UDP port 21999, puts the terminal in
 * single-key mode, prints the banner and then, in one poll over the socket
 * and the keyboard, lists replies (listing.h) and acts on keys: s prints
 * the search notice and broadcasts the request from a socket opened
 * beforehand, x ends, any other key prints the banner again. */
#define _GNU_SOURCE
#include <poll.h>
#include <stdio.h>
#include <termios.h>

#include "listing.h"

static const char banner[] =
    "----------------------------\n"
    "   Findwerk [V 02.00.06]- QEL Morv Geraete\n"
    "\n"
    " - Beenden mit [x] oder [strg]+[c]    \n"
    " - Suche starten mit [s]\n"
    "----------------------------\n";
static const char notice[] = "\nStarte Suche ... \n";
static const char request[] = "0x12D687, QEL Discover Host";

int main(void) {
    static struct batch b;
    int s = listener(), sender = socket(AF_INET, SOCK_DGRAM, 0), on = 1;
    if (s < 0 || setsockopt(sender, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return 1;
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(21999), .sin_addr.s_addr = INADDR_BROADCAST};
    struct termios saved, single;
    int terminal = tcgetattr(0, &saved) == 0;
    if (terminal) {
        single = saved;
        single.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        single.c_iflag &= ~(tcflag_t)IXON;
        single.c_cc[VMIN] = 1, single.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &single);
    }
    if (write(2, banner, sizeof banner - 1) < 0) return 1;
    for (;;) {
        struct pollfd watched[2] = {{s, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(watched, 2, 1000) < 0) continue;
        if (watched[0].revents) list_batch(s, &b, 2, 0);
        if (!watched[1].revents) continue;
        char key;
        if (read(0, &key, 1) != 1 || key == 'x' || key == 'X') break;
        if (key == 's' || key == 'S') {
            if (write(2, notice, sizeof notice - 1) < 0) break;
            b.count = 0;
            sendto(sender, request, sizeof request - 1, 0, (struct sockaddr *)&to, sizeof to);
        } else if (write(2, banner, sizeof banner - 1) < 0) {
            break;
        }
    }
    if (terminal) tcsetattr(0, TCSANOW, &saved);
    return 0;
}
