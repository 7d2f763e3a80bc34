#include "fins.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace microscope {

namespace {

// A pid file descriptor, or -1 where the kernel has none (before 5.3).
int ouvre(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

Fins::Fins() : epoll_(epoll_create1(EPOLL_CLOEXEC))
{
    // One descriptor per process watched: a thousand readers need more than
    // the usual soft limit, which the hard limit allows.
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

Fins::~Fins()
{
    for (const auto& [pid, fd] : pidfds_)
        if (fd >= 0)
            close(fd);
    if (epoll_ >= 0)
        close(epoll_);
}

void Fins::ajoute(pid_t pid)
{
    if (pidfds_.count(pid))
        return;
    int fd = ouvre(pid);
    if (fd >= 0) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = static_cast<uint64_t>(pid);
        if (epoll_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) < 0) {
            close(fd);
            fd = -1;
        }
    }
    pidfds_[pid] = fd;
}

void Fins::retire(pid_t pid)
{
    auto it = pidfds_.find(pid);
    if (it == pidfds_.end())
        return;
    if (it->second >= 0)
        close(it->second);  // which also takes it out of the epoll set
    pidfds_.erase(it);
}

std::vector<pid_t> Fins::finis()
{
    std::vector<pid_t> v;
    if (epoll_ < 0)
        return v;
    epoll_event e[64];
    for (int n; (n = epoll_wait(epoll_, e, 64, 0)) > 0;) {
        for (int i = 0; i < n; ++i) {
            pid_t pid = static_cast<pid_t>(e[i].data.u64);
            v.push_back(pid);
            retire(pid);
        }
        if (n < 64)
            break;
    }
    return v;
}

bool Fins::aveugle(pid_t pid) const
{
    auto it = pidfds_.find(pid);
    return it == pidfds_.end() || it->second < 0;
}

}  // namespace microscope
