// dormeur: a signal that wakes a process sleeping in pause (passive waiting).
//
// The program says it falls asleep and sleeps in pause, using no processor
// time, until SIGUSR1 comes; its handler says so and the program ends with
// status 0. Signals ignored by default (a window resize) do not wake it.
//
//     $ dormeur
//     (in a second terminal)  $ top -p <pid>    then    $ kill -USR1 <pid>

#include "arguments.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void interruption(int sig)
{
    // The main flow looks at errno once pause has returned.
    int errno_appelant = errno;
    printf("J ai ete reveille par le signal %i : %s\n", sig, strsignal(sig));
    errno = errno_appelant;
}

int main(int argc, char** argv)
{
    refuse_arguments(argc, argv, "dormeur",
                     "Attente passive : dort dans pause jusqu a ce que SIGUSR1 le reveille");

    // The handler stays installed and SIGUSR1 is held while it runs:
    // signal() on Linux.
    signal(SIGUSR1, interruption);

    // The handler prints on standard output: SIGUSR1 is blocked while the
    // main flow prints there itself, so that it never lands inside a puts. A
    // SIGUSR1 held here runs the handler before pause, which then waits for
    // another one.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    puts("Je m endors (attente passive)");
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);

    pause();
    int raison = errno;

    // From here on the main flow prints until the end (exit flushes too):
    // a later SIGUSR1 stays held.
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    if (raison == EINTR) {
        puts("Poursuite... \net fin");
        exit(0);
    }
    errno = raison;
    perror("Erreur de commande pause : ");
    exit(1);
}
