// The processes of the tool's IPC namespace: which to show, and for each
// thread its state and what it waits for, from the /proc files.

#include "lecture.h"

#include "proc.h"

#include <dirent.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace microscope {

Attente decris(const AppelSysteme& a, pid_t pid, const std::map<int, key_t>& semids)
{
    Attente w;
    const long nr = a.numero;
    auto cible = [&](uint64_t fd) {
        return lien("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
    };
    if (nr == SYS_semop || nr == SYS_semtimedop) {
        w.appel = "semop";
        auto it = semids.find(static_cast<int>(a.args[0]));
        if (it != semids.end()) {
            w.cle = it->second;
            w.mots = "une unite du semaphore " + std::to_string(w.cle) + " (semop)";
        } else {
            w.mots = "le semaphore d identifiant " + std::to_string(a.args[0]) + " (semop)";
        }
    } else if (nr == SYS_futex) {
        w.appel = "futex";
        uint64_t cmd = a.args[1] & FUTEX_CMD_MASK;
        // glibc waits on a contended mutex with the futex word at 2.
        bool mutex =
            (cmd == FUTEX_WAIT && a.args[2] == 2) || cmd == FUTEX_LOCK_PI || cmd == FUTEX_LOCK_PI2;
        w.mutex = mutex;
        w.mots = mutex ? "le mutex (futex)" : "un autre thread (futex : join ou condition)";
#ifdef SYS_pause
    } else if (nr == SYS_pause) {
        w.appel = "pause";
        w.mots = "un signal (pause)";
#endif
    } else if (nr == SYS_rt_sigsuspend) {
        w.appel = "sigsuspend";
        w.mots = "un signal (sigsuspend)";
    } else if (nr == SYS_rt_sigtimedwait) {
        w.appel = "sigwait";
        w.mots = "un signal (sigtimedwait)";
    } else if (nr == SYS_nanosleep || nr == SYS_clock_nanosleep) {
        w.appel = "sommeil";
        w.mots = "la fin d un sommeil (nanosleep)";
    } else if (nr == SYS_read || nr == SYS_readv || nr == SYS_pread64) {
        w.appel = "read";
        std::string c = cible(a.args[0]);
        bool terminal =
            c.rfind("/dev/pts/", 0) == 0 || c.rfind("/dev/tty", 0) == 0 || c == "/dev/console";
        w.mots = terminal ? "une touche du terminal (read)"
                          : "une lecture de " + (c.empty() ? "?" : c) + " (read)";
    } else if (nr == SYS_write || nr == SYS_writev || nr == SYS_pwrite64) {
        w.appel = "write";
        std::string c = cible(a.args[0]);
        w.mots = "de la place pour ecrire dans " + (c.empty() ? "?" : c) + " (write)";
    } else if (nr == SYS_wait4 || nr == SYS_waitid) {
        w.appel = "wait";
        w.mots = "la fin d un fils (wait)";
#ifdef SYS_poll
    } else if (nr == SYS_poll || nr == SYS_select || nr == SYS_ppoll || nr == SYS_pselect6 ||
               nr == SYS_epoll_wait || nr == SYS_epoll_pwait) {
#else
    } else if (nr == SYS_ppoll || nr == SYS_pselect6 || nr == SYS_epoll_pwait) {
#endif
        w.appel = "poll";
        w.mots = "un descripteur (poll)";
    } else {
        w.appel = "appel " + std::to_string(nr);
        w.mots = "la fin de l appel systeme " + std::to_string(nr);
    }
    return w;
}

void precise(Attente& w, const std::string& origine)
{
    size_t nom = origine.rfind('/');
    if (w.appel == "futex" && nom != std::string::npos && origine.compare(nom, 6, "/libc.") == 0)
        w.mots = "un verrou de la bibliotheque C (futex : stdout, malloc...)";
}

const char* const kProgrammes[13] = {
    "alterneur", "redacteur", "terminaison", "tamponlifo", "minuteur",     "carres", "dormeur",
    "veilleur",  "neant",     "lecteur",     "ipcetat",    "chronogramme", "verifie"};

bool programmeDuProjet(const std::string& nom)
{
    return std::any_of(std::begin(kProgrammes), std::end(kProgrammes),
                       [&](const char* p) { return nom == p; });
}

bool Lecteur::lisProcessusUn(pid_t pid, const std::map<int, key_t>& semids, Processus& p)
{
    static char tampon[kTailleMax];
    const std::string dir = "/proc/" + std::to_string(pid);

    // Processes of other IPC namespaces cannot touch our objects.
    auto cache = autre_espace_.find(pid);
    if (cache != autre_espace_.end() && cache->second)
        return false;
    bool inconnu = false;
    if (cache == autre_espace_.end()) {
        std::string ns = lien(dir + "/ns/ipc");
        inconnu = ns.empty();
        if (inconnu && errno == ENOENT) {
            autre_espace_[pid] = true;  // a zombie, or gone already
            return false;
        }
        if (!inconnu) {
            autre_espace_[pid] = ns != espace_;
            if (ns != espace_)
                return false;
        }
    }
    std::optional<Statut> st = lisStatut(lisFichier(dir + "/status", tampon));
    if (!st)
        return false;
    bool connu = programmeDuProjet(st->nom);
    if (inconnu) {
        // Another user's: its namespace is closed to us, its name is not.
        if (!connu)
            return false;
        p.lisible = false;
    }
    p.pid = pid;
    p.ppid = static_cast<pid_t>(st->ppid);
    p.programme = st->nom;
    p.uid = st->uid;
    p.interceptes = st->interceptes;
    p.bloques = st->bloques;
    p.en_attente = st->partages | st->pendants;
    if (!p.lisible)
        return true;

    // Other processes count only while blocked on one of our semaphores.
    if (!connu) {
        if (semids.empty() || st->etat != 'S')
            return false;
        std::optional<AppelSysteme> a = lisAppel(lisFichier(dir + "/syscall", tampon));
        if (!a || a->genre != AppelSysteme::Genre::Appel ||
            (a->numero != SYS_semop && a->numero != SYS_semtimedop) ||
            !semids.count(static_cast<int>(a->args[0])))
            return false;
    }

    std::vector<pid_t> tids{pid};
    if (st->threads != 1) {
        DIR* d = opendir((dir + "/task").c_str());
        if (!d)
            return connu;
        tids.clear();
        // cppcheck-suppress readdirCalled ; one thread reads the stream
        while (dirent* e = readdir(d))
            if (numerique(e->d_name) && tids.size() < 4096)
                tids.push_back(static_cast<pid_t>(strtol(e->d_name, nullptr, 10)));
        closedir(d);
        std::sort(tids.begin(), tids.end());
    }
    for (pid_t tid : tids) {
        const std::string tdir = dir + "/task/" + std::to_string(tid);
        Thread t;
        t.tid = tid;
        if (tid == pid) {
            // The main thread's status is the process's, read above.
            t.nom = st->nom;
            t.etat = st->etat;
        } else {
            // The cheaper stat file for the others: state and pending 1-31.
            std::optional<StatThread> ts = lisStat(lisFichier(tdir + "/stat", tampon));
            if (!ts)
                continue;  // ended meanwhile
            t.nom = ts->nom;
            t.etat = ts->etat;
            p.en_attente |= ts->pendants;
        }
        std::string_view texte = lisFichier(tdir + "/syscall", tampon);
        if (texte.empty()) {
            t.lisible = false;
        } else if (std::optional<AppelSysteme> a = lisAppel(texte)) {
            // A stopped thread waits for nothing until SIGCONT: its syscall
            // file then shows the call it will resume, or a handler's
            // arguments over it.
            bool arrete = t.etat == 'T' || t.etat == 't';
            if (a->genre == AppelSysteme::Genre::Appel && t.etat != 'R' && t.etat != 'Z' &&
                !arrete) {
                t.attend = decris(*a, pid, semids);
                if (t.attend->mots == "le mutex (futex)")
                    precise(*t.attend, origine(pid, a->args[0]));
            }
        }
        p.threads.push_back(std::move(t));
    }
    return true;
}

bool Lecteur::lisUn(pid_t pid, Processus& p)
{
    autre_espace_.erase(pid);  // a new process may reuse the pid of a gone one
    return lisProcessusUn(pid, semids_, p);
}

bool Lecteur::masques(Processus& p)
{
    static char tampon[kTailleMax];
    std::optional<Statut> st =
        lisStatut(lisFichier("/proc/" + std::to_string(p.pid) + "/status", tampon));
    if (!st)
        return false;
    p.interceptes = st->interceptes;
    p.bloques = st->bloques;
    return true;
}

std::vector<Processus> Lecteur::lisProcessus(const std::map<int, key_t>& semids, bool tous)
{
    std::vector<Processus> procs;
    if (!tous) {
        for (pid_t pid : connus_) {
            Processus p;
            if (lisProcessusUn(pid, semids, p))
                procs.push_back(std::move(p));
        }
        return procs;
    }
    DIR* d = opendir("/proc");
    if (!d) {
        proc_lisible_ = false;
        rapporte("/proc", errno);
        return procs;
    }
    // Now and then, look again at the processes once seen elsewhere: one may
    // have entered our namespace since.
    if (tour_ % 256 == 0)
        autre_espace_.clear();
    const pid_t moi = getpid();
    std::map<pid_t, bool> listes;  // the pids of this listing, for the cache
    // readdir_r is deprecated; readdir is safe on a stream of one thread.
    // cppcheck-suppress readdirCalled
    while (dirent* e = readdir(d)) {
        if (!numerique(e->d_name))
            continue;
        pid_t pid = static_cast<pid_t>(strtol(e->d_name, nullptr, 10));
        if (pid == moi)
            continue;
        Processus p;
        if (lisProcessusUn(pid, semids, p))
            procs.push_back(std::move(p));
        auto it = autre_espace_.find(pid);
        if (it != autre_espace_.end())
            listes.emplace_hint(listes.end(), pid, it->second);
    }
    closedir(d);
    // The pids that are gone are forgotten: a new process may reuse one.
    autre_espace_.swap(listes);
    std::sort(procs.begin(), procs.end(),
              [](const Processus& a, const Processus& b) { return a.pid < b.pid; });
    return procs;
}
}  // namespace microscope
