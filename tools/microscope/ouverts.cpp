#include "ouverts.h"

#include "lecture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace microscope {

Ouverts::~Ouverts()
{
    for (const auto& [pid, fichiers] : fds_)
        for (const auto& [chemin, fd] : fichiers)
            close(fd);
}

void Ouverts::oublie(pid_t pid, const std::string& sous)
{
    auto it = fds_.find(pid);
    if (it == fds_.end())
        return;
    auto& fichiers = it->second;
    for (auto f = fichiers.lower_bound(sous);
         f != fichiers.end() && f->first.rfind(sous, 0) == 0;) {
        close(f->second);
        f = fichiers.erase(f);
        --n_;
    }
    if (fichiers.empty())
        fds_.erase(it);
}

std::string_view Ouverts::lis(pid_t pid, const std::string& chemin, char (&tampon)[kTailleMax])
{
    if (budget_ == 0) {
        // A quarter of what may be open, the rest left to the ends watched
        // (one pid descriptor per process) and to the reads themselves.
        rlimit r;
        rlim_t limite = getrlimit(RLIMIT_NOFILE, &r) == 0 ? r.rlim_cur : 1024;
        budget_ = static_cast<size_t>(std::clamp<rlim_t>(limite / 4, 1, 4096));
    }
    auto& fichiers = fds_[pid];
    auto it = fichiers.find(chemin);
    if (it != fichiers.end()) {
        std::string_view t = lisDescripteur(it->second, tampon);
        if (!t.empty())
            return t;
        // Gone (ESRCH), or nothing to say: what a fresh open says is the
        // answer, errno included.
        close(it->second);
        fichiers.erase(it);
        --n_;
    }
    int fd = n_ < budget_ ? open(chemin.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        int e = errno;
        if (fichiers.empty())
            fds_.erase(pid);
        if (n_ >= budget_)
            return lisFichier(chemin, tampon);
        errno = e;
        return {};
    }
    std::string_view t = lisDescripteur(fd, tampon);
    if (t.empty()) {
        int e = errno;
        close(fd);
        if (fichiers.empty())
            fds_.erase(pid);
        errno = e;
        return t;
    }
    fichiers.emplace(chemin, fd);
    ++n_;
    return t;
}

}  // namespace microscope
