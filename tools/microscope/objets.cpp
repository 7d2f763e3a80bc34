// The IPC objects of the programs' keys, read with semctl and shmctl
// queries only; the reader count of segment 115 read from the memory of a
// process that has it attached, or through a read-only attach of our own
// that the sample does not show.

#include "lecture.h"

#include "proc.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace microscope {

const Cle kCles[4] = {
    {414, true, "le jeton"},
    {416, true, "le mutex des lecteurs"},
    {417, true, "la file d attente des redacteurs et des lecteurs"},
    {115, false, "le compteur nbLecteurs"},
};

namespace {

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

}  // namespace

Objet Lecteur::lisSemaphore(const Cle& c, bool attentes)
{
    Objet o;
    o.cle = c.cle;
    o.semaphore = true;
    o.role = c.role;
    std::string sur = " sur la cle " + std::to_string(c.cle);
    o.id = semget(c.cle, 0, 0);
    if (o.id < 0) {
        if (errno != ENOENT) {
            o.present = true;
            o.lisible = false;
            rapporte("semget" + sur, errno);
        }
        return o;
    }
    o.present = true;
    semid_ds ds;
    semun arg;
    arg.buf = &ds;
    if (semctl(o.id, 0, IPC_STAT, arg) < 0) {
        o.lisible = false;
        if (errno != EINVAL && errno != EIDRM)
            rapporte("semctl(IPC_STAT)" + sur, errno);
        else
            o.present = false;  // removed between the two calls
        return o;
    }
    o.valeur = semctl(o.id, 0, GETVAL);
    // Counting the waiters walks the kernel's queue: a thousand readers
    // blocked on 417 make it the costliest call of a sample.
    if (attentes) {
        o.en_attente = semctl(o.id, 0, GETNCNT);
        o.attente_zero = semctl(o.id, 0, GETZCNT);
    }
    o.dernier_pid = semctl(o.id, 0, GETPID);
    if (o.valeur < 0 || o.en_attente < 0 || o.attente_zero < 0 || o.dernier_pid < 0) {
        o.lisible = false;
        rapporte("semctl(GETVAL)" + sur, errno);
        return o;
    }
    o.changement = static_cast<long>(std::max(ds.sem_otime, ds.sem_ctime));
    o.par_semop = ds.sem_otime != 0 && ds.sem_otime >= ds.sem_ctime;
    return o;
}

Objet Lecteur::lisSegment(const Cle& c)
{
    Objet o;
    o.cle = c.cle;
    o.semaphore = false;
    o.role = c.role;
    std::string sur = " sur la cle " + std::to_string(c.cle);
    o.id = shmget(c.cle, 0, 0);
    if (o.id < 0) {
        if (errno != ENOENT) {
            o.present = true;
            o.lisible = false;
            rapporte("shmget" + sur, errno);
        }
        return o;
    }
    o.present = true;
    shmid_ds ds;
    if (shmctl(o.id, IPC_STAT, &ds) < 0) {
        o.lisible = false;
        if (errno != EINVAL && errno != EIDRM)
            rapporte("shmctl(IPC_STAT)" + sur, errno);
        else
            o.present = false;
        return o;
    }
    o.attachements = ds.shm_nattch;
    o.taille = ds.shm_segsz;
    o.changement = static_cast<long>(std::max({ds.shm_atime, ds.shm_dtime, ds.shm_ctime}));
    // The last shmat/shmdt may be our own read of the count: the operator
    // shown is then the one seen before it.
    pid_t lpid = ds.shm_lpid;
    if (lpid == getpid()) {
        auto it = lpid_.find(o.id);
        lpid = it != lpid_.end() ? it->second : 0;
    } else {
        lpid_[o.id] = lpid;
    }
    o.dernier_pid = lpid;
    return o;
}

// nbLecteurs, read first from the memory of a process that has the segment
// attached (no attach at all), else through a read-only attach of our own
// between two samples: the attach count was taken before it, and the last
// pid it leaves is hidden by lisSegment.
void Lecteur::lisLecteurs(Objet& o, const std::vector<Processus>& procs)
{
    if (!o.present || !o.lisible || o.taille < sizeof(int32_t))
        return;
    auto copie = [](pid_t pid, uint64_t debut, int32_t& nb) {
        iovec local{&nb, sizeof nb};
        iovec distant{reinterpret_cast<void*>(debut), sizeof nb};
        return process_vm_readv(pid, &local, 1, &distant, 1, 0) == static_cast<ssize_t>(sizeof nb);
    };
    pid_t lpid_noyau = o.dernier_pid;
    auto connue = adresse_.find(o.id);
    if (connue != adresse_.end()) {
        const Adresse& a = connue->second;
        int32_t nb;
        if (a.lpid == lpid_noyau && a.attachements == o.attachements && copie(a.pid, a.debut, nb)) {
            o.nbLecteurs = nb;
            return;
        }
        adresse_.erase(connue);
    }
    static char tampon[kTailleMax];
    char sysv[16];
    snprintf(sysv, sizeof sysv, "/SYSV%08x", static_cast<unsigned>(o.cle));
    for (const Processus& p : procs) {
        if (!p.lisible || o.attachements == 0)
            break;
        int fd = open(("/proc/" + std::to_string(p.pid) + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // maps can be long: read it by pieces, a line at a time.
        std::string reste;
        bool lu = false;
        for (ssize_t r; !lu && (r = read(fd, tampon, sizeof tampon)) > 0;) {
            reste.append(tampon, static_cast<size_t>(r));
            size_t debut = 0;
            for (size_t fin; !lu && (fin = reste.find('\n', debut)) != std::string::npos;
                 debut = fin + 1) {
                std::optional<Projection> m =
                    lisProjection(std::string_view(reste).substr(debut, fin - debut));
                if (!m || !m->lisible || m->inode != o.id || m->chemin.rfind(sysv, 0) != 0)
                    continue;
                int32_t nb;
                if (copie(p.pid, m->debut, nb)) {
                    o.nbLecteurs = nb;
                    adresse_[o.id] = {p.pid, m->debut, lpid_noyau, o.attachements};
                    lu = true;
                }
            }
            reste.erase(0, debut);
            if (reste.size() > kTailleMax)
                reste.clear();
        }
        close(fd);
        if (lu)
            return;
    }
    void* m = shmat(o.id, nullptr, SHM_RDONLY);
    if (m == reinterpret_cast<void*>(-1))
        return;  // shown as unread; the segment may have just gone
    int32_t nb;
    memcpy(&nb, m, sizeof nb);
    shmdt(m);
    o.nbLecteurs = nb;
}
}  // namespace microscope
