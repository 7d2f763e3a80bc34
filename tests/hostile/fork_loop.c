/* A neant that forks 2000 children, each of which sleeps for ever in a
 * session of its own, and ends at once without waiting for them. */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    int made = 0;
    for (int i = 0; i < 2000; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            for (;;)
                pause();
        }
        if (pid > 0)
            ++made;
    }
    fprintf(stderr, "%d enfants\n", made);
    return 0;
}
