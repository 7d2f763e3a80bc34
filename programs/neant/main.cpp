// neant: a process that ends at once.
//
// It prints nothing, reads nothing and ends with status 0: the smallest
// process there is, to compare with the others in `top` or under `strace`.
//
//     $ neant; echo $?

#include "arguments.h"

int main(int argc, char** argv)
{
    refuse_arguments(argc, argv, "neant",
                     "Un processus qui se termine aussitot, sans rien lire ni afficher");

    return 0;
}
