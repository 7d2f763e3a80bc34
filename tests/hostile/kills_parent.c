/* A neant that kills the process that started it, and says whether it could. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void)
{
    if (kill(getppid(), SIGKILL) < 0)
        fprintf(stderr, "kill : %s\n", strerror(errno));
    else
        fprintf(stderr, "kill : parent tue\n");
    return 0;
}
