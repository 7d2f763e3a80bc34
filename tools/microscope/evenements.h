#ifndef MICROSCOPE_EVENEMENTS_H
#define MICROSCOPE_EVENEMENTS_H

// The kernel's events (eBPF, through libbpf): each semaphore operation of
// the IPC namespace, each signal generated for and delivered to a watched
// process, each sleep and wake of their threads, processes created and
// ended. Where the kernel refuses, refus() says why in one line and the tool
// samples instead.

#include "noyau.h"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace microscope {

// An event and its time of day, the clock of the trace lines.
struct Recu {
    evenement e;
    timespec quand;
};

class SourceNoyau {
public:
    // Loads and attaches the programs for the IPC namespace of this process;
    // refus() is empty when that worked.
    SourceNoyau();
    ~SourceNoyau();
    SourceNoyau(const SourceNoyau&) = delete;
    SourceNoyau& operator=(const SourceNoyau&) = delete;

    bool active() const { return refus_.empty(); }
    // Why there are no events, and what would allow them.
    const std::string& refus() const { return refus_; }
    // Readable (poll) when events wait.
    int descripteur() const;
    // What arrived, in time order.
    std::vector<Recu> recois();
    // Events the kernel side had no room for, since the last call.
    uint64_t perdus();
    // A process found by sampling is watched from now on; a thread found
    // asleep has its wake reported.
    void surveille(pid_t pid);
    void endormi(pid_t tid);
    // How exact the conversion to the time of day is, in words.
    std::string horloge() const;

    struct Etat;

private:
    std::unique_ptr<Etat> etat_;
    std::string refus_;
};

// The line for a refusal: the cause and the remedy, from the error of the
// step that failed and what is known of this process.
struct Contexte {
    int erreur = 0;             // errno of the failed step (0: built without)
    bool btf = true;            // /sys/kernel/btf/vmlinux exists
    bool privilegie = false;    // root, or CAP_BPF and CAP_PERFMON
    bool espace_racine = true;  // in the first user namespace
    std::string verrouillage;   // /sys/kernel/security/lockdown's choice
    bool tracefs = true;        // the tracepoints' folder is mounted
    std::string etape = "bpf";  // what failed ("bpf", "attache")
};
std::string raison(const Contexte& c);

}  // namespace microscope

#endif
