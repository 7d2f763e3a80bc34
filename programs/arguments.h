#ifndef PROGRAMS_ARGUMENTS_H
#define PROGRAMS_ARGUMENTS_H

// The programs take no argument. --help (or -h) prints the usage on standard
// output and ends with status 0; any other argument prints it on standard
// error and ends with status 2. Either way nothing else is done: no IPC object
// is opened, no handler installed, nothing read.

#include <cstdio>
#include <cstdlib>
#include <cstring>

inline void refuse_arguments(int argc, char** argv, const char* nom, const char* description) {
    if (argc <= 1)
        return;
    const bool aide = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    std::FILE* sortie = aide ? stdout : stderr;
    std::fprintf(sortie, "usage : %s\n%s\nCe programme ne prend aucun argument. Voir : man %s\n", nom, description,
                 nom);
    std::exit(aide ? 0 : 2);
}

#endif
