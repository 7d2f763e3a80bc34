/*
 * bench_launch: start-to-exit time, peak resident memory and CPU time of
 * short programs, each run many times in turn from this small process.
 *
 *     bench_launch RUNS [--shm KEY] -- PROG [ARG...] [-- PROG [ARG...]]...
 *
 * The peak that the kernel reports for a child also counts the memory it was
 * forked with, so the programs are started from here rather than from the
 * bench's runner, whose own pages would hide theirs. With --shm, a segment
 * of 4 bytes and mode 0666 is made under KEY (if missing) before each run,
 * outside the timed part. The programs alternate run by run. One line per
 * run: "<program index> <wall ns> <peak RSS kB> <cpu ns> <exit status>".
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_PROGS 8

static long long now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: bench_launch RUNS [--shm KEY] -- PROG [ARG...] [-- ...]\n");
        return 2;
    }
    int runs = atoi(argv[1]);
    int a = 2;
    int shm_key = -1;
    if (strcmp(argv[a], "--shm") == 0 && a + 1 < argc) {
        shm_key = atoi(argv[a + 1]);
        a += 2;
    }
    char** progs[MAX_PROGS];
    int nprogs = 0;
    for (; a < argc; ++a) {
        if (strcmp(argv[a], "--") != 0)
            continue;
        argv[a] = NULL; /* ends the previous program's arguments */
        if (a + 1 < argc && nprogs < MAX_PROGS)
            progs[nprogs++] = &argv[a + 1];
    }
    if (runs < 1 || nprogs == 0) {
        fprintf(stderr, "bench_launch: nothing to run\n");
        return 2;
    }

    int devnull = open("/dev/null", O_RDWR);
    if (devnull < 0) {
        perror("bench_launch: /dev/null");
        return 1;
    }
    for (int r = 0; r < runs; ++r) {
        for (int p = 0; p < nprogs; ++p) {
            if (shm_key >= 0 && shmget((key_t)shm_key, 4, IPC_CREAT | 0666) < 0) {
                perror("bench_launch: shmget");
                return 1;
            }
            long long start = now();
            pid_t pid = fork();
            if (pid < 0) {
                perror("bench_launch: fork");
                return 1;
            }
            if (pid == 0) {
                dup2(devnull, 0);
                dup2(devnull, 1);
                dup2(devnull, 2);
                execv(progs[p][0], progs[p]);
                _exit(127);
            }
            int status = 0;
            struct rusage ru;
            if (wait4(pid, &status, 0, &ru) != pid) {
                perror("bench_launch: wait4");
                return 1;
            }
            long long wall = now() - start;
            long long cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000LL +
                            (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000LL;
            printf("%d %lld %ld %lld %d\n", p, wall, ru.ru_maxrss, cpu,
                   WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
    }
    return 0;
}
