#include "semaphore.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// The caller defines semctl's fourth argument on Linux.
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

}  // namespace

Semaphore::Semaphore(key_t key, int perm) : id_semaphore(-1), cle(key)
{
    id_semaphore = semget(cle, 1, perm | IPC_CREAT);
    if (id_semaphore < 0) {
        perror("Erreur lors de la creation d'acces au semaphore \n");
        exit(-1);
    }
}

Semaphore::Semaphore(Identifiant id, key_t key) : id_semaphore(id.id), cle(key)
{
}

Semaphore Semaphore::ouvreOuCree(key_t key, int valeur, int perm)
{
    // A set removed between the failed creation and the opening is created
    // again, so that a caller never ends up with a set of no given value.
    for (;;) {
        int id = semget(key, 1, perm | IPC_CREAT | IPC_EXCL);
        if (id >= 0) {
            Semaphore cree(Identifiant{id}, key);
            cree.setValue(valeur);
            return cree;
        }
        if (errno == EEXIST) {
            id = semget(key, 1, perm & 0777);
            if (id >= 0)
                return Semaphore(Identifiant{id}, key);
        }
        if (errno != ENOENT) {
            perror("Erreur lors de la creation d'acces au semaphore \n");
            exit(-1);
        }
    }
}

void Semaphore::setValue(int valeur)
{
    semun arg;
    arg.val = valeur;
    if (semctl(id_semaphore, 0, SETVAL, arg) < 0) {
        perror("Erreur lors de l'initialisation du semaphore \n");
        exit(-1);
    }
}

bool Semaphore::operation(long long semOp, const char* echec, bool interruptible) const
{
    // sem_op is 16 bits wide: an amount that does not fit is refused, not cut.
    if (semOp < SHRT_MIN || semOp > SHRT_MAX) {
        errno = ERANGE;
        perror(echec);
        exit(-1);
    }
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = static_cast<short>(semOp);
    op.sem_flg = 0;
    if (semop(id_semaphore, &op, 1) < 0) {
        if (interruptible && errno == EINTR)
            return false;
        perror(echec);
        exit(-1);
    }
    return true;
}

void Semaphore::wait(int n) const
{
    // Negated in long long, so that -INT_MIN cannot overflow.
    operation(-static_cast<long long>(n), "Erreur lors de la prise du semaphore \n");
}

void Semaphore::P(int n) const
{
    wait(n);
}

bool Semaphore::waitInterruptible(int n) const
{
    return operation(-static_cast<long long>(n), "Erreur lors de la prise du semaphore \n", true);
}

void Semaphore::signal(int n) const
{
    operation(n, "Erreur lors de la liberation du semaphore \n");
}

void Semaphore::V(int n) const
{
    signal(n);
}

key_t Semaphore::key() const
{
    return cle;
}

int Semaphore::value() const
{
    return semctl(id_semaphore, 0, GETVAL);
}

int Semaphore::nbProc() const
{
    return semctl(id_semaphore, 0, GETNCNT);
}

semid_ds Semaphore::status() const
{
    semid_ds etat = {};
    semun arg;
    arg.buf = &etat;
    if (semctl(id_semaphore, 0, IPC_STAT, arg) < 0) {
        perror("Erreur lors l'acces a l'etat du semaphore \n");
        exit(-1);
    }
    return etat;
}

void Semaphore::detruire()
{
    // A private set cannot be looked up by key: remove it by its identifier.
    if (cle != IPC_PRIVATE) {
        int code = semget(cle, 1, 0444);
        if (code < 0) {
            printf(" le semaphore %i est deja detruit...\n", id_semaphore);
            return;
        }
        if (code != id_semaphore) {
            printf("debug: code:%d id_semaphore:%d\n", code, id_semaphore);
            perror("Erreur :  Mauvais id du semaphore.\n");
            return;
        }
    }
    printf(" le semaphore %i existe, je le detruit...\n", id_semaphore);
    if (semctl(id_semaphore, 0, IPC_RMID) < 0)
        perror("Erreur lors de la destruction du semaphore \n");
}
