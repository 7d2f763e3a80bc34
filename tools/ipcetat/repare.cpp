/*
 * Applies mends to System V semaphores and to the reader count in a shared segment, and prints the
 * present diagnosis. A mend samples the state until two looks agree, finds the finding on its key
 * and goes on only if that finding has a step ready. The sample is old by then, so the kernel
 * objects are checked again, or locked, just before the write. Steps share one Lecteur but no
 * findings: each must see what the step before it changed.
 */
#include "repare.h"

#include "diagnostic.h"
#include "lecture.h"
#include "modele.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace ipcetat {

namespace {

using microscope::Constat;
using microscope::Instantane;

// nanosleep writes the time left back into t, so a sleep cut by a signal resumes instead of
// starting over.
void pause_ms(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

// Compares pair by pair, so both lists must be in the same order, as diagnostique builds them. The
// texts are left out: a waiter more or less between two looks is still the same jam.
bool memes(const std::vector<Constat>& a, const std::vector<Constat>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!a[i].memeBlocage(b[i]) || a[i].commande() != b[i].commande())
            return false;
    return true;
}

// The scheme as it stands: two looks a little apart that agree, so that a
// jam is not acted on while something is still moving.
std::optional<Instantane> regarde(microscope::Lecteur& lecteur)
{
    // Ten tries with 30 ms each: a state that never settles costs at least 300 ms before giving
    // up. An unreadable /proc ends it at once.
    for (int essai = 0; essai < 10; ++essai) {
        microscope::Modele modele;
        Instantane a = lecteur.lisCoherent(0);
        if (!lecteur.procLisible())
            return std::nullopt;
        modele.avance(a);
        pause_ms(30);
        Instantane b = lecteur.lisCoherent(0);
        if (!lecteur.procLisible())
            return std::nullopt;
        modele.avance(b);
        // The later look is returned, being the closest to what the caller will act on.
        if (a.coherent && b.coherent && memes(a.constats, b.constats))
            return b;
    }
    return std::nullopt;
}

const Constat* sur(const Instantane& s, key_t cle)
{
    return microscope::constatSur(s, cle);
}

void refuse(const std::string& ligne)
{
    fprintf(stderr, "ipcetat: %s\n", ligne.c_str());
}

// Gives back the lost unit of `cle`, if the diagnosis of this moment says
// that it is lost and that giving it is the next step.
bool rends(microscope::Lecteur& lecteur, key_t cle)
{
    const std::string nom = "semaphore " + std::to_string(cle);
    std::optional<Instantane> s = regarde(lecteur);
    if (!s) {
        refuse(nom + " : l etat change encore (ou /proc est illisible), rien n est rendu ; "
                     "relancez la commande");
        return false;
    }
    const Constat* c = sur(*s, cle);
    if (!c) {
        refuse(nom + " : aucune unite perdue, rien n est rendu");
        return false;
    }
    if (c->etapes.empty()) {
        refuse(nom + " : pas encore, a attendre : " + c->attendre);
        return false;
    }
    // Only the first step counts. With a lost mutex and a wrong count the steps are --recompte
    // --rends 416, so --rends 416 alone is refused and the whole command shown.
    if (c->etapes.size() < 2 || c->etapes[0] != "--rends" || c->etapes[1] != std::to_string(cle)) {
        refuse(nom + " : pas encore, d abord : " + c->commande());
        return false;
    }
    int id = semget(cle, 0, 0);
    // The unit is still the one lost: its taker still the last operator,
    // and the value 0 checked and raised in one operation.
    if (id < 0 || semctl(id, 0, GETPID) != c->perdu_par) {
        refuse(nom + " : il a change depuis, rien n est rendu ; relancez la commande");
        return false;
    }
    // Both operations apply together or not at all: the first demands 0 without waiting, the
    // second raises to 1. There is no SEM_UNDO, since the kernel would take the unit back when
    // ipcetat exits.
    sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, 0}};
    if (semop(id, ops, 2) < 0) {
        if (errno == EAGAIN)
            refuse(nom + " : sa valeur a change depuis, rien n est rendu");
        else
            perror(("ipcetat: semop sur la cle " + std::to_string(cle)).c_str());
        return false;
    }
    std::string qui =
        "pid " + std::to_string(c->perdu_par) + (c->programme.empty() ? "" : " " + c->programme);
    printf("semaphore %s : unite rendue (prise par %s, fini) : valeur 0 -> 1\n",
           cle_texte(cle).c_str(), qui.c_str());
    return true;
}

// The count set to the readers inside that live, under the readers' mutex
// taken as a reader takes it (or while the mutex is lost: nobody can change
// the count then).
bool recompte(microscope::Lecteur& lecteur)
{
    const std::string nom = "segment 115 : nbLecteurs";
    int mutex = semget(416, 0, 0);
    if (mutex < 0) {
        refuse(nom + " : le mutex 416 n existe pas, aucun lecteur n est venu ici ; rien n est "
                     "change");
        return false;
    }
    // Size 0 and no flags find an existing segment of whatever size and create none. The count is
    // its first four bytes, hence the size check.
    int segment = shmget(115, 0, 0);
    shmid_ds ds;
    if (segment < 0 || shmctl(segment, IPC_STAT, &ds) < 0 || ds.shm_segsz < sizeof(int32_t)) {
        refuse(nom + " : pas de segment 115 qui tienne le compte ; rien n est change");
        return false;
    }
    std::optional<Instantane> vu = regarde(lecteur);
    if (!vu) {
        refuse(nom + " : l etat change encore (ou /proc est illisible), rien n est change ; "
                     "relancez la commande");
        return false;
    }
    // Nothing to correct is a success, so that the steps after this one still run.
    const Constat* faux = sur(*vu, 115);
    if (!faux) {
        printf("segment %s : nbLecteurs, rien a recompter\n", cle_texte(115).c_str());
        return true;
    }
    if (faux->etapes.empty()) {
        refuse(nom + " : pas encore, a attendre : " + faux->attendre);
        return false;
    }
    const Constat* perte = sur(*vu, 416);
    // A lost mutex is at 0 and would only time out, so it is not taken. Its last operator also
    // stays the same, which the --rends 416 to follow checks.
    const bool perdu = perte && perte->genre == "mutex_perdu";
    if (!perdu) {
        // Undone by the kernel if ipcetat is killed while it holds it.
        sembuf prend{0, -1, SEM_UNDO};
        timespec delai{2, 0};
        if (semtimedop(mutex, &prend, 1, &delai) < 0) {
            if (errno == EAGAIN)
                refuse(nom + " : le mutex 416 n a pas ete rendu en 2 s par celui qui le tient, "
                             "rien n est change");
            else
                perror("ipcetat: semop sur la cle 416");
            return false;
        }
    }
    // Under the mutex the readers come to rest: those that come in or leave
    // wait for it, those that read sleep. What is still moving is counted.
    Instantane s;
    // At most 25 looks, 20 ms apart, until no reader is merely possible.
    microscope::Dedans d;
    for (int essai = 0; essai < 25; ++essai) {
        s = lecteur.lisCoherent(0);
        d = microscope::lecteursDedans(s);
        if (s.coherent && d.possibles == 0)
            break;
        pause_ms(20);
    }
    bool ok = true;
    // Doubtful readers count as inside: 2 certain and 1 possible give 3. Too low a count could let
    // a writer in beside a living reader.
    const int32_t juste = d.certains + d.possibles;
    // Attached only after the counting: ipcetat's own attachment would otherwise pass for one more
    // possible reader.
    void* p = nullptr;
    if (perdu && (semctl(mutex, 0, GETVAL) != 0 || semctl(mutex, 0, GETPID) != perte->perdu_par)) {
        refuse(nom + " : le mutex 416 a change depuis, rien n est change ; relancez la commande");
        ok = false;
    } else if (p = shmat(segment, nullptr, 0); p == reinterpret_cast<void*>(-1)) {
        perror("ipcetat: shmat sur la cle 115");
        ok = false;
    } else {
        int32_t avant;
        memcpy(&avant, p, sizeof avant);
        memcpy(p, &juste, sizeof juste);
        shmdt(p);
        std::string pids;
        for (pid_t pid : d.pids)
            pids += (pids.empty() ? "" : " ") + std::to_string(pid);
        // The pids are those of the certain readers only, so there may be fewer than the count: "3
        // lecteurs vivants dedans (pid 812 840), dont 1 de place inconnue".
        std::string dedans =
            juste == 0 ? "aucun lecteur vivant dedans"
                       : std::to_string(juste) + " lecteur" + (juste > 1 ? "s" : "") + " vivant" +
                             (juste > 1 ? "s" : "") + " dedans" +
                             (pids.empty() ? "" : " (pid " + pids + ")") +
                             (d.possibles > 0
                                  ? ", dont " + std::to_string(d.possibles) + " de place inconnue"
                                  : "");
        if (avant == juste)
            printf("segment %s : nbLecteurs %d, deja juste : %s\n", cle_texte(115).c_str(),
                   static_cast<int>(juste), dedans.c_str());
        else
            printf("segment %s : nbLecteurs %d -> %d : %s\n", cle_texte(115).c_str(),
                   static_cast<int>(avant), static_cast<int>(juste), dedans.c_str());
    }
    // Reached after a failure too, so that a mutex taken above is given back. SEM_UNDO here
    // cancels the adjustment left by the take; without it the exit would add a second unit.
    if (!perdu) {
        sembuf rend{0, 1, SEM_UNDO};
        if (semop(mutex, &rend, 1) < 0) {
            perror("ipcetat: semop sur la cle 416");
            ok = false;
        }
    }
    return ok;
}

}  // namespace

// A single look is enough here, as nothing is changed on the strength of it; a jam shown may be a
// passing one.
void montre_diagnostic()
{
    microscope::Lecteur lecteur;
    microscope::Modele modele;
    Instantane s = lecteur.lisCoherent(0);
    if (!lecteur.procLisible() || !s.coherent)
        return;
    modele.avance(s);
    if (s.constats.empty())
        return;
    printf("diagnostic :\n");
    for (const Constat& c : s.constats)
        printf("  %s\n    %s\n", c.texte.c_str(), c.suite().c_str());
}

// Order matters: after --recompte the finding on 115 is gone and the one on 416 starts with
// --rends, which is what rends asks for.
bool repare(const std::vector<Etape>& etapes)
{
    microscope::Lecteur lecteur;
    for (const Etape& e : etapes) {
        bool ok = e.genre == Etape::Genre::recompte ? recompte(lecteur) : rends(lecteur, e.cle);
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace ipcetat
