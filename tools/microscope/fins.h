#ifndef MICROSCOPE_FINS_H
#define MICROSCOPE_FINS_H

// The ends of the processes the sampler watches, seen as they happen: each
// one's pid file descriptor becomes readable when it ends (a zombie counts
// as ended), so that no /proc file is read to learn it.

#include <sys/types.h>

#include <map>
#include <vector>

namespace microscope {

class Fins {
public:
    Fins();
    ~Fins();
    Fins(const Fins&) = delete;
    Fins& operator=(const Fins&) = delete;

    // Starts watching `pid`; nothing when it is watched already.
    void ajoute(pid_t pid);
    void retire(pid_t pid);
    // The watched pids that ended since the last call, no longer watched.
    std::vector<pid_t> finis();
    // True when the end of `pid` cannot be watched (no pid file descriptor:
    // an old kernel, or too many open files): it must be looked at in /proc.
    bool aveugle(pid_t pid) const;

private:
    int epoll_ = -1;
    std::map<pid_t, int> pidfds_;  // -1: watched blind
};

}  // namespace microscope

#endif
