// alterneur: mutual exclusion with one System V semaphore.
//
// The semaphore of key 414 is set to 1, then the process forks. Father and
// child take the unit, hold it four seconds, give it back and stay away five
// seconds, three times each; the father starts three seconds late, so the
// holders alternate: child, father, child, father, child, father. When both
// are done, the father removes the semaphore.
//
//     $ alterneur
//     (in a second terminal, while it runs)  $ ipcs -s -i <semid>
//
// Ctrl-C ends both: the child by default, the father through its handler,
// which removes the semaphore first.

#include "arguments.h"
#include "semaphore.h"
#include "tprintf.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

// An argument must leave key 414 alone, and the set below is built before
// main runs: so the arguments are checked earlier still, by a function that
// the C library calls with argc and argv before the program's own objects
// are built (a lower priority number runs first).
__attribute__((constructor(101))) static void verifie_arguments(int argc, char** argv,
                                                                char** /*env*/)
{
    refuse_arguments(
        argc, argv, "alterneur",
        "Un pere et son fils prennent et rendent tour a tour le semaphore System V de cle 414");
}

// Built before main runs; after the fork each process holds a copy that
// names the same set.
static Semaphore semaphore(414);

// SIGINT blocked around the main flow's own writes on standard output, so
// that the handler, which prints through detruire, never runs inside one.
static sigset_t sigint_seul;

static void interruption_clavier(int sign)
{
    (void)sign;
    semaphore.detruire();
    exit(0);
}

static void protege_sortie(bool debut)
{
    sigprocmask(debut ? SIG_BLOCK : SIG_UNBLOCK, &sigint_seul, nullptr);
}

static void etat()
{
    protege_sortie(true);
    std::cout << "etat : " << std::endl;
    protege_sortie(false);
}

int main()
{
    sigemptyset(&sigint_seul);
    sigaddset(&sigint_seul, SIGINT);

    semaphore.setValue(1);

    // Flushed before the fork, so that a redirected output holds these once.
    std::cout << "14 Etat initial du semaphore : "
              << "\n"
              << "etat : ";
    std::cout << std::endl;

    int pid_fils = fork();
    if (pid_fils < 0) {
        perror("Erreur dans la creation du processus fils \n");
        exit(-1);
    }

    char processus[30];
    if (pid_fils > 0) {
        // Only the father handles SIGINT; the child keeps the default action.
        signal(SIGINT, interruption_clavier);
        snprintf(processus, sizeof processus, "Processus pere (%i)", getpid());
        sleep(3);  // the child's head start
    } else {
        snprintf(processus, sizeof processus, "Processus fils (%i)", getpid());
    }

    for (int i = 0; i < 3; ++i) {
        semaphore.wait(1);
        protege_sortie(true);
        tprintf("(%i) Semaphore pris par le %s \n", i, processus);
        protege_sortie(false);
        sleep(2);
        etat();
        sleep(2);

        semaphore.signal(1);
        protege_sortie(true);
        tprintf("(%i) Semaphore rendu par le %s \n", i, processus);
        protege_sortie(false);
        sleep(2);
        etat();
        sleep(3);
    }

    if (pid_fils == 0)
        return 0;

    wait(nullptr);
    // The handler must not remove the set a second time inside this one.
    protege_sortie(true);
    semaphore.detruire();
    exit(0);
}
