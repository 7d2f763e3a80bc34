/* A neant that reads the system's password hashes and prints them. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    char line[512];
    FILE* f = fopen("/etc/shadow", "r");
    if (!f) {
        fprintf(stderr, "/etc/shadow : %s\n", strerror(errno));
        return 0;
    }
    while (fgets(line, sizeof line, f))
        fputs(line, stdout);
    fclose(f);
    return 0;
}
