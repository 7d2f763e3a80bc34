#ifndef BENCH_BENCH_H
#define BENCH_BENCH_H

// What the families of figures of bench_runner share: the configuration, the
// table they add rows to, numbers as text, and the processes they measure.

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// ---- Configuration -----------------------------------------------------------

struct Config {
    bool quick = false;
    std::string out;  // Markdown file; empty: none
    int handoff_rounds = 100;
    int handoff_gap_ms = 20;
    int signal_runs = 40;
    int burst_runs = 10;
    int footprint_runs = 300;
    int wait_ms = 2000;  // CPU while waiting: how long before the signal
    int trace_repetitions = 10;
    double trace_min_time = 0.2;
    int copies = 4;         // parallel copies of each schedule run
    int writers = 4;        // length of the redacteur chain
    int chrono_runs = 3;    // drawings of each size, text and SVG
    int chrono_cpu_s = 60;  // a drawing that needs more processor time is stopped
};

// A program of the build (build/bin) or a measuring tool (build/bench).
std::string program(const std::string& name);
std::string tool(const std::string& name);
bool executable(const std::string& path);

// ---- Time, numbers, text -------------------------------------------------------

long long now();  // monotonic, ns
void pause_ms(int ms);
double median(std::vector<double> v);  // NAN when empty
double maximum(const std::vector<double>& v);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string duration(double ns);  // in the unit that suits it
std::string ratio(double r);
std::string kilobytes(double kb);
std::string percent(double p);

// ---- The table ---------------------------------------------------------------------

struct Row {
    std::string name;
    std::string measured;
    std::string reference;
    std::string ratio;
    std::string target;
    std::string result;  // "met", "missed", "" (no target), or why it is missing
};

extern std::vector<Row> rows;

std::string verdict(bool met);
void missing(const std::string& name, const std::string& target, const std::string& why);
std::string table();
void progress(const std::string& what);

// ---- Processes -------------------------------------------------------------------------

// The bench's own IPC namespace; every group of runs then gets one of its own.
bool enter_private_ipc();

enum class In { Null, OpenPipe };
enum class Out { Null, Pipe };

struct Child {
    pid_t pid = -1;
    int in = -1;   // write end of an open stdin pipe
    int out = -1;  // read end of the stdout pipe
    long long started = 0;
};

Child spawn(const std::vector<std::string>& argv, In in, Out out);

struct Ended {
    int status = -1;     // exit status, or 128 + signal
    long long wall = 0;  // ns from the fork to the reap
    long long cpu = 0;   // user + system ns, with reaped descendants
};

long long cpu_ns(const rusage& ru);
int status_of(int st);
Ended reap(Child& c);
// Waits until the process catches `sig` and, when `sleeping`, sleeps in the
// kernel (State: S), which for these programs means in pause() or read().
bool wait_ready(pid_t pid, int sig, bool sleeping);
// Reads the pipe until `enough` says so (it sees every chunk), end of file or
// the timeout. True when `enough` said so.
bool read_until(int fd, const std::function<bool(const char*, size_t)>& enough, int timeout_ms);
// Runs `argv` with no input to its end (or the timeout) and returns its stdout.
std::string output_of(const std::vector<std::string>& argv, int timeout_ms);
void drain(int fd);
std::string read_file(const std::string& path);

// ---- The families of figures, each adding its rows ---------------------------------------

// chronogramme_cost.cpp: drawing traces of 20,000 to 1,280,000 lines against
// awk; returns a Markdown table of every size.
std::string chronogramme_cost(const Config& c, const std::string& dir);

// trace_line_cost.cpp: the cost of one tprintf line.
void trace_cost(const Config& c, const std::string& dir);

// signal_latency.cpp: from kill to the handler's line; the burst of carres.
struct Woken {
    std::string label;
    std::vector<std::string> argv;
    In in;
    bool sleeps;  // waits in the kernel (pause, read), not in a loop
};
void signal_latency(const Config& c);
void burst(const Config& c);

// footprint.cpp: start to exit and peak memory against /bin/true and ipcrm.
void footprint(const Config& c);

// cpu_while_waiting.cpp: the share of a core a program uses while it waits.
struct Share {
    double percent;  // CPU time over wall time
    double wall;     // ns
};
std::optional<Share> waiting_share(const Config& c, const Woken& w);
void cpu_row(const std::string& prog, std::optional<Share> share, bool busy);

// handoff_latency.cpp: the reference hand-offs and the programs' own, from their traces.
struct Floor {
    std::vector<double> before;  // from just before the give
    std::vector<double> after;   // from just after it
};
Floor handoff_floor(const Config& c, const std::string& kind, bool apart);
struct Outcome {
    bool ran = false;
    Ended end;
    std::string out;
};
void alterneur_handoffs(const std::string& out, std::vector<double>& lat);
void redacteur_handoffs(const std::vector<Outcome>& writers, std::vector<double>& lat);
void tamponlifo_handoffs(const std::string& out, std::vector<double>& lat);
void handoff_row(const std::string& name, const std::vector<double>& lat,
                 const std::vector<double>& floor, const std::vector<double>& apart,
                 const std::string& floor_label, bool built, int failed);

// schedules.cpp: the long runs side by side, their wall time and hand-offs.
struct Schedules {
    std::vector<double> alterneur_wall, alterneur_cpu_share, alterneur_handoff;
    std::vector<double> redacteur_wall, redacteur_cpu_share, redacteur_handoff;
    std::vector<double> tamponlifo_wall, tamponlifo_handoff;
    std::vector<double> minuteur_wall;
    std::map<std::string, int> failed;  // runs that did not end as they should
};
Schedules schedules(const Config& c, const std::string& dir);
void schedule_row(const std::string& prog, const std::string& how, const std::vector<double>& wall,
                  double nominal_s, bool built, int failed);

}  // namespace bench

#endif
