// Drives the IPC toolkit from its command line, one operation per word, so
// that tests see the toolkit's exact output, failures and exit status:
//
//   ipc_probe sem 414 set 1 wait 1 value detruire
//
// Words: sem KEY (construct; later words act on it), set V, wait N, P N,
// signal N, V N, value, nbproc, key, status, detruire, tprintf FORMAT [ARG],
// tprintf_long N (a message of N 'x'), tprintf_bare FORMAT, sleep S;
// ouvrecree KEY V (open, or create with value V), waiti N (an interruptible
// take: prints taken=1 or taken=0), onusr1 (a SIGUSR1 handler that does
// nothing and does not restart).
//
// Shared memory: shm KEY SIZE PERM (construct; later words act on it), ouvre
// (prints the address in decimal), ferme, shmdetruire, report (the status
// report), read and write N (the 32-bit count at the start of the segment,
// through the address of the last ouvre), size, nattch, shmkey, shmstatus.

#include "semaphore.h"
#include "sharedmem.h"
#include "tprintf.h"

#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

static void rien(int)
{
}

[[noreturn]] static void usage(const char* what)
{
    fprintf(stderr, "ipc_probe: %s\n", what);
    exit(100);
}

int main(int argc, char** argv)
{
    std::optional<Semaphore> sem;
    std::optional<SharedMemory> shm;
    char* adresse = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "ipc_probe: %s needs an argument\n", w.c_str());
                exit(100);
            }
            return argv[++i];
        };
        auto num = [&]() { return static_cast<int>(strtol(next(), nullptr, 0)); };
        if (w == "sem") {
            sem.emplace(static_cast<key_t>(num()));
        } else if (w == "ouvrecree") {
            key_t key = static_cast<key_t>(num());
            sem.emplace(Semaphore::ouvreOuCree(key, num()));
        } else if (w == "waiti") {
            printf("taken=%d\n", sem->waitInterruptible(num()) ? 1 : 0);
        } else if (w == "onusr1") {
            struct sigaction a = {};
            a.sa_handler = rien;
            sigaction(SIGUSR1, &a, nullptr);
        } else if (w == "set") {
            sem->setValue(num());
        } else if (w == "wait") {
            sem->wait(num());
        } else if (w == "P") {
            sem->P(num());
        } else if (w == "signal") {
            sem->signal(num());
        } else if (w == "V") {
            sem->V(num());
        } else if (w == "value") {
            printf("value=%d\n", sem->value());
        } else if (w == "nbproc") {
            printf("nbproc=%d\n", sem->nbProc());
        } else if (w == "key") {
            printf("key=%d\n", static_cast<int>(sem->key()));
        } else if (w == "status") {
            semid_ds ds = sem->status();
            printf("nsems=%lu mode=%o\n", static_cast<unsigned long>(ds.sem_nsems),
                   static_cast<unsigned>(ds.sem_perm.mode & 0777));
        } else if (w == "detruire") {
            sem->detruire();
        } else if (w == "tprintf") {
            const char* format = next();
            if (i + 1 < argc && std::strcmp(argv[i + 1], "--") != 0)
                tprintf(format, next());
            else
                tprintf(format, "");
        } else if (w == "tprintf_bare") {
            const char* format = next();
            tprintf(format, "");
        } else if (w == "tprintf_long") {
            static char big[4096];
            int n = num();
            if (n < 0 || n >= static_cast<int>(sizeof big))
                exit(100);
            std::memset(big, 'x', static_cast<size_t>(n));
            big[n] = '\0';
            printf("ret=%d\n", tprintf("%s", big));
        } else if (w == "shm") {
            key_t key = static_cast<key_t>(num());
            int taille = num();
            shm.emplace(key, taille, num());
        } else if (w == "ouvre") {
            adresse = shm->ouvre();
            printf("ouvre=%" PRIuPTR "\n", reinterpret_cast<uintptr_t>(adresse));
        } else if (w == "ferme") {
            shm->ferme();
        } else if (w == "shmdetruire") {
            shm->detruire();
        } else if (w == "report") {
            std::cout << *shm;
        } else if (w == "read") {
            if (!adresse)
                usage("read needs ouvre first");
            int32_t v;
            std::memcpy(&v, adresse, sizeof v);
            printf("read=%" PRId32 "\n", v);
        } else if (w == "write") {
            if (!adresse)
                usage("write needs ouvre first");
            int32_t v = num();
            std::memcpy(adresse, &v, sizeof v);
        } else if (w == "size") {
            printf("size=%d\n", shm->size());
        } else if (w == "nattch") {
            printf("nattch=%d\n", shm->nbProc());
        } else if (w == "shmkey") {
            printf("key=%d\n", static_cast<int>(shm->key()));
        } else if (w == "shmstatus") {
            shmid_ds ds = shm->status();
            printf("segsz=%zu mode=%o nattch=%lu\n", static_cast<size_t>(ds.shm_segsz),
                   static_cast<unsigned>(ds.shm_perm.mode & 0777),
                   static_cast<unsigned long>(ds.shm_nattch));
        } else if (w == "sleep") {
            sleep(static_cast<unsigned>(num()));
        } else if (w == "--") {
        } else {
            fprintf(stderr, "ipc_probe: unknown word %s\n", w.c_str());
            return 100;
        }
        fflush(stdout);
    }
    return 0;
}
