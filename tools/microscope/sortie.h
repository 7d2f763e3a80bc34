#ifndef MICROSCOPE_SORTIE_H
#define MICROSCOPE_SORTIE_H

// A sample put into words: as text lines (the one-shot mode and the full
// screen share them) and as one JSON object.

#include "modele.h"

#include <string>
#include <vector>

namespace microscope {

// One line per object.
std::vector<std::string> texteObjets(const Instantane& s);
// One line per process with its signals, then one per thread; with
// `regroupe`, other threads in the same state share one line (the screen).
std::vector<std::string> texteProcessus(const Instantane& s, bool regroupe = false);
// The whole snapshot, for --une-fois.
std::string texte(const Instantane& s);
// One JSON object, for --json.
std::string json(const Instantane& s);

// JSON pieces, shared with the recording: a string escaped and quoted (any
// byte from /proc kept printable), and a mask as a list of signal names.
std::string echappe(const std::string& t);
std::string liste(uint64_t masque);

}  // namespace microscope

#endif
