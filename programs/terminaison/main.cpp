// terminaison: removes the readers-writers segment (key 115).
//
// The segment holds the reader count that `redacteur` reports; after this
// program the next writer starts on a new, zero-filled segment. The
// semaphores 414 and 417 are left as they are.
//
//     $ terminaison
//      la memoire 3 existe, je la detruit...
//
// A writer that still has the segment attached keeps it until it detaches.

#include "arguments.h"
#include "commun.h"
#include "sharedmem.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    refuse_arguments(argc, argv, "terminaison",
                     "Detruit le segment de memoire partagee de cle 115 des lecteurs-redacteurs");

    // Opened, or created if missing, so that there is always one to remove.
    SharedMemory memoire(115, sizeof(commun), 0666);

    memoire.detruire();
    exit(0);
}
