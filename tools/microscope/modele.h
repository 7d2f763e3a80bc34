#ifndef MICROSCOPE_MODELE_H
#define MICROSCOPE_MODELE_H

// What one sample holds (objects, processes, threads, signals), and the
// journal: the lines that say what changed from one sample to the next.

#include "diagnostic.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace microscope {

struct Objet {
    key_t cle = 0;
    bool semaphore = true;  // else the segment
    const char* role = "";
    bool present = false;
    bool lisible = true;  // present but IPC_STAT refused
    int id = -1;
    // Semaphore: the first of its set.
    int valeur = 0;
    int en_attente = 0;    // GETNCNT
    int attente_zero = 0;  // GETZCNT
    // Both: the last operator (for the segment: shmat/shmdt, this tool's own
    // reads left out), and when the object last changed (seconds since the
    // epoch, 0 when never).
    pid_t dernier_pid = 0;
    long changement = 0;
    bool par_semop = true;  // the last change was an operation, not a semctl
    // Segment.
    unsigned long attachements = 0;
    unsigned long taille = 0;
    std::optional<int32_t> nbLecteurs;
    // The last operator's program (filled in by the model from what it has
    // seen) and whether it is still alive.
    std::string dernier_programme;
    bool dernier_vivant = false;
};

struct Attente {
    std::string appel;   // "semop", "futex", "pause", "sommeil", "read", ...
    int cle = -1;        // the key of the semaphore of a semop, when known
    std::string mots;    // in words, in French
    bool mutex = false;  // a futex wait on a contended mutex
};

struct Thread {
    pid_t tid = 0;
    std::string nom;
    char etat = '?';
    bool lisible = true;  // its syscall file could be read
    std::optional<Attente> attend;
    std::string reveille_par;  // who woke it last ("pid 12 alterneur"), from events
};

struct Processus {
    pid_t pid = 0;
    pid_t ppid = 0;
    std::string programme;
    long uid = -1;
    bool lisible = true;  // false: another user's, its details closed to us
    std::vector<Thread> threads;
    uint64_t interceptes = 0;
    uint64_t bloques = 0;
    uint64_t en_attente = 0;
};

struct Instantane {
    double t = 0;        // seconds since the tool started
    std::string espace;  // the IPC namespace, as /proc/self/ns/ipc names it
    std::vector<Objet> objets;
    std::vector<Processus> processus;
    // False when an object changed while the processes were read: what they
    // hold cannot be told from such a sample.
    bool coherent = true;
    // Filled in by the model: the jams (diagnostic.h).
    std::vector<Constat> constats;
};

// The jam flagged on this object, or null.
const Constat* constatSur(const Instantane& s, key_t cle);

// The signals always shown, beside any other that is pending.
extern const int kSignauxMontres[4];

// Names of the signals in a mask, in signal order.
std::vector<std::string> signaux(uint64_t masque);

// Keeps what the samples taught about pids (their program's name, once
// ended), fills in each object's last operator and the jams, and turns two
// successive samples into journal lines.
class Modele {
public:
    // Completes `cur` from what is known, then returns what changed since the
    // last sample given here (nothing for the first one, which is only
    // described by `premier`).
    std::vector<std::string> avance(Instantane& cur);
    // Lines that describe a first sample: objects present, processes seen.
    std::vector<std::string> premier(const Instantane& cur) const;
    // The sample that the next avance compares with, if any.
    const Instantane* precedent() const { return prec_ ? &*prec_ : nullptr; }

    // A state kept by events may lag behind what the objects hold (the
    // count, the attaches): a change of the jams it shows is then taken from
    // a coherent sample that `echantillon` reads, or held back while it
    // gives none (nullopt), and `enSuspens` says so.
    void confirmePar(std::function<std::optional<Instantane>()> echantillon)
    {
        confirme_ = std::move(echantillon);
    }
    bool enSuspens() const { return suspens_; }

private:
    void complete(Instantane& cur);
    void nomme(Instantane& s);
    std::map<pid_t, std::string> noms_;
    std::optional<Instantane> prec_;
    std::function<std::optional<Instantane>()> confirme_;
    bool suspens_ = false;
};

// "  12.345  " : the time column of a journal line.
std::string horodate(double t);

// A thread as a reader knows it: "c1" when it has a name of its own
// (tamponlifo's), not its program's; its id otherwise. nomThread adds the id
// to a name: "c1 (4243)".
std::string etiquette(const Processus& p, const Thread& t);
std::string nomThread(const Processus& p, const Thread& t);

}  // namespace microscope

#endif
