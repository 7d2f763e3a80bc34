#ifndef MICROSCOPE_OUVERTS_H
#define MICROSCOPE_OUVERTS_H

// The /proc files of the processes shown, kept open from one sample to the
// next: read again from its start, such a file is made anew by the kernel,
// and the open (a walk of the path, a file set up) is what a read of it
// costs most. A kept descriptor names the process, not its number: once the
// process is gone its reads fail, and the file is opened again by name.

#include "proc.h"

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>

namespace microscope {

class Ouverts {
public:
    Ouverts() = default;
    ~Ouverts();
    Ouverts(const Ouverts&) = delete;
    Ouverts& operator=(const Ouverts&) = delete;

    // The file `chemin` of process `pid`, whole, as lisFichier reads it;
    // kept open for the next time while the budget of descriptors allows.
    std::string_view lis(pid_t pid, const std::string& chemin, char (&tampon)[kTailleMax]);
    // Closes the files kept for `pid`; with `sous`, only those under that
    // directory (a thread that ended).
    void oublie(pid_t pid, const std::string& sous = "");
    // How many are kept.
    size_t taille() const { return n_; }

private:
    std::map<pid_t, std::map<std::string, int>> fds_;
    size_t n_ = 0;
    size_t budget_ = 0;  // set at the first read, from RLIMIT_NOFILE
};

}  // namespace microscope

#endif
