// ipcetat: the well-known IPC objects of the take-and-give and
// readers-writers programs, seen and prepared from the command line.
//
// Key 414 is the token semaphore, key 416 the readers' mutex, key 417 the
// queue semaphore, key 115 the segment that holds the reader count nbLecteurs. Nothing in the
// programs gives 417 a value or writes the reader count, and no standard
// command sets a semaphore's value: this tool does, in the IPC namespace it
// runs in.
//
//     $ ipcetat                      shows the four objects, creates nothing
//     $ ipcetat 414=1 417=1          gives the semaphores a value
//     $ ipcetat nbLecteurs=3         stores a reader count in segment 115
//     $ ipcetat --detruire           removes those of the four that exist
//     $ ipcetat --recompte --rends 414   a mend that the diagnosis advised
//
// Under the objects it prints the jams the live view diagnoses (a unit
// taken by a process that has ended, a reader count that does not match the
// readers inside), each with the mend that is safe at that moment.
//
// A bad argument: one line on standard error, status 2, nothing touched. A
// failing system call, a mend that is not due, output that cannot be
// written: one line, status 1.

#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "arguments.h"
#include "repare.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ipcetat::cle_texte;
using ipcetat::kFile;
using ipcetat::kJeton;
using ipcetat::kMutex;
using ipcetat::kSegment;

// The programs create their objects with this mode, one semaphore per set,
// and a segment of the 4 bytes of the commun record.
constexpr int kMode = 0666;
constexpr size_t kTailleCommun = sizeof(int32_t);
// semctl's fourth argument, which the C library leaves to the caller.
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

bool echec = false;  // a system call failed: the status becomes 1

void rapporte(const std::string& quoi)
{
    perror(("ipcetat: " + quoi).c_str());
    echec = true;
}

[[noreturn]] void mauvais_argument(const std::string& ligne)
{
    fprintf(stderr, "ipcetat: %s\n", ligne.c_str());
    exit(2);
}

std::string proprietaire(uid_t uid)
{
    passwd pw;
    passwd* trouve = nullptr;
    std::vector<char> tampon(16384);
    // An unknown user or a failed lookup both leave the name unknown.
    bool connu = getpwuid_r(uid, &pw, tampon.data(), tampon.size(), &trouve) == 0 && trouve;
    std::string nom = connu ? trouve->pw_name : "?";
    return nom + " (uid " + std::to_string(uid) + ")";
}

std::string mode_texte(unsigned mode)
{
    char s[8];
    snprintf(s, sizeof s, "%04o", mode & 0777);
    return s;
}

void usage()
{
    fputs("usage : ipcetat [CLE=VALEUR...] | --detruire | --help\n"
          "\n"
          "Montre et prepare les objets IPC System V des programmes, dans l espace\n"
          "de noms IPC courant :\n"
          "  cle 414 (0x0000019e)  semaphore, le jeton\n"
          "  cle 416 (0x000001a0)  semaphore, le mutex des lecteurs\n"
          "  cle 417 (0x000001a1)  semaphore, la file d attente des redacteurs et des lecteurs\n"
          "  cle 115 (0x00000073)  segment de 4 octets, le compteur nbLecteurs\n"
          "\n"
          "  ipcetat                 montre les quatre objets, sans rien creer\n"
          "  ipcetat 414=1 417=1     donne une valeur aux semaphores (0 a 32767)\n"
          "  ipcetat 416=1           donne son unite au mutex des lecteurs\n"
          "  ipcetat nbLecteurs=3    range un nombre de lecteurs dans le segment 115\n"
          "  ipcetat --detruire      detruit ceux des quatre objets qui existent\n"
          "\n"
          "Sous les objets, le diagnostic d un blocage (une unite prise par un processus\n"
          "fini, un nbLecteurs faux) et la reparation sure a ce moment, a appliquer telle\n"
          "quelle ; chaque etape regarde de nouveau et ne fait rien si elle n est plus due :\n"
          "  ipcetat --rends 417     rend l unite perdue d un semaphore (414, 416, 417)\n"
          "  ipcetat --recompte      remet nbLecteurs au nombre de lecteurs vivants dedans,\n"
          "                          sous le mutex 416\n"
          "\n"
          "Un objet absent est cree comme les programmes le creent (mode 0666, un\n"
          "semaphore, 4 octets). Les cles s ecrivent aussi en hexadecimal (0x19e).\n"
          "Code de retour : 0, 2 pour un mauvais argument, 1 si un appel systeme echoue,\n"
          "si une reparation n est pas due ou si la sortie ne peut pas etre ecrite.\n",
          stdout);
}

// ---- Showing ---------------------------------------------------------------

void montre_semaphore(key_t cle, const char* role)
{
    printf("cle %s : semaphore, %s\n", cle_texte(cle).c_str(), role);
    int id = semget(cle, 0, 0);
    if (id < 0) {
        if (errno == ENOENT)
            printf("  absent\n");
        else
            rapporte("semget sur la cle " + std::to_string(cle));
        return;
    }
    semid_ds ds;
    semun arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) < 0) {
        rapporte("semctl(IPC_STAT) sur la cle " + std::to_string(cle));
        return;
    }
    int valeur = semctl(id, 0, GETVAL);
    int attente = semctl(id, 0, GETNCNT);
    int zero = semctl(id, 0, GETZCNT);
    int dernier = semctl(id, 0, GETPID);
    if (valeur < 0 || attente < 0 || zero < 0 || dernier < 0) {
        rapporte("semctl(GETVAL) sur la cle " + std::to_string(cle));
        return;
    }
    printf("  identifiant %d, proprietaire %s, mode %s", id, proprietaire(ds.sem_perm.uid).c_str(),
           mode_texte(ds.sem_perm.mode).c_str());
    if (ds.sem_nsems != 1)
        printf(", %lu semaphores (le premier est montre)",
               static_cast<unsigned long>(ds.sem_nsems));
    printf("\n  valeur %d, %d en attente d une unite, %d en attente de zero, dernier pid %d\n",
           valeur, attente, zero, dernier);
}

void montre_segment(key_t cle)
{
    printf("cle %s : segment de memoire partagee, le compteur nbLecteurs\n",
           cle_texte(cle).c_str());
    int id = shmget(cle, 0, 0);
    if (id < 0) {
        if (errno == ENOENT)
            printf("  absent\n");
        else
            rapporte("shmget sur la cle " + std::to_string(cle));
        return;
    }
    shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        rapporte("shmctl(IPC_STAT) sur la cle " + std::to_string(cle));
        return;
    }
    printf("  identifiant %d, proprietaire %s, mode %s\n", id,
           proprietaire(ds.shm_perm.uid).c_str(), mode_texte(ds.shm_perm.mode).c_str());
    // Counted before this tool attaches to read the record.
    printf("  taille %lu octets, %lu attachements, createur pid %d, ",
           static_cast<unsigned long>(ds.shm_segsz), static_cast<unsigned long>(ds.shm_nattch),
           static_cast<int>(ds.shm_cpid));
    if (ds.shm_segsz < kTailleCommun) {
        printf("trop petit pour nbLecteurs (il en faut %zu)\n", kTailleCommun);
        return;
    }
    void* p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1)) {
        printf("nbLecteurs illisible\n");
        rapporte("shmat sur la cle " + std::to_string(cle));
        return;
    }
    int32_t nb;
    memcpy(&nb, p, sizeof nb);
    shmdt(p);
    printf("nbLecteurs %d\n", static_cast<int>(nb));
}

void montre()
{
    char ns[64];
    ssize_t n = readlink("/proc/self/ns/ipc", ns, sizeof ns - 1);
    if (n > 0) {
        ns[n] = '\0';
        printf("espace de noms IPC %s\n", ns);
    }
    montre_semaphore(kJeton, "le jeton");
    montre_semaphore(kMutex, "le mutex des lecteurs");
    montre_semaphore(kFile, "la file d attente des redacteurs et des lecteurs");
    montre_segment(kSegment);
}

// ---- Preparing -------------------------------------------------------------

void donne_valeur(key_t cle, long valeur)
{
    bool existait = semget(cle, 0, 0) >= 0;
    int id = semget(cle, 1, kMode | IPC_CREAT);
    if (id < 0) {
        rapporte("semget sur la cle " + std::to_string(cle));
        return;
    }
    semun arg;
    arg.val = static_cast<int>(valeur);
    if (semctl(id, 0, SETVAL, arg) < 0) {
        if (errno == ERANGE) {
            if (!existait)
                semctl(id, 0, IPC_RMID);
            mauvais_argument("valeur refusee par le noyau pour le semaphore " +
                             std::to_string(cle) + " : " + std::to_string(valeur));
        }
        rapporte("semctl(SETVAL) sur la cle " + std::to_string(cle));
        return;
    }
    printf("semaphore %s%s : valeur %ld\n", cle_texte(cle).c_str(), existait ? "" : " cree",
           valeur);
}

void range_lecteurs(long valeur)
{
    int id = shmget(kSegment, 0, 0);
    bool existait = id >= 0;
    if (existait) {
        shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) < 0) {
            rapporte("shmctl(IPC_STAT) sur la cle 115");
            return;
        }
        if (ds.shm_segsz < kTailleCommun) {
            // An earlier run left a segment the writers cannot use either.
            fprintf(stderr,
                    "ipcetat: le segment 115 ne fait que %lu octets, il en faut %zu ; "
                    "detruisez-le (ipcetat --detruire)\n",
                    static_cast<unsigned long>(ds.shm_segsz), kTailleCommun);
            echec = true;
            return;
        }
    } else {
        id = shmget(kSegment, kTailleCommun, kMode | IPC_CREAT);
        if (id < 0) {
            rapporte("shmget sur la cle 115");
            return;
        }
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        rapporte("shmat sur la cle 115");
        return;
    }
    int32_t nb = static_cast<int32_t>(valeur);
    memcpy(p, &nb, sizeof nb);
    if (shmdt(p) < 0)
        rapporte("shmdt sur la cle 115");
    printf("segment %s%s : nbLecteurs %ld\n", cle_texte(kSegment).c_str(), existait ? "" : " cree",
           valeur);
}

// ---- Removing --------------------------------------------------------------

void detruit_semaphore(key_t cle)
{
    int id = semget(cle, 0, 0);
    if (id < 0) {
        if (errno == ENOENT)
            printf("semaphore %s : absent\n", cle_texte(cle).c_str());
        else
            rapporte("semget sur la cle " + std::to_string(cle));
        return;
    }
    if (semctl(id, 0, IPC_RMID) < 0) {
        rapporte("semctl(IPC_RMID) sur la cle " + std::to_string(cle));
        return;
    }
    printf("semaphore %s : detruit\n", cle_texte(cle).c_str());
}

void detruit_segment()
{
    int id = shmget(kSegment, 0, 0);
    if (id < 0) {
        if (errno == ENOENT)
            printf("segment %s : absent\n", cle_texte(kSegment).c_str());
        else
            rapporte("shmget sur la cle 115");
        return;
    }
    if (shmctl(id, IPC_RMID, nullptr) < 0) {
        rapporte("shmctl(IPC_RMID) sur la cle 115");
        return;
    }
    printf("segment %s : detruit\n", cle_texte(kSegment).c_str());
}

}  // namespace

// What could not be written (a full disk, a closed pipe) is a failure too.
int fin()
{
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("ipcetat: sortie standard");
        return 1;
    }
    return echec ? 1 : 0;
}

int main(int argc, char** argv)
{
    const ipcetat::Commande c =
        ipcetat::lis_arguments(std::vector<std::string>(argv + 1, argv + argc));
    switch (c.action) {
    case ipcetat::Action::aide:
        usage();
        break;
    case ipcetat::Action::refuse:
        mauvais_argument(c.erreur);
    case ipcetat::Action::montre:
        montre();
        ipcetat::montre_diagnostic();
        break;
    case ipcetat::Action::repare:
        if (!ipcetat::repare(c.etapes))
            echec = true;
        break;
    case ipcetat::Action::detruit:
        detruit_semaphore(kJeton);
        detruit_semaphore(kMutex);
        detruit_semaphore(kFile);
        detruit_segment();
        break;
    case ipcetat::Action::affecte:
        for (const ipcetat::Affectation& f : c.affectations) {
            if (f.cle == kSegment)
                range_lecteurs(f.valeur);
            else
                donne_valeur(f.cle, f.valeur);
        }
        break;
    }
    return fin();
}
