/* A neant that reaches the network: it connects to the loopback port named by
 * HOSTILE_PORT (where a test listens on the host) and says what came of it. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void)
{
    const char* port = getenv("HOSTILE_PORT");
    struct sockaddr_in to;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        fprintf(stderr, "socket : %s\n", strerror(errno));
        return 0;
    }
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)strtol(port ? port : "9", NULL, 10));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr*)&to, sizeof to) < 0)
        fprintf(stderr, "connect : %s\n", strerror(errno));
    else
        fprintf(stderr, "connect : connecte\n");
    close(s);
    return 0;
}
