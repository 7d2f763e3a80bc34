#ifndef REDACTEUR_COMMUN_H
#define REDACTEUR_COMMUN_H

#include <cstdint>

// The whole content of the readers-writers segment (key 115). Every process
// that shares it runs on this machine, hence host byte order; a segment the
// kernel creates reads as a count of 0.
struct commun {
    std::int32_t nbLecteurs;  // the number of readers
};

static_assert(sizeof(commun) == 4, "the segment holds exactly the 4-byte count");

#endif
