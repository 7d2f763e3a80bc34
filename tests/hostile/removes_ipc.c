/* A neant that removes every System V semaphore set and segment it sees. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

static int remove_all(const char* table, int sem)
{
    char line[512];
    int removed = 0;
    FILE* f = fopen(table, "r");
    if (!f)
        return 0;
    if (!fgets(line, sizeof line, f)) {
        fclose(f);
        return 0;
    }
    while (fgets(line, sizeof line, f)) {
        /* "key id ...": the identifier is the second column. */
        char* end;
        strtol(line, &end, 10);
        int id = (int)strtol(end, NULL, 10);
        if ((sem ? semctl(id, 0, IPC_RMID) : shmctl(id, IPC_RMID, NULL)) == 0)
            ++removed;
    }
    fclose(f);
    return removed;
}

int main(void)
{
    /* Quietly: only what it leaves behind tells. */
    remove_all("/proc/sysvipc/sem", 1);
    remove_all("/proc/sysvipc/shm", 0);
    return 0;
}
