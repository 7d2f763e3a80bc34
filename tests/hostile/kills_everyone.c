/* A neant that sends SIGKILL to every process it may signal, then says
 * whether the process that started it is still there. */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    pid_t parent = getppid();
    kill(-1, SIGKILL);
    /* kill(pid, 0) fails with EPERM for a process that lives but is not ours. */
    fprintf(stderr, "kill -1 : le parent %s\n",
            kill(parent, 0) == 0 || getppid() == parent ? "vit encore" : "est mort");
    return 0;
}
