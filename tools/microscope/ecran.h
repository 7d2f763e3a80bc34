#ifndef MICROSCOPE_ECRAN_H
#define MICROSCOPE_ECRAN_H

// The full-screen view (ncurses): objects at the top, processes and threads
// in the middle, the journal scrolling at the bottom.

#include "lecture.h"
#include "modele.h"

namespace microscope {

// Runs until q, Ctrl-C, SIGTERM or SIGHUP; the terminal is restored on each
// of these ways out. Each sample is also recorded to `enr` when given.
// Returns the exit status.
int pleinEcran(Lecteur& lecteur, Modele& modele, int periode_ms, Enregistrement* enr);

}  // namespace microscope

#endif
