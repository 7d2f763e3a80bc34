/*
 * bench_wake: a minimal process that sleeps in pause() until SIGUSR1, the
 * reference for the programs woken by that signal.
 *
 *     bench_wake line    the handler writes one line with write(2); the
 *                        process then ends
 *     bench_wake loop    after the signal, "lol" 500000 times, one printf
 *                        each, then the process ends (stdout flushed by exit)
 *     bench_wake write   after the signal, the same 1500000 bytes with a
 *                        single write(2)
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define LOLS 500000

static volatile sig_atomic_t woken;
static char burst[3 * LOLS];

static void line_handler(int sig)
{
    static const char text[] = "reveille par le signal\n";
    (void)sig;
    if (write(1, text, sizeof text - 1) < 0)
        _exit(1);
    _exit(0);
}

static void flag_handler(int sig)
{
    (void)sig;
    woken = 1;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: bench_wake line|loop|write\n");
        return 2;
    }
    const char* mode = argv[1];
    if (strcmp(mode, "line") == 0) {
        signal(SIGUSR1, line_handler);
        for (;;)
            pause();
    }
    if (strcmp(mode, "loop") != 0 && strcmp(mode, "write") != 0) {
        fprintf(stderr, "bench_wake: unknown mode %s\n", mode);
        return 2;
    }
    for (int i = 0; i < LOLS; ++i)
        memcpy(burst + 3 * i, "lol", 3);
    signal(SIGUSR1, flag_handler);
    while (!woken)
        pause();

    if (mode[1] == 'o') {
        for (int i = 0; i < LOLS; ++i)
            printf("lol");
        return 0;
    }
    size_t done = 0;
    while (done < sizeof burst) {
        ssize_t n = write(1, burst + done, sizeof burst - done);
        if (n < 0 && errno != EINTR)
            return 1;
        if (n > 0)
            done += (size_t)n;
    }
    return 0;
}
