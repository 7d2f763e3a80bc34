// minuteur: an alarm that answers a question in the user's place.
//
// The program asks a yes-or-no question and gives ten seconds for the answer.
// Typing o then Enter consents, any other first key refuses (exit status 2).
// Typing nothing lets SIGALRM come: its handler says so and answers o, since
// who says nothing consents.
//
//     $ minuteur
//     (then answer, or wait ten seconds; Ctrl-C ends it at once)

#include "arguments.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Written by fin_tempo, read by the main flow only once the read is over and
// SIGALRM ignored. reponse is the very byte that read() fills; a byte store is
// as indivisible as a sig_atomic_t one on every processor Linux runs on.
static volatile sig_atomic_t sig_alarm_emis = 1;
static volatile char reponse = '\0';

static void fin_tempo(int sig)
{
    // The main flow is blocked in read(), outside any stdio call.
    printf("--J ai ete interrompu par un signal %i (%s)\n", sig, strsignal(sig));
    sig_alarm_emis = 0;
    reponse = 'o';
}

int main(int argc, char** argv)
{
    refuse_arguments(
        argc, argv, "minuteur",
        "Pose une question ; sans reponse au bout de dix secondes, une alarme repond oui a votre place");

    // No SA_RESTART: the alarm must end the pending read, not resume it.
    struct sigaction action = {};
    action.sa_handler = fin_tempo;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);

    puts(
        "Vous avez 10 secondes pour répondre à la question suivante, sinon qui ne dit mot consent.");
    puts("Etes-vous d’accord (o/n) ?");

    // The ten seconds count from the moment the question is on the screen.
    if (alarm(10) == static_cast<unsigned>(-1)) {
        perror("Erreur dans le lancement du compte à rebours\n");
        exit(1);
    }

    // One byte, unbuffered, straight into reponse. End of input, an error or
    // the alarm leave it as it was: the zero byte, or the o of fin_tempo.
    ssize_t lu = read(0, const_cast<char*>(&reponse), 1);
    (void)lu;

    // The alarm is not cancelled; if it comes due later, nothing happens.
    signal(SIGALRM, SIG_IGN);

    if (sig_alarm_emis == 0 || reponse == 'o') {
        printf("Vous avez repondu a la question par %c\n", reponse);
        return 0;
    }
    static const char refus[] = "Situation impossible : violation de contrainte \n";
    size_t ecrits = fwrite(refus, 1, sizeof refus - 1, stderr);
    (void)ecrits;
    exit(2);
}
