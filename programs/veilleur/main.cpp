// veilleur: a signal that reaches a process spinning in a loop (active
// waiting).
//
// The program says it waits actively and spins, keeping one processor busy,
// until SIGUSR1 comes; its handler says so and ends the program with status 0.
//
//     $ veilleur
//     (in a second terminal)  $ top -p <pid>    then    $ kill -USR1 <pid>

#include "arguments.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void interruption(int sig)
{
    // The main flow is spinning, outside any stdio call.
    printf("J'ai ete reveille par le signal %i : %s\n", sig, strsignal(sig));
    puts("Poursuite... \net fin");
    exit(0);
}

int main(int argc, char** argv)
{
    refuse_arguments(argc, argv, "veilleur",
                     "Attente active : tourne dans une boucle vide jusqu a ce que SIGUSR1 arrive");

    // The handler stays installed and SIGUSR1 is held while it runs:
    // signal() on Linux.
    signal(SIGUSR1, interruption);

    // The handler prints on standard output: SIGUSR1 is blocked while the
    // main flow prints there itself, so that it never lands inside a puts.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    puts("Attente active");
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);

    // An empty loop with no effect may be removed by the optimiser; the empty
    // volatile asm counts as one, so the loop stays and spins.
    for (;;)
        __asm__ __volatile__("");
}
