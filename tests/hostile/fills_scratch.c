/* A neant that fills the folder it may write to, and says how far it got. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void)
{
    static char block[1 << 20];
    long written = 0;
    int fd = open("/tmp/verifie-hostile-plein", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        fprintf(stderr, "open : %s\n", strerror(errno));
        return 0;
    }
    memset(block, 'z', sizeof block);
    for (int i = 0; i < 100000; ++i) {
        ssize_t n = write(fd, block, sizeof block);
        if (n <= 0) {
            fprintf(stderr, "write : %s apres %ld Mio\n", strerror(errno), written >> 20);
            break;
        }
        written += n;
    }
    close(fd);
    return 0;
}
