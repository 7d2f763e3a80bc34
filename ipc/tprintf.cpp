#include "tprintf.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>

int tprintf(const char* message, ...)
{
    struct timeval t = {};
    char chaine[1000];

    // The stamp is taken first, so it tells when the call began.
    gettimeofday(&t, nullptr);

    va_list liste;
    va_start(liste, message);
    // Bounded: a longer message is cut to 999 characters.
    if (vsnprintf(chaine, sizeof chaine, message, liste) < 0)
        chaine[0] = '\0';
    va_end(liste);

    // The message goes through "%s": a '%' it holds is printed as is.
    return printf("s : %ld: ms : %ld: %s", static_cast<long>(t.tv_sec),
                  static_cast<long>(t.tv_usec), chaine);
}
