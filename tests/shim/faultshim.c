/*
 * The test suite's fault-injection shim, loaded with LD_PRELOAD.
 *
 *   SHIM_FAULTS=call:nth:errno[,call:nth:errno...]
 *       makes the nth use (from 1; 0 for every use) of `call` fail with that
 *       error number (0: a default fitting the call). Calls that report
 *       through errno return -1 (alarm: (unsigned)-1); pthread_* return the
 *       number itself.
 *   SHIM_STOPS=call:nth[:ms][,call:nth[:ms]...]
 *       stops the process (SIGSTOP) just before the nth use (from 1) of
 *       `call`, so that a test can change the world at that exact point and
 *       then send SIGCONT; the call then goes on (or fails, per SHIM_FAULTS).
 *       With ms, the calling thread waits that many milliseconds there
 *       instead, and the other threads run on. printf and puts stop or wait
 *       halfway through their output instead, holding standard output's lock
 *       with the first half of the text in the stream: a signal or an exit
 *       that comes then finds the stream in the middle of a print.
 *   SHIM_CLOCK=sec:usec
 *       pins gettimeofday to that time of day.
 *   SHIM_SLEEP_SCALE=n
 *       makes sleep() n times shorter, so that long runs of the programs
 *       (readers, writers, alterneur) fit in a test; what is left of an
 *       interrupted sleep is given back in the program's own seconds.
 *
 * A fault on write counts and fails only the write() calls on standard
 * output (stdio's own writes go around it), so that a program's report on
 * standard error still goes out.
 *
 * Without these variables every call goes straight to the C library.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define MAX_FAULTS 16

struct fault {
    char call[32];
    int nth;
    int error;
    int uses;
};

static struct fault faults[MAX_FAULTS];
static int nfaults;
static struct fault stops[MAX_FAULTS];
static int nstops;
static int clock_pinned;
static long clock_sec, clock_usec;
static long sleep_scale;

/* Reads "call:nth[:errno],..." into `list`; returns the count. */
static int parse_list(const char* text, struct fault* list)
{
    int count = 0;
    while (text && *text && count < MAX_FAULTS) {
        struct fault* f = &list[count];
        size_t n = strcspn(text, ":");
        if (n == 0 || n >= sizeof f->call)
            break;
        memcpy(f->call, text, n);
        f->call[n] = '\0';
        text += n;
        if (*text == ':')
            f->nth = (int)strtol(text + 1, (char**)&text, 10);
        if (*text == ':')
            f->error = (int)strtol(text + 1, (char**)&text, 10);
        ++count;
        if (*text == ',')
            ++text;
        else
            break;
    }
    return count;
}

__attribute__((constructor)) static void shim_init(void)
{
    nfaults = parse_list(getenv("SHIM_FAULTS"), faults);
    nstops = parse_list(getenv("SHIM_STOPS"), stops);
    const char* scale = getenv("SHIM_SLEEP_SCALE");
    if (scale)
        sleep_scale = strtol(scale, NULL, 10);
    const char* clk = getenv("SHIM_CLOCK");
    if (clk) {
        char* end;
        clock_sec = strtol(clk, &end, 10);
        if (*end == ':') {
            clock_usec = strtol(end + 1, NULL, 10);
            clock_pinned = 1;
        }
    }
}

/* Stops the process, or makes the calling thread wait, if this use of
 * `call` is one of SHIM_STOPS. */
static void stop_point(const char* call)
{
    for (int i = 0; i < nstops; ++i) {
        struct fault* s = &stops[i];
        if (strcmp(s->call, call) != 0)
            continue;
        int use = __atomic_add_fetch(&s->uses, 1, __ATOMIC_SEQ_CST);
        if (s->nth != use)
            continue;
        if (s->error <= 0) {
            raise(SIGSTOP);
        } else {
            /* A handler that interrupts the wait does not shorten it. */
            struct timespec left = {s->error / 1000, (long)(s->error % 1000) * 1000000L};
            while (nanosleep(&left, &left) != 0 && errno == EINTR)
                ;
        }
    }
}

/* True when SHIM_STOPS names `call` at all. */
static int has_stop(const char* call)
{
    for (int i = 0; i < nstops; ++i)
        if (strcmp(stops[i].call, call) == 0)
            return 1;
    return 0;
}

/* The error to fail with on this use of `call`, or 0 to let it through.
 * Every entry of the call counts every use, so that several entries can
 * pick several uses of one call ("pthread_create:1,pthread_create:3"). */
static int should_fail(const char* call, int fallback)
{
    stop_point(call);
    int e = 0;
    for (int i = 0; i < nfaults; ++i) {
        struct fault* f = &faults[i];
        if (strcmp(f->call, call) != 0)
            continue;
        int use = __atomic_add_fetch(&f->uses, 1, __ATOMIC_SEQ_CST);
        if (e == 0 && (f->nth == 0 || f->nth == use))
            e = f->error ? f->error : fallback;
    }
    return e;
}

/* The macros below paste a name or a type where parentheses cannot go. */
/* NOLINTBEGIN(bugprone-macro-parentheses) */

/* dlsym returns an object pointer; a union turns it into the function's. */
#define REAL(name)                      \
    (__extension__({                    \
        union {                         \
            void* p;                    \
            __typeof__(&name) f;        \
        } u_;                           \
        u_.p = dlsym(RTLD_NEXT, #name); \
        u_.f;                           \
    }))

#define ERRNO_CALL(ret, name, fallback, params, args) \
    ret name params                                   \
    {                                                 \
        int e = should_fail(#name, fallback);         \
        if (e) {                                      \
            errno = e;                                \
            return (ret)-1;                           \
        }                                             \
        return REAL(name) args;                       \
    }

#define PTHREAD_CALL(name, fallback, params, args) \
    int name params                                \
    {                                              \
        int e = should_fail(#name, fallback);      \
        if (e)                                     \
            return e;                              \
        return REAL(name) args;                    \
    }

/* NOLINTEND(bugprone-macro-parentheses) */

ERRNO_CALL(pid_t, fork, EAGAIN, (void), ())
ERRNO_CALL(unsigned int, alarm, EINVAL, (unsigned int seconds), (seconds))
ERRNO_CALL(int, pause, EFAULT, (void), ())
ERRNO_CALL(int, sigaction, EINVAL, (int sig, const struct sigaction* act, struct sigaction* old),
           (sig, act, old))
ERRNO_CALL(int, semget, ENOSPC, (key_t key, int nsems, int flg), (key, nsems, flg))
ERRNO_CALL(int, semop, EIDRM, (int id, struct sembuf* ops, size_t n), (id, ops, n))
ERRNO_CALL(int, shmget, ENOSPC, (key_t key, size_t size, int flg), (key, size, flg))
ERRNO_CALL(void*, shmat, ENOMEM, (int id, const void* addr, int flg), (id, addr, flg))
ERRNO_CALL(int, shmdt, EINVAL, (const void* addr), (addr))
ERRNO_CALL(int, shmctl, EINVAL, (int id, int cmd, struct shmid_ds* buf), (id, cmd, buf))

PTHREAD_CALL(pthread_create, EAGAIN,
             (pthread_t * t, const pthread_attr_t* a, void* (*f)(void*), void* arg), (t, a, f, arg))
PTHREAD_CALL(pthread_join, EDEADLK, (pthread_t t, void** r), (t, r))
PTHREAD_CALL(pthread_mutex_init, ENOMEM, (pthread_mutex_t * m, const pthread_mutexattr_t* a),
             (m, a))
PTHREAD_CALL(pthread_mutex_lock, EINVAL, (pthread_mutex_t * m), (m))
PTHREAD_CALL(pthread_mutex_unlock, EPERM, (pthread_mutex_t * m), (m))
PTHREAD_CALL(pthread_mutex_destroy, EBUSY, (pthread_mutex_t * m), (m))
PTHREAD_CALL(pthread_setname_np, ERANGE, (pthread_t t, const char* name), (t, name))

DIR* opendir(const char* name)
{
    int e = should_fail("opendir", EACCES);
    if (e) {
        errno = e;
        return NULL;
    }
    DIR* (*real)(const char*) = REAL(opendir);
    return real(name);
}

union shim_semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

int semctl(int id, int num, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    union shim_semun arg = va_arg(ap, union shim_semun);
    va_end(ap);
    int e = should_fail("semctl", EINVAL);
    if (e) {
        errno = e;
        return -1;
    }
    return REAL(semctl)(id, num, cmd, arg);
}

unsigned int sleep(unsigned int seconds)
{
    if (sleep_scale <= 1)
        return REAL(sleep)(seconds);
    long ns = (long)seconds * 1000000000L / sleep_scale;
    struct timespec t = {ns / 1000000000L, ns % 1000000000L};
    if (nanosleep(&t, &t) == 0)
        return 0;
    /* Interrupted: what is left, in the program's seconds, rounded up. */
    long left = (t.tv_sec * 1000000000L + t.tv_nsec) * sleep_scale;
    return (unsigned int)((left + 999999999L) / 1000000000L);
}

ssize_t write(int fd, const void* buf, size_t n)
{
    if (fd == STDOUT_FILENO) {
        int e = should_fail("write", EIO);
        if (e) {
            errno = e;
            return -1;
        }
    }
    return REAL(write)(fd, buf, n);
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz)
{
    if (clock_pinned) {
        tv->tv_sec = clock_sec;
        tv->tv_usec = clock_usec;
        return 0;
    }
    return REAL(gettimeofday)(tv, tz);
}

/* Writes `text` to standard output in two halves with the stop point of
 * `call` between them, all under the stream's lock. Returns what fwrite
 * managed, or -1 as the print calls do on an output error. */
static int print_in_halves(const char* call, const char* text, size_t n)
{
    flockfile(stdout);
    size_t half = n / 2;
    size_t done = fwrite(text, 1, half, stdout);
    int saved = errno;
    stop_point(call);
    errno = saved;
    done += fwrite(text + half, 1, n - half, stdout);
    funlockfile(stdout);
    return done == n ? (int)n : -1;
}

int printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (!has_stop("printf")) {
        int r = vprintf(format, ap);
        va_end(ap);
        return r;
    }
    char text[8192];
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0)
        return n;
    /* The tests' prints are short; a longer one is cut, never overrun. */
    size_t len = (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
    return print_in_halves("printf", text, len);
}

int puts(const char* s)
{
    if (!has_stop("puts"))
        return REAL(puts)(s);
    char text[8192];
    int n = snprintf(text, sizeof text, "%s\n", s);
    if (n < 0)
        return n;
    size_t len = (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
    return print_in_halves("puts", text, len);
}
