/* The least a one-shot client does, for scale in bench/ctl_bench.sh: connects to the
 * board over TCP, sends the state request of board 1, reads until the 8-byte reply is
 * in, prints its two data bytes and exits. No options, no checks beyond what a run
 * needs; plain C against the C library only.
 *
 *   oneshot PORT        (the board listens on 127.0.0.1:PORT)
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    struct sockaddr_in board = {0};
    board.sin_family = AF_INET;
    board.sin_port = htons((unsigned short)atoi(argv[1]));
    board.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&board, sizeof board) != 0)
        return 1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static const unsigned char request[] = {0x68, 0x01, 0xA7, 0x01, 0x00, 0xA7, 0x16};
    if (write(fd, request, sizeof request) != (ssize_t)sizeof request)
        return 1;
    unsigned char reply[8];
    size_t got = 0;
    while (got < sizeof reply) {
        const ssize_t n = read(fd, reply + got, sizeof reply - got);
        if (n <= 0)
            return 1;
        got += (size_t)n;
    }
    printf("%02X %02X\n", reply[4], reply[5]);
    close(fd);
    return 0;
}
