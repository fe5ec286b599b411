/* The guest's UDP echo for the kit's checks (busybox has no UDP server):
 * orvik-udp-echo PORT answers every datagram to PORT with "echo:" and the
 * datagram, to the address it came from. Built statically by make_kit.py. */
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: orvik-udp-echo PORT\n");
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in self;
    memset(&self, 0, sizeof self);
    self.sin_family = AF_INET;
    self.sin_port = htons((unsigned short)atoi(argv[1]));
    if (fd < 0 || bind(fd, (struct sockaddr *)&self, sizeof self) != 0) {
        perror("orvik-udp-echo");
        return 1;
    }
    char buf[2048];
    memcpy(buf, "echo:", 5);
    for (;;) {
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf + 5, sizeof buf - 5, 0, (struct sockaddr *)&from, &len);
        if (n < 0) continue;
        sendto(fd, buf, (size_t)n + 5, 0, (struct sockaddr *)&from, len);
    }
}
