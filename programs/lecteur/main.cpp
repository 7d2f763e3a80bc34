// lecteur: a reader of the readers-writers scheme that `redacteur` writes in.
//
// Readers share, writers exclude. A reader queues on the same semaphore as the
// writers (417), so that both pass in the order they came; under the readers'
// mutex (416) it raises the reader count kept in the shared segment (115), and
// the first reader in takes the writers' token (414) for all the readers. It
// reads for four seconds; under the mutex again it lowers the count, and the
// last reader out gives the token back.
//
//     $ ipcetat 414=1 417=1
//     $ lecteur & lecteur & redacteur & lecteur
//
// Ctrl-C (SIGINT), SIGTERM or SIGHUP at any moment: the reader gives back what
// it took and takes off what it added, then ends quietly with status 0. On its
// way out it must take the mutex to take itself off the count: if the mutex
// has not come five seconds after the interrupt, or a second interrupt
// comes, it ends at once with one line on standard error, status 1, leaving
// the count one too high.
// Killed with SIGKILL it can leave the count raised, the token, the mutex or
// the queue's unit taken: `ipcetat` shows what is left and the mend that is
// safe at that moment (after a reader killed while it read: `ipcetat
// --recompte`, then, once no reader is inside, `ipcetat --rends 414`).

#include "arguments.h"
#include "commun.h"
#include "semaphore.h"
#include "sharedmem.h"
#include "tprintf.h"

#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// The interrupts received, counted up to two, and when the first came (the
// monotonic clock's seconds and milliseconds, written once before the count).
volatile sig_atomic_t interrompu = 0;
volatile sig_atomic_t interrompu_s = 0;
volatile sig_atomic_t interrompu_ms = 0;

// How long after an interrupt the way out may wait for the mutex.
constexpr long kSortieMaxMs = 5000;

// SIGINT, SIGTERM, SIGHUP and the alarm below.
sigset_t interruptions;

// An interrupt that lands just after the flag was checked and just before a
// take or the reading begins would not wake it: the alarm does, a second
// later.
void sur_interruption(int)
{
    if (interrompu == 0) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        interrompu_s = static_cast<sig_atomic_t>(t.tv_sec);
        interrompu_ms = static_cast<sig_atomic_t>(t.tv_nsec / 1000000);
    }
    if (interrompu < 2)
        interrompu = interrompu + 1;
    alarm(1);
}

// Only there to interrupt a take or the reading.
void sur_alarme(int)
{
}

void installe(int sig, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_mask = interruptions;
    action.sa_flags = 0;  // no restart: a take or the reading must end
    if (sigaction(sig, &action, nullptr) < 0) {
        perror("Erreur lors de l'installation du gestionnaire de signal \n");
        exit(-1);
    }
}

// One trace line, unless an interrupt came: the signals are blocked between
// the check and the print, so that no line follows a seen interrupt.
__attribute__((format(printf, 1, 2))) bool trace(const char* format, ...)
{
    char ligne[128];
    va_list args;
    va_start(args, format);
    vsnprintf(ligne, sizeof ligne, format, args);
    va_end(args);

    sigset_t avant;
    sigprocmask(SIG_BLOCK, &interruptions, &avant);
    const bool libre = !interrompu;
    if (libre)
        tprintf("%s", ligne);
    sigprocmask(SIG_SETMASK, &avant, nullptr);
    return libre;
}

// Takes one unit unless an interrupt comes first. A take that a stop and a
// continue (Ctrl-Z, fg) broke off is taken up again.
bool prend(const Semaphore& s)
{
    while (!interrompu)
        if (s.waitInterruptible(1))
            return true;
    return false;
}

long depuisInterruption()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (t.tv_sec - interrompu_s) * 1000L + (t.tv_nsec / 1000000 - interrompu_ms);
}

// The way out takes the mutex whatever comes, so that the count is only
// ever lowered under it. After an interrupt it waits at most kSortieMaxMs,
// woken every second by the alarm; then, or at a second interrupt, the
// reader ends where it is and says what it leaves.
void prendPourSortir(const Semaphore& s, int pid)
{
    while (!s.waitInterruptible(1)) {
        if (!interrompu)
            continue;  // a stop and a continue
        if (interrompu >= 2 || depuisInterruption() >= kSortieMaxMs) {
            fprintf(stderr,
                    "Lecteur (pid=%i) sort sans se retirer du compte : le mutex 416 n est pas "
                    "venu, nbLecteurs reste augmente de 1 ; pour reparer : ipcetat --recompte\n",
                    pid);
            exit(1);
        }
        alarm(1);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    refuse_arguments(argc, argv, "lecteur",
                     "lecteur du schema lecteurs-redacteurs (cles 417, 416, 414, 115)");

    sigemptyset(&interruptions);
    sigaddset(&interruptions, SIGINT);
    sigaddset(&interruptions, SIGTERM);
    sigaddset(&interruptions, SIGHUP);
    sigaddset(&interruptions, SIGALRM);
    installe(SIGALRM, sur_alarme);
    installe(SIGINT, sur_interruption);
    installe(SIGTERM, sur_interruption);
    installe(SIGHUP, sur_interruption);

    Semaphore jeton(414);
    Semaphore file(417);
    // The first reader ever creates the mutex and gives it its unit.
    Semaphore compteur = Semaphore::ouvreOuCree(416, 1);
    SharedMemory memoire(115, sizeof(commun), 0666);
    commun* data = reinterpret_cast<commun*>(memoire.ouvre());
    const int pid = getpid();

    // Step 1: the queue shared with the writers, so that a writer waiting
    // for the token holds back the readers who come after it.
    if (!trace("Lecteur (pid=%i) attend la file d attente\n", pid) || !prend(file)) {
        memoire.ferme();
        exit(0);
    }

    // Step 2: the count is raised only once the token is the readers', so
    // that it counts the readers inside, never one still waiting. An
    // interrupt before that gives back what was taken, last first.
    if (!trace("Lecteur (pid=%i) attend le compteur des lecteurs\n", pid) || !prend(compteur)) {
        file.signal(1);
        memoire.ferme();
        exit(0);
    }
    if (data->nbLecteurs == 0) {
        if (!trace("Lecteur (pid=%i) premier lecteur, attend le jeton\n", pid) || !prend(jeton)) {
            compteur.signal(1);
            file.signal(1);
            memoire.ferme();
            exit(0);
        }
    }
    const int lecteurs = ++data->nbLecteurs;
    compteur.signal(1);

    // Step 3.
    file.signal(1);

    // Step 4: an interrupt ends the reading early and the reader leaves as
    // one who has finished, without a word.
    if (trace("Lecteur (pid=%i) lit... nbLecteurs=%i\n", pid, lecteurs)) {
        unsigned reste = 4;
        while (reste > 0 && !interrompu)
            reste = sleep(reste);
    }
    trace("Lecteur (pid=%i) a fini de lire\n", pid);

    // Step 5: the last reader out lets the writers in.
    prendPourSortir(compteur, pid);
    if (--data->nbLecteurs == 0) {
        trace("Lecteur (pid=%i) dernier lecteur, rend le jeton\n", pid);
        jeton.signal(1);
    }
    compteur.signal(1);

    // Step 6.
    memoire.ferme();
    exit(0);
}
