// bench_trace: the cost of one trace line, tprintf against a plain printf of
// the same line, both into the same standard output stream on /dev/null.
// Google Benchmark's report goes to standard error (and to --benchmark_out).

#include "tprintf.h"

#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <cstdio>
#include <iostream>

namespace {

// The longest line that alterneur traces, with a process id of usual width.
constexpr const char* processus = "Processus pere (123456)";

void BM_tprintf(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state) {
        tprintf("(%i) Semaphore pris par le %s \n", i, processus);
        i = (i + 1) % 3;
    }
}
BENCHMARK(BM_tprintf);

// The same bytes in one printf; the stamp is read once, outside the loop,
// so what tprintf costs beyond this is its clock read and its two passes.
void BM_printf(benchmark::State& state)
{
    timeval t{};
    gettimeofday(&t, nullptr);
    int i = 0;
    for (auto _ : state) {
        printf("s : %ld: ms : %ld: (%i) Semaphore pris par le %s \n", static_cast<long>(t.tv_sec),
               static_cast<long>(t.tv_usec), i, processus);
        i = (i + 1) % 3;
    }
}
BENCHMARK(BM_printf);

// The least a stamped line can cost: the clock read and one printf.
void BM_clock_printf(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state) {
        timeval t{};
        gettimeofday(&t, nullptr);
        printf("s : %ld: ms : %ld: (%i) Semaphore pris par le %s \n", static_cast<long>(t.tv_sec),
               static_cast<long>(t.tv_usec), i, processus);
        i = (i + 1) % 3;
    }
}
BENCHMARK(BM_clock_printf);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    // Standard output keeps the buffering it would have on a file.
    fflush(stdout);
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        perror("bench_trace: /dev/null");
        return 1;
    }
    benchmark::ConsoleReporter console(benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&std::cerr);
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}
