#ifndef IPC_SHAREDMEM_H
#define IPC_SHAREDMEM_H

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>

#include <ostream>

// One System V shared memory segment, named by a key and attached on demand.
// A copy names the same segment and carries the same attach (detach it through
// one of them only); destroying an object neither detaches nor removes the
// segment. Failures are reported with perror and end the process with status
// 255, except the two harmless ones that ferme and detruire only report.
class SharedMemory {
public:
    // Opens the segment of `key` if it holds at least `tailleInit` bytes, or
    // creates it zero-filled with mode `perm` (other bits of `perm`, such as
    // IPC_EXCL, reach shmget); on failure reports and exits 255.
    explicit SharedMemory(key_t key, int tailleInit, int perm = 0666);

    // Attaches the segment for reading and writing unless this object already
    // has it attached; returns its address; on failure reports and exits 255.
    char* ouvre();
    // Detaches the segment; when not attached only reports on standard error;
    // on failure reports and exits 255.
    void ferme();
    // Removes the segment if the key still names it (key 0: directly); when
    // the key names none only reports; when it names another segment or the
    // removal is refused reports and exits 255. Does not detach.
    void detruire();

    // The key given at construction.
    key_t key() const;
    // The size asked for at construction, not that of the segment.
    int size() const;
    // The number of attaches, in all processes; on failure reports and exits 255.
    int nbProc() const;
    // A copy of the segment's status record; on failure reports and exits 255.
    shmid_ds status() const;

private:
    int id_memoire;
    int taille;
    key_t cle;
    void* premierOctet;
};

// Writes the eight-line status report of `m` (dates in local time, through
// ctime); the record is read first, so a failure writes nothing and exits 255.
std::ostream& operator<<(std::ostream& os, const SharedMemory& m);

#endif
