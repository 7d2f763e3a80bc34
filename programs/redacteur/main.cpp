// redacteur: the writer of a readers-writers scheme.
//
// A writer first passes through the queue (semaphore 417), then asks for the
// token (semaphore 414) while still holding its place in the queue, and gives
// the queue back once it has the token: so at most one writer at a time waits
// for the token. It writes for six seconds, reports the reader count found in
// the shared segment (key 115), and gives the token back.
//
//     $ redacteur            (in two or three terminals at once)
//
// Nothing here gives the semaphores a value: a semaphore this program creates
// starts at 0 and the writer waits until some other process gives it a unit.
// `terminaison` removes the segment.

#include "arguments.h"
#include "commun.h"
#include "semaphore.h"
#include "sharedmem.h"
#include "tprintf.h"

#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    refuse_arguments(
        argc, argv, "redacteur",
        "Redacteur d un schema lecteurs-redacteurs : file d attente 417, jeton 414, segment 115");

    Semaphore semaphore(414);   // the token
    Semaphore semaphore4(417);  // the queue in front of the token
    SharedMemory memoire(115, sizeof(commun), 0666);
    const commun* data = reinterpret_cast<const commun*>(memoire.ouvre());

    tprintf("j attends un access a la file d attente\n");
    semaphore4.wait(1);

    // The queue's unit is kept while waiting for the token, so that later
    // writers wait in the queue, not for the token.
    tprintf("j'attends un jeton semaphore\n");
    semaphore.wait(1);
    semaphore4.signal(1);
    tprintf("jai pris un jeton dans le semaphore\n");

    tprintf("Redacteur (pid=%i) ecrit...\n", getpid());
    sleep(6);

    // Read after the writing, while the token is still held.
    tprintf("etat de la memoire partagee: nbLecteurs=%i\n", static_cast<int>(data->nbLecteurs));
    // 0x92: the Windows-1252 apostrophe, written as that one raw byte.
    tprintf("Redacteur (pid=%i) a fini d\x92"
            "ecrire...\n",
            getpid());

    memoire.ferme();
    semaphore.signal(1);
    exit(0);
}
