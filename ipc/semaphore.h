#ifndef IPC_SEMAPHORE_H
#define IPC_SEMAPHORE_H

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

// One System V set of a single semaphore, named by a key. Copies name the
// same set; destroying an object leaves the set in the kernel. Failures are
// reported with perror; most then end the process with status 255.
class Semaphore {
public:
    // Opens the set of `key`, creating it (value 0) with mode `perm` if none;
    // on failure reports and exits 255.
    explicit Semaphore(key_t key, int perm = 0666);

    // Opens the set of `key`; when none exists, creates it with mode `perm`
    // and gives it `valeur`. Of several processes racing to create it exactly
    // one does (IPC_EXCL); the others open it and, while it is not yet given
    // its value, wait at a take. On failure reports and exits 255.
    static Semaphore ouvreOuCree(key_t key, int valeur, int perm = 0666);

    // Sets the value to `valeur`; on refusal reports and exits 255.
    void setValue(int valeur);

    // Takes n units, blocking while fewer are available; on failure (set
    // removed, interrupted, n out of range: ERANGE) reports and exits 255.
    void wait(int n) const;
    // Same as wait(n).
    void P(int n) const;
    // Takes n units as wait does, but returns false, nothing taken, when the
    // wait is interrupted (EINTR: a signal handler ran, or a stop and
    // continue); true once taken; other failures report and exit 255.
    bool waitInterruptible(int n) const;

    // Gives n units back; on failure reports and exits 255.
    void signal(int n) const;
    // Same as signal(n).
    void V(int n) const;

    // The key given at construction.
    key_t key() const;
    // The current value, or -1 (no report) when semctl fails.
    int value() const;
    // The number of processes blocked until the value grows, or -1 (no report).
    int nbProc() const;
    // A copy of the set's status record; on failure reports and exits 255.
    semid_ds status() const;

    // Removes the set if the key still names it; every failure only reports.
    void detruire();

private:
    // A set already opened or created, by its identifier.
    struct Identifiant {
        int id;
    };
    Semaphore(Identifiant id, key_t key);
    bool operation(long long semOp, const char* echec, bool interruptible = false) const;

    int id_semaphore;
    key_t cle;
};

#endif
