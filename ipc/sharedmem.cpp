/*
 * Wraps the System V calls shmget, shmat, shmdt and shmctl around one segment identifier. The
 * constructor obtains that identifier, and every later call works through it; the key serves again
 * only to check, before a removal, that it still leads to the same segment. The attach address
 * doubles as the state: null means detached, and ouvre and ferme switch it. The printed report and
 * the attach count both come from a fresh status record.
 */
#include "sharedmem.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

SharedMemory::SharedMemory(key_t key, int tailleInit, int perm)
    : id_memoire(-1), taille(tailleInit), cle(key), premierOctet(nullptr)
{
    // A negative size becomes a huge size_t, which shmget refuses.
    id_memoire = shmget(cle, static_cast<size_t>(taille), perm | IPC_CREAT);
    if (id_memoire < 0) {
        perror("Erreur lors de la creation de la memoire \n");
        exit(-1);
    }
}

char* SharedMemory::ouvre()
{
    if (premierOctet != nullptr)
        return static_cast<char*>(premierOctet);
    premierOctet = shmat(id_memoire, nullptr, 0);
    // shmat signals failure with the address -1, not null, so a null test would miss it.
    if (premierOctet == reinterpret_cast<void*>(-1)) {
        premierOctet = nullptr;
        perror("Erreur d'ouverture en lecture/ecriture (attach) de la memoire\n");
        exit(-1);
    }
    return static_cast<char*>(premierOctet);
}

void SharedMemory::ferme()
{
    if (premierOctet == nullptr) {
        fprintf(stderr, "detachement d'une memoire %i non attachee\n", id_memoire);
        return;
    }
    if (shmdt(premierOctet) < 0) {
        perror("Erreur fermeture (detach) de la memoire\n");
        exit(-1);
    }
    // Back to null, so that a later ouvre attaches again and a second ferme only reports.
    premierOctet = nullptr;
}

void SharedMemory::detruire()
{
    // A private segment cannot be looked up by key: remove it by its identifier.
    if (cle != IPC_PRIVATE) {
        // Size 0 accepts an existing segment of whatever size, and without IPC_CREAT the lookup
        // cannot create one.
        int code = shmget(cle, 0, 0444);
        if (code < 0) {
            printf(" la memoire %i est deja detruite...\n", id_memoire);
            return;
        }
        if (code != id_memoire) {
            perror("Erreur :  Mauvais id de la memoire.\n");
            exit(-1);
        }
    }
    printf(" la memoire %i existe, je la detruit...\n", id_memoire);
    // Processes still attached keep their memory: the kernel frees the segment at the last detach.
    if (shmctl(id_memoire, IPC_RMID, nullptr) < 0) {
        perror("Erreur lors de la destruction la memoire.\n");
        exit(-1);
    }
}

key_t SharedMemory::key() const
{
    return cle;
}

int SharedMemory::size() const
{
    return taille;
}

int SharedMemory::nbProc() const
{
    return static_cast<int>(status().shm_nattch);
}

shmid_ds SharedMemory::status() const
{
    shmid_ds etat = {};
    if (shmctl(id_memoire, IPC_STAT, &etat) < 0) {
        perror("Erreur d'acces a l'etat de la memoire \n");
        exit(-1);
    }
    return etat;
}

namespace {

// ctime's text ends with its own newline; it gives null only for a time out
// of its range, which then shows as an empty date.
const char* date(time_t t)
{
    const char* texte = ctime(&t);
    return texte != nullptr ? texte : "\n";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const SharedMemory& m)
{
    const shmid_ds etat = m.status();
    os << "Etat de la memoire partagee de cle=" << m.key() << "\n";
    os << "\ttaille en octets=" << etat.shm_segsz << "\n";
    // ctime reuses one static buffer, so each date is written out before the next is asked for.
    os << "\tdate du dernier acces (attach)=" << date(etat.shm_atime);
    os << "\tdate du dernier acces (detach)=" << date(etat.shm_dtime);
    // This time moves on creation or IPC_SET, not when bytes in the segment are written.
    os << "\tdate de la derniere modification=" << date(etat.shm_ctime);
    os << "\tpid du processus createur=" << etat.shm_cpid << "\n";
    os << "\tpid du dernier processus=" << etat.shm_lpid << "\n";
    os << "\tnombre de processus utilisateurs=" << etat.shm_nattch << "\n";
    return os;
}
