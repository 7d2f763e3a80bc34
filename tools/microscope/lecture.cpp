// One sample of the kernel's state, read without changing it: semctl and
// shmctl queries only, /proc files read, and the reader count of segment 115
// read from the memory of a process that has it attached (or, when none
// has, through an attach of our own that the model does not count).

#include "lecture.h"

#include "proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace microscope {

const Cle kCles[4] = {
    {414, true, "le jeton"},
    {417, true, "la file d attente des redacteurs"},
    {416, true, "le mutex des lecteurs"},
    {115, false, "le compteur nbLecteurs"},
};

namespace {

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// A whole /proc file, cut at kTailleMax bytes; empty with errno set when it
// cannot be opened or read.
std::string_view lisFichier(const std::string& chemin, char (&tampon)[kTailleMax])
{
    int fd = open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    size_t n = 0;
    while (n < sizeof tampon) {
        ssize_t r = read(fd, tampon + n, sizeof tampon - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r < 0 && n == 0) {
                int e = errno;
                close(fd);
                errno = e;
                return {};
            }
            break;
        }
        n += static_cast<size_t>(r);
        // These files are made whole at each read: a short read is the end.
        if (n < sizeof tampon)
            break;
    }
    close(fd);
    errno = 0;
    return {tampon, n};
}

std::string lien(const std::string& chemin)
{
    char s[256];
    ssize_t n = readlink(chemin.c_str(), s, sizeof s - 1);
    if (n < 0)
        return "";
    s[n] = '\0';
    return s;
}

bool numerique(const char* nom)
{
    if (!*nom)
        return false;
    for (const char* c = nom; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

// What a thread blocked in this call waits for, in words.
std::optional<Attente> decris(const AppelSysteme& a, pid_t pid, const std::map<int, key_t>& semids)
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

const char* const kProgrammes[] = {
    "alterneur", "redacteur", "terminaison", "tamponlifo", "minuteur",     "carres", "dormeur",
    "veilleur",  "neant",     "lecteur",     "ipcetat",    "chronogramme", "verifie"};

}  // namespace

bool programmeDuProjet(const std::string& nom)
{
    return std::any_of(std::begin(kProgrammes), std::end(kProgrammes),
                       [&](const char* p) { return nom == p; });
}

Lecteur::Lecteur() : espace_(lien("/proc/self/ns/ipc"))
{
}

void Lecteur::rapporte(const std::string& quoi, int err)
{
    erreurs_.push_back("microscope: " + quoi + ": " + strerror(err));
}

Objet Lecteur::lisSemaphore(const Cle& c)
{
    Objet o;
    o.cle = c.cle;
    o.semaphore = true;
    o.role = c.role;
    std::string sur = " sur la cle " + std::to_string(c.cle);
    o.id = semget(c.cle, 0, 0);
    if (o.id < 0) {
        if (errno != ENOENT) {
            o.present = true;
            o.lisible = false;
            rapporte("semget" + sur, errno);
        }
        return o;
    }
    o.present = true;
    semid_ds ds;
    semun arg;
    arg.buf = &ds;
    if (semctl(o.id, 0, IPC_STAT, arg) < 0) {
        o.lisible = false;
        if (errno != EINVAL && errno != EIDRM)
            rapporte("semctl(IPC_STAT)" + sur, errno);
        else
            o.present = false;  // removed between the two calls
        return o;
    }
    o.valeur = semctl(o.id, 0, GETVAL);
    o.en_attente = semctl(o.id, 0, GETNCNT);
    o.attente_zero = semctl(o.id, 0, GETZCNT);
    o.dernier_pid = semctl(o.id, 0, GETPID);
    if (o.valeur < 0 || o.en_attente < 0 || o.attente_zero < 0 || o.dernier_pid < 0) {
        o.lisible = false;
        rapporte("semctl(GETVAL)" + sur, errno);
        return o;
    }
    o.changement = static_cast<long>(std::max(ds.sem_otime, ds.sem_ctime));
    o.par_semop = ds.sem_otime != 0 && ds.sem_otime >= ds.sem_ctime;
    return o;
}

Objet Lecteur::lisSegment(const Cle& c)
{
    Objet o;
    o.cle = c.cle;
    o.semaphore = false;
    o.role = c.role;
    std::string sur = " sur la cle " + std::to_string(c.cle);
    o.id = shmget(c.cle, 0, 0);
    if (o.id < 0) {
        if (errno != ENOENT) {
            o.present = true;
            o.lisible = false;
            rapporte("shmget" + sur, errno);
        }
        return o;
    }
    o.present = true;
    shmid_ds ds;
    if (shmctl(o.id, IPC_STAT, &ds) < 0) {
        o.lisible = false;
        if (errno != EINVAL && errno != EIDRM)
            rapporte("shmctl(IPC_STAT)" + sur, errno);
        else
            o.present = false;
        return o;
    }
    o.attachements = ds.shm_nattch;
    o.taille = ds.shm_segsz;
    o.changement = static_cast<long>(std::max({ds.shm_atime, ds.shm_dtime, ds.shm_ctime}));
    // The last shmat/shmdt may be our own read of the count: the operator
    // shown is then the one seen before it.
    pid_t lpid = ds.shm_lpid;
    if (lpid == getpid()) {
        auto it = lpid_.find(o.id);
        lpid = it != lpid_.end() ? it->second : 0;
    } else {
        lpid_[o.id] = lpid;
    }
    o.dernier_pid = lpid;
    return o;
}

// nbLecteurs, read first from the memory of a process that has the segment
// attached (no attach at all), else through a read-only attach of our own
// between two samples: the attach count was taken before it, and the last
// pid it leaves is hidden by lisSegment.
void Lecteur::lisLecteurs(Objet& o, const std::vector<Processus>& procs)
{
    if (!o.present || !o.lisible || o.taille < sizeof(int32_t))
        return;
    auto copie = [](pid_t pid, uint64_t debut, int32_t& nb) {
        iovec local{&nb, sizeof nb};
        iovec distant{reinterpret_cast<void*>(debut), sizeof nb};
        return process_vm_readv(pid, &local, 1, &distant, 1, 0) == static_cast<ssize_t>(sizeof nb);
    };
    pid_t lpid_noyau = o.dernier_pid;
    auto connue = adresse_.find(o.id);
    if (connue != adresse_.end()) {
        const Adresse& a = connue->second;
        int32_t nb;
        if (a.lpid == lpid_noyau && a.attachements == o.attachements && copie(a.pid, a.debut, nb)) {
            o.nbLecteurs = nb;
            return;
        }
        adresse_.erase(connue);
    }
    static char tampon[kTailleMax];
    char sysv[16];
    snprintf(sysv, sizeof sysv, "/SYSV%08x", static_cast<unsigned>(o.cle));
    for (const Processus& p : procs) {
        if (!p.lisible || o.attachements == 0)
            break;
        int fd = open(("/proc/" + std::to_string(p.pid) + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // maps can be long: read it by pieces, a line at a time.
        std::string reste;
        bool lu = false;
        for (ssize_t r; !lu && (r = read(fd, tampon, sizeof tampon)) > 0;) {
            reste.append(tampon, static_cast<size_t>(r));
            size_t debut = 0;
            for (size_t fin; !lu && (fin = reste.find('\n', debut)) != std::string::npos;
                 debut = fin + 1) {
                std::optional<Projection> m =
                    lisProjection(std::string_view(reste).substr(debut, fin - debut));
                if (!m || !m->lisible || m->inode != o.id || m->chemin.rfind(sysv, 0) != 0)
                    continue;
                int32_t nb;
                if (copie(p.pid, m->debut, nb)) {
                    o.nbLecteurs = nb;
                    adresse_[o.id] = {p.pid, m->debut, lpid_noyau, o.attachements};
                    lu = true;
                }
            }
            reste.erase(0, debut);
            if (reste.size() > kTailleMax)
                reste.clear();
        }
        close(fd);
        if (lu)
            return;
    }
    void* m = shmat(o.id, nullptr, SHM_RDONLY);
    if (m == reinterpret_cast<void*>(-1))
        return;  // shown as unread; the segment may have just gone
    int32_t nb;
    memcpy(&nb, m, sizeof nb);
    shmdt(m);
    o.nbLecteurs = nb;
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
            if (a->genre == AppelSysteme::Genre::Appel && t.etat != 'R' && t.etat != 'Z')
                t.attend = decris(*a, pid, semids);
        }
        p.threads.push_back(std::move(t));
    }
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

Instantane Lecteur::lis(double t)
{
    erreurs_.clear();
    ++tour_;
    Instantane s;
    s.t = t;
    s.espace = espace_;
    std::map<int, key_t> semids;
    for (const Cle& c : kCles) {
        s.objets.push_back(c.semaphore ? lisSemaphore(c) : lisSegment(c));
        if (c.semaphore && s.objets.back().id >= 0)
            semids[s.objets.back().id] = c.cle;
    }
    // Listing /proc is most of the cost: done every fourth sample, and at
    // once when an object changed, since a new process is then likely.
    std::string signature;
    for (const Objet& o : s.objets)
        signature += std::to_string(o.id) + ":" + std::to_string(o.valeur) + ":" +
                     std::to_string(o.en_attente) + ":" + std::to_string(o.attente_zero) + ":" +
                     std::to_string(o.attachements) + ";";
    bool tous = tour_ % 4 == 0 || signature != signature_;
    signature_ = signature;
    s.processus = lisProcessus(semids, tous);
    connus_.clear();
    for (const Processus& p : s.processus)
        connus_.push_back(p.pid);
    char tampon[64];
    for (Objet& o : s.objets) {
        if (!o.semaphore)
            lisLecteurs(o, s.processus);
        if (o.dernier_pid <= 0)
            continue;
        auto montre = std::find_if(s.processus.begin(), s.processus.end(),
                                   [&](const Processus& p) { return p.pid == o.dernier_pid; });
        if (montre != s.processus.end()) {
            o.dernier_vivant = montre->threads.empty() || montre->threads.front().etat != 'Z';
            o.dernier_programme = montre->programme;
            continue;
        }
        // The last operator: alive (not a zombie), and its name while it is.
        std::string stat = "/proc/" + std::to_string(o.dernier_pid) + "/stat";
        int fd = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n = read(fd, tampon, sizeof tampon - 1);
        close(fd);
        if (n <= 0)
            continue;
        tampon[n] = '\0';
        const char* ferme = strrchr(tampon, ')');
        const char* ouvre = strchr(tampon, '(');
        o.dernier_vivant = ferme && ferme[1] == ' ' && ferme[2] != 'Z' && ferme[2] != 'X';
        if (ouvre && ferme && ferme > ouvre)
            o.dernier_programme.assign(ouvre + 1, ferme);
    }
    return s;
}

}  // namespace microscope
