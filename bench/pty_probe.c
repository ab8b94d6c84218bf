/* Runs a program on a pseudo-terminal of its own and measures it there,
 * reading all it writes as fast as it comes (a C reader, so that the
 * measure is the program's and not the reader's):
 *   pty_probe startup PROGRAM [ARG...]
 *       "MS KIB CPU": milliseconds from the start to the banner on the
 *       screen, then, after x, the program's peak resident memory, and the
 *       milliseconds of CPU it had taken when the banner showed (its
 *       schedstat, which counts in nanoseconds).
 *   pty_probe keys PRESSES PROGRAM [ARG...]
 *       presses s PRESSES times, 150 to 350 ms apart; for each, "WIRE SCREEN":
 *       milliseconds from the key written to the request leaving by
 *       loopback (the kernel's time of the frame) and to the search notice on
 *       the screen. Then x.
 *   pty_probe run PROGRAM [ARG...]
 *       "pid N" at once; reads the screen, counting listed lines, until its
 *       own standard input ends; then "lines N", and kills the program. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char kBannerEnd[] = "[s]\r\n----------------------------\r\n";
static const char kNotice[] = "Starte Suche ... \r\n";
static const char kRequest[] = "0x12D687, QEL Discover Host";

static double seconds(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* Counts a pattern's occurrences in a stream read in chunks. */
struct matcher {
    const char *pattern;
    size_t length;
    char tail[64];
    size_t kept;
    long seen;
};

static void match(struct matcher *m, const char *chunk, size_t size) {
    static char joined[65536 + 64];
    memcpy(joined, m->tail, m->kept);
    memcpy(joined + m->kept, chunk, size);
    size_t total = m->kept + size;
    for (const char *p = joined; (p = memmem(p, (size_t)(joined + total - p), m->pattern, m->length)) != NULL;
         p += m->length) {
        ++m->seen;
    }
    m->kept = total < m->length - 1 ? total : m->length - 1;
    memcpy(m->tail, joined + total - m->kept, m->kept);
}

static pid_t start(char **argv, int *master) {
    struct winsize size = {40, 120, 0, 0};
    pid_t pid = forkpty(master, NULL, NULL, &size);
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    return pid;
}

/* Reads what the program wrote, into the matchers; 0 at its end. */
static ssize_t take_screen(int master, struct matcher *a, struct matcher *b, long *lines, int *line_start) {
    static char chunk[65536];
    ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) return 0;
    if (a) match(a, chunk, (size_t)n);
    if (b) match(b, chunk, (size_t)n);
    if (lines) {
        for (ssize_t i = 0; i < n; ++i) {
            if (*line_start && chunk[i] == '#') ++*lines;
            *line_start = chunk[i] == '\n';
        }
    }
    return n;
}

static int wait_for_banner(int master, struct matcher *banner) {
    while (banner->seen == 0) {
        if (take_screen(master, banner, NULL, NULL, NULL) == 0) return -1;
    }
    return 0;
}

static int startup(char **argv) {
    struct matcher banner = {kBannerEnd, sizeof kBannerEnd - 1, {0}, 0, 0};
    int master;
    const double begun = seconds(CLOCK_MONOTONIC);
    pid_t pid = start(argv, &master);
    if (pid < 0 || wait_for_banner(master, &banner) != 0) return 1;
    const double took = seconds(CLOCK_MONOTONIC) - begun;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
    FILE *schedstat = fopen(path, "r");
    unsigned long long cpu_nanoseconds = 0;
    if (schedstat == NULL || fscanf(schedstat, "%llu", &cpu_nanoseconds) != 1) return 1;
    fclose(schedstat);
    if (write(master, "x", 1) != 1) return 1;
    while (take_screen(master, NULL, NULL, NULL, NULL) > 0) {
    }
    struct rusage usage;
    int status;
    wait4(pid, &status, 0, &usage);
    printf("%.3f %ld %.3f\n", took * 1000, usage.ru_maxrss, cpu_nanoseconds / 1e6);
    return 0;
}

/* A packet socket on loopback that sees only frames to 255.255.255.255. */
static int broadcasts_on_loopback(void) {
    int tap = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL)), on = 1;
    struct sock_filter code[] = {
        {0x20, 0, 0, 14 + 16}, {0x15, 0, 1, 0xFFFFFFFF}, {0x06, 0, 0, 0x40000}, {0x06, 0, 0, 0},
    };
    struct sock_fprog program = {sizeof code / sizeof code[0], code};
    setsockopt(tap, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
    setsockopt(tap, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    struct sockaddr_ll link = {.sll_family = AF_PACKET, .sll_protocol = htons(ETH_P_ALL),
                               .sll_ifindex = (int)if_nametoindex("lo")};
    return bind(tap, (struct sockaddr *)&link, sizeof link) == 0 ? tap : -1;
}

/* The kernel's time of a request frame leaving, or 0 for another frame. */
static double request_left(int tap) {
    char frame[2048];
    union { char bytes[CMSG_SPACE(sizeof(struct timespec))]; struct cmsghdr align; } control;
    struct sockaddr_ll from;
    struct iovec part = {frame, sizeof frame};
    struct msghdr message = {.msg_name = &from, .msg_namelen = sizeof from, .msg_iov = &part, .msg_iovlen = 1,
                             .msg_control = control.bytes, .msg_controllen = sizeof control.bytes};
    ssize_t n = recvmsg(tap, &message, MSG_DONTWAIT);
    if (n <= 0 || from.sll_pkttype != PACKET_OUTGOING || !memmem(frame, (size_t)n, kRequest, sizeof kRequest - 1)) {
        return 0;
    }
    for (struct cmsghdr *h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SO_TIMESTAMPNS) {
            struct timespec t;
            memcpy(&t, CMSG_DATA(h), sizeof t);
            return t.tv_sec + t.tv_nsec / 1e9;
        }
    }
    return 0;
}

static int keys(int presses, char **argv) {
    struct matcher banner = {kBannerEnd, sizeof kBannerEnd - 1, {0}, 0, 0};
    struct matcher notice = {kNotice, sizeof kNotice - 1, {0}, 0, 0};
    int tap = broadcasts_on_loopback(), master;
    if (tap < 0) return 1;
    pid_t pid = start(argv, &master);
    if (pid < 0 || wait_for_banner(master, &banner) != 0) return 1;
    srand((unsigned)getpid());
    for (int press = 0; press < presses; ++press) {
        const double pause = 0.15 + (rand() % 200) / 1000.0, until = seconds(CLOCK_MONOTONIC) + pause;
        while (seconds(CLOCK_MONOTONIC) < until) {
            struct pollfd screen = {master, POLLIN, 0};
            if (poll(&screen, 1, 5) > 0) take_screen(master, &notice, NULL, NULL, NULL);
            while (request_left(tap) != 0) {
            }
        }
        const long notices = notice.seen;
        const double pressed = seconds(CLOCK_REALTIME), pressed_mono = seconds(CLOCK_MONOTONIC);
        if (write(master, "s", 1) != 1) return 1;
        double wire = 0, screen = 0;
        while (wire == 0 || screen == 0) {
            struct pollfd watched[2] = {{master, POLLIN, 0}, {tap, POLLIN, 0}};
            if (poll(watched, 2, 10000) <= 0) return 1;
            if (watched[0].revents) {
                if (take_screen(master, &notice, NULL, NULL, NULL) == 0) return 1;
                if (screen == 0 && notice.seen > notices) screen = seconds(CLOCK_MONOTONIC) - pressed_mono;
            }
            if (watched[1].revents && wire == 0) {
                const double left = request_left(tap);
                if (left != 0) wire = left - pressed;
            }
        }
        printf("%.3f %.3f\n", wire * 1000, screen * 1000);
        fflush(stdout);
    }
    if (write(master, "x", 1) != 1) return 1;
    while (take_screen(master, NULL, NULL, NULL, NULL) > 0) {
    }
    waitpid(pid, NULL, 0);
    return 0;
}

static int run(char **argv) {
    int master, line_start = 1;
    long lines = 0;
    pid_t pid = start(argv, &master);
    if (pid < 0) return 1;
    printf("pid %d\n", (int)pid);
    fflush(stdout);
    for (;;) {
        struct pollfd watched[2] = {{master, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0 && errno != EINTR) break;
        if (watched[0].revents) take_screen(master, NULL, NULL, &lines, &line_start);
        if (watched[1].revents) {
            char ignored[64];
            if (read(0, ignored, sizeof ignored) <= 0) break;
        }
    }
    printf("lines %ld\n", lines);
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "startup") == 0) return startup(argv + 2);
    if (argc >= 4 && strcmp(argv[1], "keys") == 0) return keys(atoi(argv[2]), argv + 3);
    if (argc >= 3 && strcmp(argv[1], "run") == 0) return run(argv + 2);
    fprintf(stderr, "usage: pty_probe startup|keys PRESSES|run PROGRAM [ARG...]\n");
    return 2;
}
