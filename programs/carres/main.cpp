// carres: a signal that reaches a process waiting for a key.
//
// The program prints 2, then the square of the last number at each character
// read (Enter counts as one): 4, 16, 256, 65536, then 0 for ever, since the
// squares are computed in 32 bits. SIGUSR1 interrupts the wait; its handler
// prints a long line of "lol", and the wait goes on for the same key.
//
//     $ carres
//     (in a second terminal)  $ kill -USR1 <pid>
//
// End of input (Ctrl-D) ends it with status 0, Ctrl-C by the signal.

#include "arguments.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

static void interruption(int sig)
{
    printf("J'ai ete reveille par le signal %i : %s\n", sig, strsignal(sig));
    puts("Poursuite... \net fin");
    for (int32_t i = 0; i < 500000; ++i)
        printf("lol");
}

int main(int argc, char** argv)
{
    refuse_arguments(
        argc, argv, "carres",
        "Affiche le carre suivant a chaque touche ; SIGUSR1 le surprend pendant qu il attend la touche");

    // The handler stays installed, SIGUSR1 is held while it runs, and the
    // read behind getchar resumes after it: signal() on Linux.
    signal(SIGUSR1, interruption);

    // The handler prints on standard output: SIGUSR1 is blocked while the
    // main flow prints there itself, so that it never lands inside a printf.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);

    int32_t valeur = 2;
    for (;;) {
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        printf("%d \n", valeur);
        sigprocmask(SIG_UNBLOCK, &usr1, nullptr);

        // End of input (or a read error) leaves nothing to wait for.
        if (getchar() == EOF)
            break;

        // Squared modulo 2^32: 65536 * 65536 wraps to 0.
        uint32_t v = static_cast<uint32_t>(valeur);
        valeur = static_cast<int32_t>(v * v);
    }

    // Leaving flushes standard output: no handler inside that either.
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    return 0;
}
