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

bool Lecteur::lisProcessusUn(pid_t pid, const std::map<int, key_t>& semids, Processus& p, Marque* m)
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
    // The files of a process already shown are kept open for the next read.
    const bool garde = connus_.count(pid) > 0;
    auto lisGarde = [&](const std::string& chemin) {
        return garde ? ouverts_.lis(pid, chemin, tampon) : lisFichier(chemin, tampon);
    };
    std::optional<Statut> st = lisStatut(lisGarde(dir + "/status"));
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
        std::optional<AppelSysteme> a = lisAppel(lisGarde(dir + "/syscall"));
        if (!a || a->genre != AppelSysteme::Genre::Appel ||
            (a->numero != SYS_semop && a->numero != SYS_semtimedop) ||
            !semids.count(static_cast<int>(a->args[0])))
            return false;
    }

    std::vector<pid_t> tids{pid};
    if (m && m->tids_dernier >= 0 && m->tids_dernier == dernier_ &&
        static_cast<long>(m->tids.size()) == st->threads) {
        tids = m->tids;
    } else if (st->threads != 1) {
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
    if (m) {
        // The files of a thread that ended are closed.
        for (pid_t tid : m->tids)
            if (garde && !std::binary_search(tids.begin(), tids.end(), tid))
                ouverts_.oublie(pid, dir + "/task/" + std::to_string(tid) + "/");
        m->tids = tids;
        m->tids_dernier = dernier_;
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
            std::optional<StatThread> ts = lisStat(lisGarde(tdir + "/stat"));
            if (!ts)
                continue;  // ended meanwhile
            t.nom = ts->nom;
            t.etat = ts->etat;
            p.en_attente |= ts->pendants;
        }
        std::optional<AppelSysteme> a;
        bool immobile = tid == pid && m && st->commutations >= 0 &&
                        st->commutations == m->commutations && st->etat == m->etat &&
                        st->etat != 'R';
        if (immobile) {
            t.lisible = m->lisible;
            a = m->appel;
        } else {
            std::string_view texte = lisGarde(tdir + "/syscall");
            t.lisible = !texte.empty();
            if (t.lisible)
                a = lisAppel(texte);
            if (tid == pid && m) {
                m->commutations = st->commutations;
                m->etat = st->etat;
                m->lisible = t.lisible;
                m->appel = a;
            }
        }
        // A stopped thread waits for nothing until SIGCONT: its syscall
        // file then shows the call it will resume, or a handler's arguments
        // over it.
        bool arrete = t.etat == 'T' || t.etat == 't';
        if (a && a->genre == AppelSysteme::Genre::Appel && t.etat != 'R' && t.etat != 'Z' &&
            !arrete) {
            t.attend = decris(*a, pid, semids);
            if (t.attend->mots == "le mutex (futex)")
                precise(*t.attend, origineConnue(pid, st->nom, a->args[0]));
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

namespace {

bool dans(const std::vector<key_t>& v, key_t k)
{
    return std::find(v.begin(), v.end(), k) != v.end();
}

// Whether a process read in an earlier sample may have changed since: it
// was running, or an object it waits on or last touched changed, or it is
// of the scheme and not blocked on a key (it may be the one that moved).
bool aRevoir(const Processus& p, const std::vector<Objet>& objets,
             const std::vector<key_t>& changees)
{
    bool bloque = false;
    for (const Thread& t : p.threads) {
        if (t.etat == 'R')
            return true;
        if (t.attend && t.attend->appel == "semop" && t.attend->cle >= 0) {
            bloque = true;
            if (dans(changees, t.attend->cle))
                return true;
        }
    }
    if (changees.empty())
        return false;
    for (const Objet& o : objets)
        if (o.dernier_pid == p.pid && dans(changees, o.cle))
            return true;
    bool schema =
        p.programme == "lecteur" || p.programme == "redacteur" || p.programme == "alterneur";
    return schema && !bloque;
}

}  // namespace

void Lecteur::oublie(pid_t pid)
{
    fins_.retire(pid);
    ouverts_.oublie(pid);
    origines_.erase(pid);
}

bool Lecteur::liste(const std::map<int, key_t>& semids, bool revoirIgnores, std::vector<pid_t>& lus)
{
    DIR* d = opendir("/proc");
    if (!d) {
        proc_lisible_ = false;
        rapporte("/proc", errno);
        return false;
    }
    // Now and then, look again at the processes once seen elsewhere: one may
    // have entered our namespace since.
    if (tour_ % 256 == 0)
        autre_espace_.clear();
    const pid_t moi = getpid();
    std::map<pid_t, bool> listes;  // the pids of this listing, for the caches
    std::map<pid_t, unsigned> ignores;
    std::vector<pid_t> presents;
    // readdir_r is deprecated; readdir is safe on a stream of one thread.
    // cppcheck-suppress readdirCalled
    while (dirent* e = readdir(d)) {
        if (!numerique(e->d_name))
            continue;
        pid_t pid = static_cast<pid_t>(strtol(e->d_name, nullptr, 10));
        if (pid == moi)
            continue;
        presents.push_back(pid);
        auto it = autre_espace_.find(pid);
        if (connus_.count(pid)) {
            if (it != autre_espace_.end())
                listes.emplace_hint(listes.end(), pid, it->second);
            continue;
        }
        auto ig = ignores_.find(pid);
        if (ig != ignores_.end() && !revoirIgnores) {
            ignores.emplace_hint(ignores.end(), pid, ig->second);
            continue;
        }
        Processus p;
        Marque m;
        if (lisProcessusUn(pid, semids, p, &m)) {
            connus_[pid] = {std::move(p), tour_, false, false, m};
            lus.push_back(pid);
        }
        it = autre_espace_.find(pid);
        if (it != autre_espace_.end())
            listes.emplace_hint(listes.end(), pid, it->second);
        if (!connus_.count(pid) && (it == autre_espace_.end() || !it->second))
            ignores.emplace_hint(ignores.end(), pid, tour_);
    }
    closedir(d);
    liste_ = static_cast<unsigned>(presents.size());
    liste_a_ = tour_;
    // The pids that are gone are forgotten: a new process may reuse one.
    autre_espace_.swap(listes);
    ignores_.swap(ignores);
    std::sort(presents.begin(), presents.end());
    for (auto it = connus_.begin(); it != connus_.end();) {
        if (std::binary_search(presents.begin(), presents.end(), it->first)) {
            ++it;
        } else {
            oublie(it->first);
            it = connus_.erase(it);
        }
    }
    return true;
}

std::vector<Processus> Lecteur::lisProcessus(const std::map<int, key_t>& semids,
                                             const std::vector<Objet>& objets,
                                             const std::vector<key_t>& changees)
{
    // The ends of those kept from the last sample, as they happened. A
    // single snapshot has no last sample and watches nothing.
    if (tour_ > 1)
        for (auto& [pid, c] : connus_)
            if (!c.surveille && !c.fini) {
                fins_.ajoute(pid);
                c.surveille = true;
            }
    // One that ended stays shown as a zombie until it is reaped (and gone
    // from the listing), without being read again.
    for (pid_t pid : fins_.finis()) {
        Processus p;
        auto it = connus_.find(pid);
        if (it != connus_.end() && lisProcessusUn(pid, semids, p) && !p.threads.empty() &&
            p.threads.front().etat == 'Z') {
            it->second.p = std::move(p);
            it->second.fini = true;
        } else {
            connus_.erase(pid);
        }
        oublie(pid);
    }

    // More waiters on a key than the known processes blocked on it: one not
    // looked at yet, or once ignored, has come to wait there.
    std::map<key_t, int> bloques;
    for (const auto& [pid, c] : connus_)
        for (const Thread& t : c.p.threads)
            if (t.attend && t.attend->appel == "semop" && t.attend->cle >= 0)
                ++bloques[t.attend->cle];
    // So has a new attach of the segment: a reader or a writer, perhaps one
    // seen before it became one (a shell's child before its exec).
    bool inconnus = false;
    for (const Objet& o : objets) {
        inconnus = inconnus || (o.semaphore && o.present && o.en_attente > bloques[o.cle]);
        auto avant = empreintes_.find(o.cle);
        inconnus = inconnus || (!o.semaphore && avant != empreintes_.end() &&
                                o.attachements > avant->second.attachements);
    }

    // Listing /proc costs what it holds: at once when an object changed,
    // since a new process of the scheme is then likely, and otherwise every
    // fourth sample, or less often in a crowded /proc (once per hundred
    // processes), for the programs that touch no object. Either waits while
    // the kernel has given out no pid since the last listing: there is no
    // new process to find. Now and then it is listed all the same, for one
    // that entered our IPC namespace.
    std::vector<pid_t> lus;
    dernier_ = dernierPid();
    const unsigned espace = std::max(4u, liste_ / 100);
    const bool revoir = inconnus || tour_ % 256 == 0;
    tout_liste_ = tour_ == 1 || tour_ - liste_a_ >= espace || !changees.empty() || revoir;
    if (tout_liste_) {
        if (revoir || tour_ == 1 || dernier_ < 0 || dernier_ != dernier_liste_) {
            if (!liste(semids, revoir, lus))
                return {};
            dernier_liste_ = dernier_;
        } else {
            liste_a_ = tour_;  // as good as listed
        }
    }

    // The last operator of an object that changed, when not shown: perhaps
    // one once passed over (a shell's child before its exec).
    for (const Objet& o : objets)
        if (o.dernier_pid > 0 && o.dernier_pid != getpid() && dans(changees, o.cle) &&
            !connus_.count(o.dernier_pid)) {
            Processus p;
            Marque m;
            if (lisProcessusUn(o.dernier_pid, semids, p, &m)) {
                connus_[o.dernier_pid] = {std::move(p), tour_, false, false, m};
                lus.push_back(o.dernier_pid);
                ignores_.erase(o.dernier_pid);
            }
        }

    // Read again those that may have changed, and in turn the longest
    // unread of the others, a twentieth of them per sample (every one is
    // read again within two seconds at the default period).
    std::sort(lus.begin(), lus.end());
    std::vector<std::pair<unsigned, pid_t>> tour;
    std::vector<pid_t> relire;
    for (const auto& [pid, c] : connus_) {
        if (c.fini || std::binary_search(lus.begin(), lus.end(), pid))
            continue;
        if (fins_.aveugle(pid) || aRevoir(c.p, objets, changees))
            relire.push_back(pid);
        else
            tour.emplace_back(c.lu, pid);
    }
    size_t part = std::max<size_t>(16, connus_.size() / 20);
    std::sort(tour.begin(), tour.end());
    for (size_t i = 0; i < tour.size() && i < part; ++i)
        relire.push_back(tour[i].second);
    for (pid_t pid : relire) {
        Processus p;
        Connu& c = connus_[pid];
        if (lisProcessusUn(pid, semids, p, &c.marque)) {
            c.p = std::move(p);
            c.lu = tour_;
        } else {
            // Ended, or no longer waiting on a key.
            oublie(pid);
            connus_.erase(pid);
            ignores_[pid] = tour_;
        }
    }

    std::vector<Processus> procs;
    procs.reserve(connus_.size());
    for (const auto& [pid, c] : connus_)
        procs.push_back(c.p);
    return procs;
}
}  // namespace microscope
