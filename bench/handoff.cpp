// bench_handoff: the fastest hand-off this machine allows, the floor against
// which the programs' own hand-offs are read.
//
//     bench_handoff sem ROUNDS GAP_MS [apart]     two processes, two System V semaphores
//     bench_handoff mutex ROUNDS GAP_MS [apart]   two threads, one default mutex
//
// With "apart" the two sides are pinned to two different processors, so that
// every hand-off wakes a task that sleeps on a processor of its own; without
// it the scheduler places them (often both on one processor, the taker then
// running once the giver blocks).
//
// Each round passes the unit there and back. The taker has been blocked for
// GAP_MS before each give, as a waiting program is, so that the figure
// includes waking a sleeping task and not only a hot spin. One line per
// hand-off: nanoseconds from just before the give, and from just after it, to
// the taker's return from its take (CLOCK_REALTIME, the clock of the trace
// lines).

#include <pthread.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

struct Stamps {
    long long before;  // the giver, just before its give
    long long after;   // the giver, just after it
    long long taken;   // the taker, back from its take
};

long long now()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void pause_ms(int ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

// The processors of the "apart" mode, or -1 to let the scheduler choose.
int cpu_of[2] = {-1, -1};

void pin(int side)
{
    if (cpu_of[side] < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu_of[side], &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        perror("bench_handoff: sched_setaffinity");
}

void semaphore_op(int id, unsigned short num, short delta)
{
    sembuf op{};
    op.sem_num = num;
    op.sem_op = delta;
    op.sem_flg = 0;  // no undo, as in the toolkit
    if (semop(id, &op, 1) != 0) {
        perror("bench_handoff: semop");
        _exit(1);
    }
}

// Semaphore 0 carries the unit to the child, semaphore 1 back to the father.
void by_semaphore(Stamps* s, int rounds, int gap)
{
    int id = semget(IPC_PRIVATE, 2, 0600);
    if (id < 0) {
        perror("bench_handoff: semget");
        exit(1);
    }
    pid_t child = fork();
    if (child < 0) {
        perror("bench_handoff: fork");
        semctl(id, 0, IPC_RMID);
        exit(1);
    }
    if (child == 0) {
        pin(1);
        for (int r = 0; r < rounds; ++r) {
            semaphore_op(id, 0, -1);
            s[2 * r].taken = now();
            pause_ms(gap);
            s[2 * r + 1].before = now();
            semaphore_op(id, 1, 1);
            s[2 * r + 1].after = now();
        }
        _exit(0);
    }
    pin(0);
    for (int r = 0; r < rounds; ++r) {
        pause_ms(gap);
        s[2 * r].before = now();
        semaphore_op(id, 0, 1);
        s[2 * r].after = now();
        semaphore_op(id, 1, -1);
        s[2 * r + 1].taken = now();
    }
    int status = 0;
    waitpid(child, &status, 0);
    semctl(id, 0, IPC_RMID);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        exit(1);
}

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

struct Shared {
    Stamps* s;
    int rounds;
    int gap;
};

void lock()
{
    if (int rc = pthread_mutex_lock(&mutex); rc != 0) {
        fprintf(stderr, "bench_handoff: pthread_mutex_lock: %s\n", strerror(rc));
        exit(1);
    }
}

void unlock()
{
    if (int rc = pthread_mutex_unlock(&mutex); rc != 0) {
        fprintf(stderr, "bench_handoff: pthread_mutex_unlock: %s\n", strerror(rc));
        exit(1);
    }
}

// After each unlock the giver stays away a quarter of the gap before it asks
// again, so that the waiter, not the giver, gets the mutex: a default mutex
// lets a thread that asks again at once take it back.
void* second_thread(void* arg)
{
    auto* sh = static_cast<Shared*>(arg);
    pin(1);
    for (int r = 0; r < sh->rounds; ++r) {
        lock();
        sh->s[2 * r].taken = now();
        pause_ms(sh->gap);
        sh->s[2 * r + 1].before = now();
        unlock();
        sh->s[2 * r + 1].after = now();
        pause_ms(sh->gap / 4 + 1);
    }
    return nullptr;
}

void by_mutex(Stamps* s, int rounds, int gap)
{
    Shared sh{s, rounds, gap};
    pin(0);
    lock();
    pthread_t other;
    if (int rc = pthread_create(&other, nullptr, second_thread, &sh); rc != 0) {
        fprintf(stderr, "bench_handoff: pthread_create: %s\n", strerror(rc));
        exit(1);
    }
    for (int r = 0; r < rounds; ++r) {
        pause_ms(gap);
        s[2 * r].before = now();
        unlock();
        s[2 * r].after = now();
        pause_ms(gap / 4 + 1);
        lock();
        s[2 * r + 1].taken = now();
    }
    unlock();
    pthread_join(other, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    bool apart = argc == 5 && strcmp(argv[4], "apart") == 0;
    if ((argc != 4 && !apart) || (strcmp(argv[1], "sem") != 0 && strcmp(argv[1], "mutex") != 0)) {
        fprintf(stderr, "usage: bench_handoff sem|mutex ROUNDS GAP_MS [apart]\n");
        return 2;
    }
    int rounds = atoi(argv[2]);
    int gap = atoi(argv[3]);
    if (rounds < 1 || gap < 1) {
        fprintf(stderr, "bench_handoff: ROUNDS and GAP_MS must be positive\n");
        return 2;
    }

    if (apart) {
        // The last two processors this process may use (the first ones take
        // more of the machine's interrupts).
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int cpu = CPU_SETSIZE - 1, side = 0; cpu >= 0 && side < 2; --cpu)
                if (CPU_ISSET(cpu, &set))
                    cpu_of[side++] = cpu;
        if (cpu_of[1] < 0) {
            fprintf(stderr, "bench_handoff: apart needs two processors\n");
            return 2;
        }
    }

    // Shared with the child of the semaphore variant.
    size_t size = sizeof(Stamps) * 2 * static_cast<size_t>(rounds);
    void* area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        perror("bench_handoff: mmap");
        return 1;
    }
    auto* s = static_cast<Stamps*>(area);
    memset(s, 0, size);

    if (argv[1][0] == 's')
        by_semaphore(s, rounds, gap);
    else
        by_mutex(s, rounds, gap);

    for (int i = 0; i < 2 * rounds; ++i)
        printf("%lld %lld\n", s[i].taken - s[i].before, s[i].taken - s[i].after);
    return 0;
}
