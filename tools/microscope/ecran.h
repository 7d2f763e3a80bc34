#ifndef MICROSCOPE_ECRAN_H
#define MICROSCOPE_ECRAN_H

// The full-screen view (ncurses): objects at the top, processes and threads
// in the middle, the journal scrolling at the bottom.

#include "direct.h"

namespace microscope {

// Runs until q, Ctrl-C, SIGTERM or SIGHUP; the terminal is restored on each
// of these ways out; what it shows is also recorded when `direct` records.
// Returns the exit status.
int pleinEcran(Direct& direct);

}  // namespace microscope

#endif
