#ifndef MICROSCOPE_LECTURE_H
#define MICROSCOPE_LECTURE_H

// Reading one sample from the kernel: the IPC objects of the programs' keys
// and the processes of the tool's IPC namespace. Nothing here creates,
// removes or sets an object; see lisSegment for the one attach.

#include "enregistrement.h"
#include "fins.h"
#include "modele.h"
#include "ouverts.h"
#include "proc.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace microscope {

// The keys shown, in this order.
struct Cle {
    key_t cle;
    bool semaphore;
    const char* role;
};
extern const Cle kCles[4];

class Lecteur {
public:
    Lecteur();
    // One sample; a failing read is added to erreurs() in perror's form
    // ("microscope: semctl(IPC_STAT) sur la cle 417: Permission denied").
    // Each process is read in full when it may have changed (it runs, an
    // object it waits on or was the last to touch changed, it is new), the
    // others a share at a time, so that each is read again within two
    // seconds at the default period.
    Instantane lis(double t);
    // Samples until one is coherent (no object changed while the processes
    // were read), at most `essais` times: for a single snapshot.
    Instantane lisCoherent(double t, int essais = 20);
    // The objects alone, their last operators looked up among `procs` (the
    // events say when they may have changed).
    std::vector<Objet> objets(const std::vector<Processus>& procs);
    // One process of our namespace, as lis would show it; false when it is
    // gone, elsewhere or not one to show.
    bool lisUn(pid_t pid, Processus& p);
    // Only the caught and blocked signals of a process shown (its status
    // file); false when it is gone.
    bool masques(Processus& p);
    // The file whose mapping in `pid` holds `adresse` (an anonymous mapping
    // right after a file's, its bss, counts as that file's); "" if none.
    std::string origine(pid_t pid, uint64_t adresse);
    // Read failures of the last sample.
    const std::vector<std::string>& erreurs() const { return erreurs_; }
    // False when /proc itself could not be read.
    bool procLisible() const { return proc_lisible_; }
    // Whether the last sample listed all of /proc; the others only read the
    // processes already known, so a new one shows at the next full listing.
    bool toutListe() const { return tout_liste_; }

private:
    void qui(std::vector<Objet>& objets, const std::vector<Processus>& procs);
    // Without `attentes`, the waiting counts are left at 0.
    Objet lisSemaphore(const Cle& c, bool attentes = true);
    Objet lisSegment(const Cle& c);
    void lisLecteurs(Objet& o, const std::vector<Processus>& procs);
    std::vector<Processus> lisProcessus(const std::map<int, key_t>& semids,
                                        const std::vector<Objet>& objets,
                                        const std::vector<key_t>& changees);
    bool liste(const std::map<int, key_t>& semids, bool revoirIgnores, std::vector<pid_t>& lus);
    // What was last read of a process that may serve again: its main
    // thread's call, while that thread has not left a processor since (the
    // same state, not running, the same count of context switches); its
    // threads, while they are as many and no pid was given out since
    // `tids_dernier`.
    struct Marque {
        long commutations = -1;
        char etat = '?';
        bool lisible = false;
        std::optional<AppelSysteme> appel;
        std::vector<pid_t> tids;
        long tids_dernier = -1;
    };
    // With `m`, what has not moved since `m` is not read again (the syscall
    // file of the main thread, the list of threads), and `m` is brought up
    // to date.
    bool lisProcessusUn(pid_t pid, const std::map<int, key_t>& semids, Processus& p,
                        Marque* m = nullptr);
    // origine, remembered per process while it keeps its name: a lock word
    // stays in the mapping it was in for as long as the process lives.
    const std::string& origineConnue(pid_t pid, const std::string& nom, uint64_t adresse);
    // The last pid the kernel gave out in our pid namespace, -1 unknown.
    long dernierPid();
    // What is kept of a process leaving connus_: its end watched, its open
    // files, its futex mappings.
    void oublie(pid_t pid);
    void rapporte(const std::string& quoi, int err);

    // What of an object tells that it changed.
    struct Empreinte {
        int id = -1, valeur = 0, en_attente = 0, attente_zero = 0;
        pid_t dernier = 0;
        long changement = 0;
        unsigned long attachements = 0;
        std::optional<int32_t> nb;
        bool operator==(const Empreinte& e) const;
    };
    // For a check of coherence (`coherence`), what moves a process only:
    // the count, not the waiting counts.
    static Empreinte empreinte(const Objet& o, bool coherence);

    std::string espace_;
    std::map<pid_t, bool> autre_espace_;  // pid -> not ours (true) or ours
    std::map<int, key_t> semids_;         // of the last objects read
    unsigned tour_ = 0;
    unsigned liste_ = 0;    // the processes of the last listing of /proc
    unsigned liste_a_ = 0;  // and its sample
    // The processes shown, as last read in full, and in which sample.
    struct Connu {
        Processus p;
        unsigned lu = 0;
        bool surveille = false;  // its end watched by fins_
        bool fini = false;       // a zombie, shown until it is reaped
        Marque marque;
    };
    std::map<pid_t, Connu> connus_;
    // Processes of our namespace that are none of the programs and wait on
    // none of the keys, and the sample that last looked at them.
    std::map<pid_t, unsigned> ignores_;
    Fins fins_;
    Ouverts ouverts_;  // the files of the processes in connus_; pid 0: /proc/loadavg
    std::map<key_t, Empreinte> empreintes_;  // the objects of the last sample
    std::map<int, pid_t> lpid_;              // segment id -> last operator other than us
    // Where a process has the segment mapped, valid while no attach or
    // detach happens (the kernel's last pid and attach count unchanged).
    struct Adresse {
        pid_t pid;
        uint64_t debut;
        pid_t lpid;
        unsigned long attachements;
    };
    std::map<int, Adresse> adresse_;  // segment id -> a mapping of it
    struct Origines {
        std::string nom;
        std::map<uint64_t, std::string> fichiers;  // lock word -> origine
    };
    std::map<pid_t, Origines> origines_;
    // The last pid given out when /proc was last listed: unchanged, no
    // process was made since, and the listing can wait. Only when /proc is
    // our own pid namespace's (`pid_propre_`).
    bool pid_propre_ = false;
    long dernier_liste_ = -1;
    long dernier_ = -1;  // read as this sample's processes began
    std::vector<std::string> erreurs_;
    bool proc_lisible_ = true;
    bool tout_liste_ = true;
};

// One sample read at `t` (a coherent one when `coherent`: the first of a
// run), and what changed since the model's last sample written to `e` when
// there is one.
Instantane echantillon(Lecteur& l, const Modele& modele, Enregistrement* e, double t,
                       bool coherent = false);

// The project's programs, by the name the kernel gives their processes.
bool programmeDuProjet(const std::string& nom);
extern const char* const kProgrammes[13];

// What a thread blocked in this call waits for, in words; the semaphores'
// identifiers are mapped back to their keys.
Attente decris(const AppelSysteme& a, pid_t pid, const std::map<int, key_t>& semids);
// A lock word of the C library itself (stdout's, malloc's) is no mutex of
// the program: said so when `origine` is the C library.
void precise(Attente& w, const std::string& origine);

// Shared by the reading files. A whole /proc file, cut at kTailleMax bytes
// (empty, errno set, when it cannot be read); a symbolic link's target (""
// on failure); whether a name is all digits.
std::string_view lisFichier(const std::string& chemin, char (&tampon)[kTailleMax]);
// The same of a file already open, read from its start.
std::string_view lisDescripteur(int fd, char (&tampon)[kTailleMax]);
std::string lien(const std::string& chemin);
bool numerique(const char* nom);

}  // namespace microscope

#endif
