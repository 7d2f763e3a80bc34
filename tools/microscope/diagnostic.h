#ifndef MICROSCOPE_DIAGNOSTIC_H
#define MICROSCOPE_DIAGNOSTIC_H

// The jams a sample shows: a unit of the queue (417), of the readers' mutex
// (416) or of the token (414) taken by a process that has ended, the token
// held for readers none of whom lives, alterneur's unit lost, the reader
// count of segment 115 that does not match the readers inside. Each one in
// words, with the one mend that is safe at that moment, as the ipcetat
// command that applies it, or what to wait for when none is safe yet.
// Shared by every mode of microscope and by ipcetat, which applies the mends
// and looks again before each step.

#include <sys/types.h>

#include <string>
#include <vector>

namespace microscope {

struct Instantane;

struct Constat {
    // Stable names: file_perdue, mutex_perdu, jeton_perdu, jeton_sans_lecteur,
    // alternance_perdue, compteur_faux.
    std::string genre;
    key_t cle = 0;          // the object: 417, 416, 414, or 115 for the count
    pid_t perdu_par = 0;    // the ended process that took the unit; 0 for the count
    std::string programme;  // its program, when known
    int en_attente = 0;     // processes blocked on the object (on 414 for the count)
    std::string texte;      // what was lost and by whom, in words
    // ipcetat's arguments, in the order they must be applied; empty while no
    // mend is safe, and then `attendre` says what to wait for.
    std::vector<std::string> etapes;
    std::string attendre;

    // "ipcetat --recompte --rends 414", or "" while no mend is safe.
    std::string commande() const;
    // "pour reparer : <commande>", or "a attendre : <attendre>".
    std::string suite() const;
    // The texte and its suite on one line, as the journal prints it.
    std::string complet() const;
    // The same jam: same object, same kind, same process.
    bool memeBlocage(const Constat& c) const;
};

// The readers of a sample that are inside the count (reading or leaving),
// alive: those whose place the kernel shows, and those who may be (place
// unknown: running, stopped, unreadable, or attached but not seen).
struct Dedans {
    int certains = 0;
    int possibles = 0;
    std::vector<pid_t> pids;  // the certain ones
};
Dedans lecteursDedans(const Instantane& s);

// The jams of a sample. Nothing is flagged where the place of a process that
// could hold the unit is unknown: a false alarm would advise a mend.
std::vector<Constat> diagnostique(const Instantane& s);

}  // namespace microscope

#endif
