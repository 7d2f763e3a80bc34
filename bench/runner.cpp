// bench_runner: runs every benchmark of the programs, prints one table and
// writes it as Markdown (bench/RESULTS.md after a full run).
//
//     bench_runner [--quick] [--out FILE]
//
// Each figure is measured in the same run as its reference and given as a
// ratio to it: the programs' hand-offs against a minimal semaphore ping-pong
// and mutex hand-off, their schedules against the nominal time, their wake-up
// by a signal against a minimal woken process, their footprint against
// /bin/true and ipcrm, the trace line against a plain printf, the burst of
// carres against a plain loop and a single write, chronogramme's drawing of
// traces up to 1,280,000 lines against one awk pass over them. Each family of
// figures is a file of its own beside this one (handoff_latency.cpp,
// schedules.cpp, signal_latency.cpp, footprint.cpp, cpu_while_waiting.cpp,
// trace_line_cost.cpp, chronogramme_cost.cpp). The programs run in private
// IPC namespaces: nothing here touches the host's objects. --quick runs every
// benchmark once, the long schedules side by side (under a minute); the full
// run repeats them for more samples (about two minutes).
//
// A benchmark never fails: a missed target is a row of the table, not an
// exit status. The exit status is 1 only when the bench itself cannot run.

#include "bench.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace bench;

namespace {

std::string machine()
{
    std::string cpu;
    std::ifstream f("/proc/cpuinfo");
    for (std::string l; std::getline(f, l);)
        if (l.rfind("model name", 0) == 0) {
            cpu = l.substr(l.find(':') + 2);
            break;
        }
    utsname u{};
    uname(&u);
    double load[1] = {NAN};
    getloadavg(load, 1);
    return format("%ld cores", sysconf(_SC_NPROCESSORS_ONLN)) + (cpu.empty() ? "" : ", " + cpu) +
           ", Linux " + u.release + format(", load average %.1f at the start", load[0]);
}

std::string today()
{
    time_t t = time(nullptr);
    char buf[64];
    struct tm utc {};
    gmtime_r(&t, &utc);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &utc);
    return buf;
}

void usage()
{
    fprintf(stderr, "usage: bench_runner [--quick] [--out FILE]\n");
    exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    Config c;
    bool out_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            c.quick = true;
        } else if (a == "--out" && i + 1 < argc) {
            c.out = argv[++i];
            out_given = true;
        } else {
            usage();
        }
    }
    if (c.quick) {
        c.handoff_rounds = 25;
        c.signal_runs = 10;
        c.burst_runs = 3;
        c.footprint_runs = 50;
        c.wait_ms = 500;
        c.trace_repetitions = 3;
        c.trace_min_time = 0.05;
        c.copies = 1;
        c.writers = 3;
        c.chrono_runs = 1;
        c.chrono_cpu_s = 20;
    }
    // A quick run prints its table; only a full one replaces the results file.
    if (!out_given && !c.quick)
        c.out = BENCH_RESULTS;

    if (!enter_private_ipc()) {
        fprintf(stderr, "bench: no private IPC namespace could be made (run as root, or where "
                        "user namespaces are allowed); nothing was run\n");
        return 1;
    }
    char tmpl[] = "/tmp/synchro-bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("bench: mkdtemp");
        return 1;
    }
    std::string dir = tmpl;
    long long t_start = now();
    std::string where = machine();
    std::string when = today();

    // Short benchmarks first, on a quiet machine, then the long schedules.
    trace_cost(c, dir);

    progress("reference hand-offs (semaphore ping-pong, mutex hand-off)");
    Floor sem = handoff_floor(c, "sem", false);
    Floor mtx = handoff_floor(c, "mutex", false);
    Floor sem_apart = handoff_floor(c, "sem", true);
    Floor mtx_apart = handoff_floor(c, "mutex", true);

    signal_latency(c);
    burst(c);
    footprint(c);
    std::string chrono_sizes = chronogramme_cost(c, dir);

    progress("CPU while waiting (dormeur, veilleur)");
    Woken dormeur{"dormeur", {program("dormeur")}, In::Null, true};
    Woken veilleur{"veilleur", {program("veilleur")}, In::Null, false};
    std::optional<Share> dormeur_share, veilleur_share;
    if (executable(dormeur.argv[0]))
        dormeur_share = waiting_share(c, dormeur);
    if (executable(veilleur.argv[0]))
        veilleur_share = waiting_share(c, veilleur);

    Schedules s = schedules(c, dir);

    // The table, in the order the guide reads it: hand-offs, schedules, signals,
    // footprint, trace, burst. The rows gathered so far move to their place.
    std::vector<Row> early = rows;
    rows.clear();
    handoff_row("Hand-off: `alterneur`, child gives → father takes", s.alterneur_handoff, sem.after,
                sem_apart.after, "semaphore ping-pong", executable(program("alterneur")),
                s.failed["alterneur"]);
    handoff_row("Hand-off: `redacteur` chain, one gives the token → the next takes it",
                s.redacteur_handoff, sem.before, sem_apart.before,
                "semaphore ping-pong, from before the give", executable(program("redacteur")),
                s.failed["chain"]);
    handoff_row("Hand-off: `tamponlifo`, one unlocks → the next obtains the mutex",
                s.tamponlifo_handoff, mtx.after, mtx_apart.after, "two-thread mutex hand-off",
                executable(program("tamponlifo")), s.failed["tamponlifo"]);
    schedule_row("alterneur", "", s.alterneur_wall, 31, executable(program("alterneur")),
                 s.failed["alterneur"]);
    schedule_row("redacteur", " with free semaphores", s.redacteur_wall, 6,
                 executable(program("redacteur")), s.failed["redacteur"]);
    schedule_row("tamponlifo", "", s.tamponlifo_wall, 16, executable(program("tamponlifo")),
                 s.failed["tamponlifo"]);
    schedule_row("minuteur", " unanswered", s.minuteur_wall, 10, executable(program("minuteur")),
                 s.failed["minuteur"]);
    for (const Row& r : early)
        if (r.name.rfind("Signal", 0) == 0)
            rows.push_back(r);
    for (const Row& r : early)
        if (r.name.rfind("Footprint", 0) == 0)
            rows.push_back(r);
    // The long runs: the worst share of a core among the copies.
    auto worst = [](const std::vector<double>& share,
                    const std::vector<double>& wall) -> std::optional<Share> {
        if (share.empty())
            return std::nullopt;
        return Share{maximum(share), median(wall)};
    };
    cpu_row("dormeur", dormeur_share, false);
    cpu_row("alterneur", worst(s.alterneur_cpu_share, s.alterneur_wall), false);
    cpu_row("redacteur", worst(s.redacteur_cpu_share, s.redacteur_wall), false);
    cpu_row("veilleur", veilleur_share, true);
    for (const Row& r : early)
        if (r.name.rfind("Trace", 0) == 0 || r.name.rfind("Burst", 0) == 0)
            rows.push_back(r);
    for (const Row& r : early)
        if (r.name.rfind("Chronogramme", 0) == 0)
            rows.push_back(r);

    std::string mode = c.quick ? "quick run (`bench/run --quick`)" : "full run (`bench/run`)";
    std::string report = "Measured on " + when + ", " + where + "; " + mode +
                         format(", %.0f s.", static_cast<double>(now() - t_start) / 1e9) + "\n\n" +
                         table();
    if (!chrono_sizes.empty())
        report +=
            "\n`chronogramme` at every size (median of each drawing; peak resident memory):\n\n" +
            chrono_sizes;
    printf("\n%s", report.c_str());

    if (!c.out.empty()) {
        std::ofstream md(c.out);
        md << "# Benchmark results\n\n"
              "Written by `bench/run`; every figure is measured in the same run as its reference.\n"
              "Hand-off latencies come from the programs' own trace stamps; the floor is the\n"
              "same measurement on a minimal System V semaphore ping-pong and a two-thread\n"
              "mutex hand-off (`bench/handoff.cpp`), the waiter blocked 20 ms before each give\n"
              "as a waiting program is. `chronogramme` draws traces that the bench makes\n"
              "(a tamponlifo run repeated), against one `awk` pass over the same file.\n"
              "The guide's page for contributors (doc/contributing.md) reads the table.\n\n"
           << report;
        if (!md)
            fprintf(stderr, "bench: could not write %s\n", c.out.c_str());
        else
            fprintf(stderr, "bench: table written to %s\n", c.out.c_str());
    }

    std::error_code gone;
    std::filesystem::remove_all(dir, gone);
    if (gone)
        fprintf(stderr, "bench: could not remove %s\n", dir.c_str());
    return 0;
}
