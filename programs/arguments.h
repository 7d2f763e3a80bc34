#ifndef PROGRAMS_ARGUMENTS_H
#define PROGRAMS_ARGUMENTS_H

// The programs take no argument. --help (or -h) prints the usage on standard
// output and ends with status 0; any other argument prints it on standard
// error and ends with status 2. Either way nothing else is done: no IPC object
// is opened, no handler installed, nothing read. A usage asked for that cannot
// be written (standard output full or closed) ends with status 1 after one
// line on standard error, as a help that silently vanished would mislead.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

inline void refuse_arguments(int argc, char** argv, const char* nom, const char* description)
{
    if (argc <= 1)
        return;
    const bool aide =
        argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    std::FILE* sortie = aide ? stdout : stderr;
    std::fprintf(sortie, "usage : %s\n%s\nCe programme ne prend aucun argument. Voir : man %s\n",
                 nom, description, nom);
    if (aide && (std::fflush(sortie) != 0 || std::ferror(sortie))) {
        std::fprintf(stderr, "%s : impossible d ecrire l aide : %s\n", nom, std::strerror(errno));
        std::exit(1);
    }
    std::exit(aide ? 0 : 2);
}

#endif
