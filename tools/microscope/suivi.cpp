// Each event changes the state it concerns, and the model then says what
// changed, as it would between two samples; a few events say more than a
// change of state can (an ask, a merged signal) and add a line of their own.

#include "suivi.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstring>

namespace microscope {

namespace {

std::string comm(const char* c)
{
    return {c, strnlen(c, 16)};
}

uint64_t bit(uint64_t sig)
{
    return sig >= 1 && sig <= 64 ? uint64_t{1} << (sig - 1) : 0;
}

std::string unites(long n)
{
    return n == 1 ? "une unite" : std::to_string(n) + " unites";
}

// cppcheck-suppress constParameter ; the thread found is changed by the caller
Thread* fil(Processus& p, pid_t tid)
{
    for (Thread& t : p.threads)
        if (t.tid == tid)
            return &t;
    return nullptr;
}

Thread& filOuNouveau(Processus& p, pid_t tid, const std::string& nom)
{
    auto vu = std::find_if(p.threads.begin(), p.threads.end(),
                           [&](const Thread& x) { return x.tid == tid; });
    if (vu != p.threads.end())
        return *vu;
    Thread t;
    t.tid = tid;
    t.nom = nom;
    t.etat = 'R';
    auto ou = std::find_if(p.threads.begin(), p.threads.end(),
                           [&](const Thread& x) { return x.tid > tid && x.tid != p.pid; });
    return *p.threads.insert(ou, t);
}

char etatNoyau(int64_t noyau)
{
    if (noyau & 1)
        return 'S';  // TASK_INTERRUPTIBLE
    if (noyau & 2)
        return 'D';  // TASK_UNINTERRUPTIBLE
    return 'T';      // stopped or traced
}

// Waits whose end another task causes, so that the task that woke it is
// worth naming; a sleep's or a read's end comes from an interrupt, in
// whatever task was running.
bool reveilNomme(const Attente& a)
{
    for (const char* s : {"semop", "futex", "pause", "sigsuspend", "sigwait", "wait"})
        if (a.appel == s)
            return true;
    return false;
}

}  // namespace

std::vector<std::string> Suivi::revoit()
{
    if (!lecteur_)
        return {};
    std::vector<Processus> lus;
    for (const Processus& p : s_.processus) {
        Processus n;
        if (!lecteur_->lisUn(p.pid, n))
            continue;
        for (const Thread& t : n.threads)
            if (t.etat != 'R' && t.etat != 'Z')
                endormis.push_back(t.tid);
        lus.push_back(std::move(n));
    }
    s_.processus = std::move(lus);
    return modele_.avance(s_);
}

void Suivi::rattrape(bool oui)
{
    rattrape_ = oui;
    if (oui) {
        objets_ = true;
        valeurs_ = true;
    }
}

void Suivi::depart(const Instantane& s)
{
    s_ = s;
    semops_.clear();
    for (const Processus& p : s_.processus) {
        a_surveiller.push_back(p.pid);
        for (const Thread& t : p.threads) {
            if (t.etat != 'R' && t.etat != 'Z')
                endormis.push_back(t.tid);
            // A take already waiting is among the semaphore's count.
            if (t.attend && t.attend->appel == "semop" && t.attend->cle >= 0)
                semops_[t.tid] = Semop{t.attend->cle, -1, true};
        }
    }
}

Processus* Suivi::trouve(pid_t pid)
{
    for (Processus& p : s_.processus)
        if (p.pid == pid)
            return &p;
    return nullptr;
}

Objet* Suivi::semaphore(uint64_t id)
{
    for (Objet& o : s_.objets)
        if (o.semaphore && o.present && o.id >= 0 && static_cast<uint64_t>(o.id) == id)
            return &o;
    return nullptr;
}

std::map<int, key_t> Suivi::semids() const
{
    std::map<int, key_t> m;
    for (const Objet& o : s_.objets)
        if (o.semaphore && o.present && o.id >= 0)
            m[o.id] = o.cle;
    return m;
}

std::string Suivi::nom(pid_t pid, const char* c)
{
    const Processus* p = trouve(pid);
    return p ? p->programme : c ? comm(c) : "?";
}

std::string Suivi::qui(pid_t pid, const char* c)
{
    return "pid " + std::to_string(pid) + " " + nom(pid, c);
}

void Suivi::ajoute(Processus p)
{
    auto ou = std::find_if(s_.processus.begin(), s_.processus.end(),
                           [&](const Processus& x) { return x.pid >= p.pid; });
    if (ou != s_.processus.end() && ou->pid == p.pid)
        *ou = std::move(p);
    else
        s_.processus.insert(ou, std::move(p));
}

// A thread that ends or leaves its semop is no longer among the waiting.
void Suivi::oublie(pid_t tid)
{
    auto it = semops_.find(tid);
    if (it == semops_.end())
        return;
    if (it->second.compte)
        for (Objet& o : s_.objets)
            if (o.semaphore && o.cle == it->second.cle) {
                int& n = it->second.op == 0 ? o.attente_zero : o.en_attente;
                n = std::max(0, n - 1);
            }
    semops_.erase(it);
}

// Other processes than the programs are shown only while blocked on one of
// the semaphores, as by sampling.
void Suivi::filtre()
{
    s_.processus.erase(std::remove_if(s_.processus.begin(), s_.processus.end(),
                                      [](const Processus& p) {
                                          if (!p.lisible || programmeDuProjet(p.programme))
                                              return false;
                                          return std::none_of(p.threads.begin(), p.threads.end(),
                                                              [](const Thread& t) {
                                                                  return t.attend &&
                                                                         t.attend->appel ==
                                                                             "semop" &&
                                                                         t.attend->cle >= 0;
                                                              });
                                      }),
                       s_.processus.end());
}

// A semaphore's creation, value set or removal is applied where it comes
// among the operations; the rest of the objects is read again.
void Suivi::objet(const evenement& e, const timespec& quand)
{
    const auto nr = static_cast<int64_t>(e.a[0]);
    const pid_t pid = static_cast<pid_t>(e.pid);
    if (nr == SYS_semget) {
        for (Objet& o : s_.objets)
            if (o.semaphore && o.cle == static_cast<key_t>(e.a[1]) &&
                (!o.present || o.id != e.valeur)) {
                // Not ours a moment ago: made now, at 0.
                Objet n;
                n.cle = o.cle;
                n.role = o.role;
                n.present = true;
                n.id = static_cast<int>(e.valeur);
                n.changement = quand.tv_sec;
                n.par_semop = false;
                o = n;
            }
        return;
    }
    Objet* o = nr == SYS_semctl ? semaphore(e.a[1]) : nullptr;
    if (!o) {
        objets_ = true;
        return;
    }
    const uint64_t cmd = e.a[2];
    if (cmd == IPC_RMID) {
        Objet n;
        n.cle = o->cle;
        n.role = o->role;
        *o = n;
    } else if (cmd == SETVAL || cmd == SETALL) {
        o->valeur = static_cast<int>(e.a[3]);
        o->dernier_pid = pid;
        o->dernier_programme = nom(pid, e.comm);
        o->dernier_vivant = true;
        o->par_semop = false;
        o->changement = quand.tv_sec;
        finis_.erase(pid);
    }
}

std::vector<std::string> Suivi::applique(const evenement& e, const timespec& quand)
{
    std::vector<std::string> lignes;
    const pid_t pid = static_cast<pid_t>(e.pid);
    const pid_t tid = static_cast<pid_t>(e.tid);
    switch (e.genre) {
    case EV_EXEC: {
        finis_.erase(pid);
        std::string programme = comm(e.comm);
        if (!programmeDuProjet(programme)) {
            s_.processus.erase(std::remove_if(s_.processus.begin(), s_.processus.end(),
                                              [&](const Processus& p) { return p.pid == pid; }),
                               s_.processus.end());
            break;
        }
        Processus n;
        if (const Processus* p = trouve(pid))
            n = *p;
        n.pid = pid;
        n.ppid = static_cast<pid_t>(e.autre);
        n.programme = programme;
        n.threads.clear();  // exec leaves only the thread that called it
        filOuNouveau(n, pid, programme);
        n.en_attente = 0;
        ajoute(n);
        masques_.insert(pid);
        break;
    }
    case EV_FORK: {
        std::string programme = comm(e.comm);
        const Processus* pere = trouve(pid);
        if (!pere && !programmeDuProjet(programme))
            break;
        Processus n;
        n.pid = static_cast<pid_t>(e.autre);
        finis_.erase(n.pid);
        n.ppid = pid;
        n.programme = programme;
        if (pere) {
            n.uid = pere->uid;
            n.interceptes = pere->interceptes;
            n.bloques = pere->bloques;
        }
        filOuNouveau(n, n.pid, programme);
        ajoute(n);
        masques_.insert(n.pid);
        break;
    }
    case EV_THREAD:
        if (Processus* p = trouve(pid))
            filOuNouveau(*p, tid, comm(e.comm));
        break;
    case EV_FIN: {
        oublie(tid);
        if (e.drapeaux & EVF_GROUPE) {
            s_.processus.erase(std::remove_if(s_.processus.begin(), s_.processus.end(),
                                              [&](const Processus& p) { return p.pid == pid; }),
                               s_.processus.end());
            for (Objet& o : s_.objets)
                if (o.dernier_pid == pid)
                    o.dernier_vivant = false;
            finis_.insert(pid);
            objets_ = true;  // its attaches
            encore_ = 2;
            // Its undo adjustments change values without an operation.
            if (avec_undo_.erase(pid))
                valeurs_ = true;
        } else if (Processus* p = trouve(pid)) {
            if (tid == pid) {
                if (Thread* t = fil(*p, tid))
                    t->etat = 'Z';
            } else {
                p->threads.erase(std::remove_if(p->threads.begin(), p->threads.end(),
                                                [&](const Thread& t) { return t.tid == tid; }),
                                 p->threads.end());
            }
        }
        break;
    }
    case EV_SEM_DEMANDE: {
        Objet* o = semaphore(e.a[0]);
        const long op = static_cast<int16_t>(e.a[2]);
        const bool simple = e.a[1] == 0 && !(e.a[3] >> 16);  // one op on the first semaphore
        semops_[tid] = Semop{o ? o->cle : -1, op, false};
        if (e.a[3] & SEM_UNDO)
            avec_undo_.insert(pid);
        if (!o || !simple || rattrape_) {
            objets_ = true;  // a set we do not know yet, or several ops: read it
            break;
        }
        if (op > 0) {
            // A give is done inside the call: seen at its entry, it comes
            // before the take it allows.
            o->valeur += static_cast<int>(op);
            o->dernier_pid = pid;
            o->dernier_programme = nom(pid, e.comm);
            finis_.erase(pid);
            o->dernier_vivant = true;
            o->par_semop = true;
            o->changement = quand.tv_sec;
            // The readers change their count while they hold 416.
            if (o->cle == 416)
                objets_ = true;
        } else if (op < 0) {
            lignes.push_back(qui(pid, e.comm) + " : demande " + unites(-op) + " du semaphore " +
                             std::to_string(o->cle));
        } else {
            lignes.push_back(qui(pid, e.comm) + " : attend que le semaphore " +
                             std::to_string(o->cle) + " soit a zero");
        }
        break;
    }
    case EV_SEM_RETOUR: {
        auto it = semops_.find(tid);
        Semop so =
            it != semops_.end() ? it->second : Semop{-1, static_cast<int16_t>(e.a[2]), false};
        oublie(tid);
        Objet* o = semaphore(e.a[0]);
        const bool simple = e.a[1] == 0 && !(e.a[3] >> 16) && !rattrape_;
        const long ret = e.valeur;
        if (o && simple) {
            if (ret == 0 && so.op < 0) {
                o->valeur += static_cast<int>(so.op);
                if (o->valeur < 0) {
                    o->valeur = 0;
                    objets_ = true;
                }
                o->dernier_pid = pid;
                o->dernier_programme = nom(pid, e.comm);
                finis_.erase(pid);
                o->dernier_vivant = true;
                o->par_semop = true;
                o->changement = quand.tv_sec;
            } else if (ret < 0 && so.op > 0) {
                o->valeur = std::max(0, o->valeur - static_cast<int>(so.op));
            }
        }
        if (ret < 0)
            lignes.push_back(
                qui(pid, e.comm) + " : semop sur le semaphore " +
                (o ? std::to_string(o->cle) : "d identifiant " + std::to_string(e.a[0])) +
                " echoue (" + strerror(static_cast<int>(-ret)) + ")");
        if (Processus* p = trouve(pid))
            if (Thread* t = fil(*p, tid))
                if (t->attend && t->attend->appel == "semop") {
                    t->attend.reset();
                    t->etat = 'R';
                }
        break;
    }
    case EV_OBJET:
        objet(e, quand);
        break;
    case EV_MASQUE:
        masques_.insert(pid);
        break;
    case EV_SIGNAL_EMIS: {
        Processus* p = trouve(pid);
        uint64_t b = bit(e.a[0]);
        if (!p || !b)
            break;
        const auto code = static_cast<int64_t>(e.a[1]);
        // SI_USER, SI_QUEUE, SI_TKILL...: a process sent it; above 0 the kernel.
        std::string de = code <= 0 ? qui(static_cast<pid_t>(e.autre), e.comm) : "le noyau";
        std::string l = qui(pid, nullptr) + " : " + signaux(b).front() + " envoye par " + de;
        if (e.valeur == SIG_RES_DELIVRE) {
            p->en_attente |= b;
            // The kernel's word at the send, both ways: a mask read again
            // since may already be that of the handler this signal starts.
            if (e.drapeaux & EVF_BLOQUE)
                p->bloques |= b;
            else
                p->bloques &= ~b;
        } else if (e.valeur == SIG_RES_DEJA) {
            l += ", deja en attente : fusionne avec lui, perdu";
        } else if (e.valeur == SIG_RES_IGNORE) {
            l += ", ignore";
        } else {
            l += ", non remis (resultat " + std::to_string(e.valeur) + ")";
        }
        lignes.push_back(l);
        break;
    }
    case EV_SIGNAL_RECU:
        if (Processus* p = trouve(pid)) {
            uint64_t b = bit(e.a[0]);
            p->en_attente &= ~b;
            // A handler runs with its signal blocked; the end of the
            // handler is read again.
            if (e.a[1] > 1)
                p->bloques |= b;
            masques_.insert(pid);
        }
        break;
    case EV_ENDORMI: {
        Processus* p = trouve(pid);
        const auto nr = static_cast<int64_t>(e.a[0]);
        if (!p) {
            // Another process than the programs is shown only while blocked
            // on a semaphore: read then, as sampling would.
            Processus n;
            if ((nr == SYS_semtimedop || nr == SYS_semop) && lecteur_ && lecteur_->lisUn(pid, n)) {
                for (const Thread& t : n.threads)
                    if (t.etat != 'R')
                        endormis.push_back(t.tid);
                ajoute(std::move(n));
            }
            break;
        }
        // Outside a system call (a page fault): no wait the program asked for.
        if (nr < 0)
            break;
        Thread& t = filOuNouveau(*p, tid, p->programme);
        t.etat = etatNoyau(e.valeur);
        t.reveille_par.clear();
        AppelSysteme a;
        a.genre = AppelSysteme::Genre::Appel;
        a.numero = static_cast<long>(nr);
        for (int i = 0; i < 3; ++i)
            a.args[i] = e.a[i + 1];
        t.attend = decris(a, pid, semids());
        if (lecteur_ && t.attend->mots == "le mutex (futex)")
            precise(*t.attend, lecteur_->origine(pid, a.args[0]));
        auto so = semops_.find(tid);
        if (t.attend && t.attend->appel == "semop" && so != semops_.end() && !so->second.compte)
            for (Objet& o : s_.objets)
                if (o.semaphore && o.cle == so->second.cle && so->second.cle >= 0) {
                    // While catching up, the read that follows counts it.
                    if (!rattrape_)
                        ++(so->second.op == 0 ? o.attente_zero : o.en_attente);
                    so->second.compte = true;
                }
        break;
    }
    case EV_REVEILLE: {
        Processus* p = trouve(pid);
        Thread* t = p ? fil(*p, tid) : nullptr;
        if (!t)
            break;
        t->reveille_par.clear();
        if (t->attend && reveilNomme(*t->attend)) {
            const auto par = static_cast<pid_t>(e.autre);
            const auto par_tid = static_cast<pid_t>(e.autre_tid);
            if (par == pid)
                t->reveille_par =
                    par_tid == pid ? "le thread principal" : "le thread " + std::to_string(par_tid);
            else if (par > 0)
                t->reveille_par = qui(par, e.comm);
        }
        t->attend.reset();
        t->etat = 'R';
        break;
    }
    default:
        break;
    }
    filtre();
    std::vector<std::string> j = modele_.avance(s_);
    lignes.insert(lignes.end(), j.begin(), j.end());
    return lignes;
}

std::vector<std::string> Suivi::juge()
{
    return modele_.avance(s_);
}

std::vector<std::string> Suivi::relis()
{
    if (encore_ > 0) {
        objets_ = true;
        --encore_;
    }
    if (lecteur_) {
        if (objets_) {
            std::vector<Objet> lus = lecteur_->objets(s_.processus);
            for (Objet& o : lus) {
                // What the events keep of a semaphore they follow stays theirs:
                // the read comes later than the last event, and the events
                // after it will be applied on top.
                auto suivi = std::find_if(s_.objets.begin(), s_.objets.end(), [&](const Objet& x) {
                    return x.semaphore && x.cle == o.cle && x.present && x.id == o.id;
                });
                if (o.semaphore && o.present && suivi != s_.objets.end() && !valeurs_)
                    o = *suivi;
                // A process that has ended may still be exiting in /proc.
                if (finis_.count(o.dernier_pid))
                    o.dernier_vivant = false;
            }
            s_.objets = lus;
            valeurs_ = false;
        }
        for (pid_t pid : masques_)
            if (Processus* p = trouve(pid))
                lecteur_->masques(*p);
    }
    bool rien = !objets_ && masques_.empty();
    objets_ = false;
    masques_.clear();
    if (rien)
        return {};
    return modele_.avance(s_);
}

}  // namespace microscope
