#ifndef TOOLS_IPCETAT_ARGUMENTS_H
#define TOOLS_IPCETAT_ARGUMENTS_H

// ipcetat's command line, read without touching anything: what to do, or the
// one line that says why the arguments are refused.

#include <sys/types.h>

#include <string>
#include <vector>

namespace ipcetat {

constexpr key_t kJeton = 414;
constexpr key_t kFile = 417;
constexpr key_t kMutex = 416;  // the readers' mutex
constexpr key_t kSegment = 115;
// SEMVMX: the largest value the kernel lets a semaphore hold.
constexpr long kValeurMax = 32767;

struct Affectation {
    key_t cle;  // kJeton, kMutex, kFile or kSegment (nbLecteurs)
    long valeur;
};

// One step of a mend: give back the lost unit of a semaphore (--rends CLE),
// or set the reader count to the readers inside (--recompte).
struct Etape {
    enum class Genre { rends, recompte } genre;
    key_t cle;  // kJeton, kMutex or kFile for rends; kSegment for recompte
};

enum class Action { aide, montre, detruit, affecte, repare, refuse };

struct Commande {
    Action action = Action::montre;
    std::vector<Affectation> affectations;  // for affecte, in the order given
    std::vector<Etape> etapes;              // for repare, in the order given
    std::string erreur;                     // for refuse: the line for standard error
};

// Reads the arguments after the program's name; never exits, never fails otherwise.
Commande lis_arguments(const std::vector<std::string>& args);

// A key as the tool writes it: "414 (0x0000019e)".
std::string cle_texte(key_t cle);

}  // namespace ipcetat

#endif
