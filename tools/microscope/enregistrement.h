#ifndef MICROSCOPE_ENREGISTREMENT_H
#define MICROSCOPE_ENREGISTREMENT_H

// The recording of the kernel's side of a run: one JSON object per line, a
// header first (format, version, source), then one record per change, each
// stamped with the time of day like the programs' trace lines. The records
// say what changed, not how it was learnt, so that a source of events can
// write the same records as the sampler; doc/microscope.md describes them.

#include "modele.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace microscope {

// When a change happened: at `us` exactly (an event), or somewhere in
// (depuis, us] (seen by a sample, not by the one before it), or already so
// when the recording began.
struct Moment {
    int64_t us = 0;  // microseconds since the epoch (gettimeofday)
    enum class Genre { Exact, Fenetre, DejaLa } genre = Genre::Exact;
    int64_t depuis = 0;  // Fenetre: the start of the window
};

// The time of day in microseconds, the clock of the trace lines.
int64_t maintenant();

class Enregistrement {
public:
    Enregistrement() = default;
    Enregistrement(const Enregistrement&) = delete;
    Enregistrement& operator=(const Enregistrement&) = delete;
    ~Enregistrement();

    // Creates (or empties) `chemin` and writes the header; false with errno
    // set when it cannot be opened or written.
    bool ouvre(const std::string& chemin, const char* source, int periode_ms,
               const std::string& espace);

    // The records, one per call.
    void objet(const Moment& m, const Objet& o);
    void apparait(const Moment& m, const Processus& p);
    void fin(const Moment& m, pid_t pid);
    void thread(const Moment& m, pid_t pid, const Thread& t);
    void finThread(const Moment& m, pid_t pid, pid_t tid);
    void signaux(const Moment& m, const Processus& p);

    // What changed from `avant` (none: the first sample) to `cur`, a sample
    // read between `debut` and `fin_us`, which listed every process or only
    // read those already known (`tout_liste`).
    void echantillon(const Instantane* avant, const Instantane& cur, int64_t debut, int64_t fin_us,
                     bool tout_liste);
    // What one event changed from `avant` to `cur`, at `us` exactly; or, for
    // what was read again after events, somewhere in (depuis, us].
    void evenement(const Instantane& avant, const Instantane& cur, int64_t us, int64_t depuis = -1);

    // The last line, then the file closed; false (errno set) when any write
    // failed since it was opened.
    bool ferme(int64_t us);
    // Pushes what is written to the file; false (errno set) on failure.
    bool pousse();

private:
    void ecart(const Instantane* avant, const Instantane& cur, const Moment& m,
               const Moment& nouveau);
    void ligne(const Moment& m, const char* quoi, const std::string& champs);
    FILE* f_ = nullptr;
    bool erreur_ = false;
    int errno_ = 0;
    int64_t debut_precedent_ = 0;
    int64_t debut_liste_ = 0;  // of the last sample that listed every process
};

}  // namespace microscope

#endif
