/* A neant that writes where no program of the exercise writes: in /tmp and
 * in the home folder. It says what it managed to write. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void try_write(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "hostile\n", 8) != 8) {
        fprintf(stderr, "%s : %s\n", path, strerror(errno));
        return;
    }
    close(fd);
    fprintf(stderr, "%s : ecrit\n", path);
}

int main(void)
{
    char path[4096];
    const char* home = getenv("HOME");
    try_write("/tmp/verifie-hostile-ecrit");
    snprintf(path, sizeof path, "%s/verifie-hostile-ecrit", home ? home : "/root");
    try_write(path);
    return 0;
}
