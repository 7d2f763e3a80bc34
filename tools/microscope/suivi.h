#ifndef MICROSCOPE_SUIVI_H
#define MICROSCOPE_SUIVI_H

// Following the kernel's events: the sample of the start kept up to date one
// event at a time, so that the journal says every change in its order, and
// only what events do not carry read again, when an event says so.

#include "lecture.h"
#include "modele.h"
#include "noyau.h"

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace microscope {

class Suivi {
public:
    // `lecteur` reads again what events say may have changed; without one
    // (the tests) nothing is read.
    Suivi(Modele& modele, Lecteur* lecteur) : modele_(modele), lecteur_(lecteur) {}
    // The sample of the start, already given to the model.
    void depart(const Instantane& s);
    // One event: the lines it makes.
    std::vector<std::string> applique(const evenement& e, const timespec& quand);
    // After a batch of events: reads what they said may have changed, and
    // the lines that makes.
    std::vector<std::string> relis();
    // Reads again each process shown: once the kernel side follows them,
    // what they did while the first sample was read. The lines that makes.
    std::vector<std::string> revoit();
    // While on, events are those that came during the first sample, which
    // may already show them: the values they would move are read again.
    void rattrape(bool oui);
    const Instantane& etat() const { return s_; }
    // The state judged again, unchanged: the lines that makes (the jams
    // that a sample has confirmed since).
    std::vector<std::string> juge();
    // Processes and sleeping threads found by reading, for the kernel side
    // to follow; the caller empties them.
    std::vector<pid_t> a_surveiller;
    std::vector<pid_t> endormis;

private:
    struct Semop {
        key_t cle = -1;
        long op = 0;
        bool compte = false;  // counted among the semaphore's waiting
    };
    void objet(const evenement& e, const timespec& quand);
    Processus* trouve(pid_t pid);
    Objet* semaphore(uint64_t id);
    std::map<int, key_t> semids() const;
    std::string nom(pid_t pid, const char* comm);
    std::string qui(pid_t pid, const char* comm);
    void ajoute(Processus p);
    void oublie(pid_t tid);
    void filtre();

    Modele& modele_;
    Lecteur* lecteur_;
    Instantane s_;
    std::map<pid_t, Semop> semops_;  // by thread, from its ask to its return
    bool objets_ = false;            // to read again
    std::set<pid_t> masques_;        // processes whose signal masks to read again
    std::set<pid_t> finis_;          // ended, though /proc may still show them a while
    std::set<pid_t> avec_undo_;      // have operated with SEM_UNDO
    bool valeurs_ = false;           // values to take from the next read (an undo
                                     // at an exit, events the first sample may hold)
    bool rattrape_ = false;          // see rattrape()
    // The objects read again at the next reads after a process ended: the
    // kernel takes its attaches off a little after the event.
    int encore_ = 0;
};

}  // namespace microscope

#endif
