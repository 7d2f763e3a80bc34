#ifndef MICROSCOPE_DIRECT_H
#define MICROSCOPE_DIRECT_H

// The live view's source: the kernel's events where it allows them, one
// sample per period elsewhere. The journal and the full screen both read it.

#include "enregistrement.h"
#include "evenements.h"
#include "lecture.h"
#include "modele.h"
#include "suivi.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace microscope {

class Direct {
public:
    // Events unless `echantillons` is set or the kernel refuses them.
    Direct(Lecteur& lecteur, Modele& modele, bool echantillons, int periode_ms);
    bool evenements() const { return source_ && source_->active(); }
    // Why there are no events although they were asked for, with what would
    // allow them, and with `repli` that the view samples instead: one line
    // ("" when events are in use or sampling was chosen).
    std::string refus(bool repli = true) const;
    // The lines that describe the start, each after its time column.
    std::vector<std::string> debut();
    // Readable (poll) when events wait; -1 when sampling.
    int descripteur() const;
    // Sampling: one sample, `t` seconds after the start. Events: what arrived
    // and what it made read again. The journal's lines either way.
    std::vector<std::string> avance(double t);
    const Instantane& etat() const;
    bool procLisible() const { return lecteur_.procLisible(); }
    // Each change is also recorded to `enr` from now on (before debut()).
    void enregistre(Enregistrement* enr) { enr_ = enr; }
    // Pushes the recording to its file; false when a write failed.
    bool pousse() { return !enr_ || enr_->pousse(); }
    const std::vector<std::string>& erreurs() const { return lecteur_.erreurs(); }
    int periode() const { return periode_ms_; }
    // Events applied since the last call (the screen says how many since
    // its last frame).
    unsigned long recus();

private:
    void transmet();
    void applique(const Recu& r, std::vector<std::string>& lignes);
    void relis(std::vector<std::string>& lignes);
    Lecteur& lecteur_;
    Modele& modele_;
    int periode_ms_;
    std::unique_ptr<SourceNoyau> source_;
    Suivi suivi_;
    Instantane echantillon_;
    Enregistrement* enr_ = nullptr;
    int64_t dernier_us_ = 0;                            // of the last event recorded
    std::chrono::steady_clock::time_point confirme_a_;  // the last sample of a jam
    unsigned long recus_ = 0;
};

// The journal's time column of an event: its time of day, as the trace
// lines print it ("1766372000.004127  ").
std::string heureDuJour(const timespec& t);

}  // namespace microscope

#endif
