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
// carres against a plain loop and a single write. The programs run in private
// IPC namespaces: nothing here touches the host's objects. --quick runs every
// benchmark once, the long schedules side by side (under a minute); the full
// run repeats them for more samples (about two minutes).
//
// A benchmark never fails: a missed target is a row of the table, not an
// exit status. The exit status is 1 only when the bench itself cannot run.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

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
    int copies = 4;   // parallel copies of each schedule run
    int writers = 4;  // length of the redacteur chain
};

const std::string program_dir = BENCH_PROGRAM_DIR;
const std::string tool_dir = BENCH_TOOL_DIR;

std::string program(const std::string& name)
{
    return program_dir + "/" + name;
}

std::string tool(const std::string& name)
{
    return tool_dir + "/" + name;
}

bool executable(const std::string& path)
{
    return access(path.c_str(), X_OK) == 0;
}

// ---- Time, numbers, text -------------------------------------------------------

long long now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void pause_ms(int ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double maximum(const std::vector<double>& v)
{
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// A duration in nanoseconds, in the unit that suits it.
std::string duration(double ns)
{
    if (std::isnan(ns))
        return "—";
    double a = std::fabs(ns);
    if (a < 1e3)
        return format("%.0f ns", ns);
    if (a < 1e4)
        return format("%.2f µs", ns / 1e3);
    if (a < 1e6)
        return format("%.1f µs", ns / 1e3);
    if (a < 1e7)
        return format("%.2f ms", ns / 1e6);
    if (a < 1e9)
        return format("%.1f ms", ns / 1e6);
    return format("%.3f s", ns / 1e9);
}

std::string ratio(double r)
{
    if (std::isnan(r) || std::isinf(r))
        return "—";
    return format(r < 10 ? "%.2f×" : "%.0f×", r);
}

std::string kilobytes(double kb)
{
    if (std::isnan(kb))
        return "—";
    if (kb < 10 * 1024)
        return format("%.0f kB", kb);
    return format("%.1f MB", kb / 1024);
}

std::string percent(double p)
{
    if (std::isnan(p))
        return "—";
    return format(p < 10 ? "%.2f %%" : "%.1f %%", p);
}

// ---- The table ---------------------------------------------------------------------

struct Row {
    std::string name;
    std::string measured;
    std::string reference;
    std::string ratio;
    std::string target;
    std::string result;  // "met", "missed", "" (no target), or why it is missing
};

std::vector<Row> rows;

std::string verdict(bool met)
{
    return met ? "met" : "**missed**";
}

void missing(const std::string& name, const std::string& target, const std::string& why)
{
    rows.push_back({name, "—", "—", "—", target, why});
}

std::string table()
{
    std::string t = "| Benchmark | Measured | Reference | Ratio | Target | Result |\n"
                    "|---|---|---|---|---|---|\n";
    for (const Row& r : rows)
        t += "| " + r.name + " | " + r.measured + " | " + r.reference + " | " + r.ratio + " | " +
             r.target + " | " + r.result + " |\n";
    return t;
}

void progress(const std::string& what)
{
    fprintf(stderr, "bench: %s\n", what.c_str());
}

// ---- Namespaces ------------------------------------------------------------------------

bool write_file(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// The bench's own IPC namespace; every group of runs then gets one of its own.
bool enter_private_ipc()
{
    if (unshare(CLONE_NEWIPC) == 0)
        return true;
    // Without root, a user namespace mapping the user to itself grants it.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0)
        return false;
    write_file("/proc/self/setgroups", "deny");
    return write_file("/proc/self/uid_map", format("%d %d 1", uid, uid)) &&
           write_file("/proc/self/gid_map", format("%d %d 1", gid, gid));
}

// ---- Processes -------------------------------------------------------------------------

enum class In { Null, OpenPipe };
enum class Out { Null, Pipe };

struct Child {
    pid_t pid = -1;
    int in = -1;   // write end of an open stdin pipe
    int out = -1;  // read end of the stdout pipe
    long long started = 0;
};

Child spawn(const std::vector<std::string>& argv, In in, Out out)
{
    Child c;
    int inp[2] = {-1, -1}, outp[2] = {-1, -1};
    if (in == In::OpenPipe && pipe2(inp, O_CLOEXEC) != 0)
        return c;
    if (out == Out::Pipe && pipe2(outp, O_CLOEXEC) != 0)
        return c;
    c.started = now();
    c.pid = fork();
    if (c.pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(in == In::OpenPipe ? inp[0] : null, 0);
        dup2(out == Out::Pipe ? outp[1] : null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (in == In::OpenPipe) {
        close(inp[0]);
        c.in = inp[1];
    }
    if (out == Out::Pipe) {
        close(outp[1]);
        c.out = outp[0];
    }
    return c;
}

struct Ended {
    int status = -1;     // exit status, or 128 + signal
    long long wall = 0;  // ns from the fork to the reap
    long long cpu = 0;   // user + system ns, with reaped descendants
};

long long cpu_ns(const rusage& ru)
{
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000LL +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000LL;
}

int status_of(int st)
{
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

Ended reap(Child& c)
{
    Ended e;
    int st = 0;
    rusage ru{};
    while (wait4(c.pid, &st, 0, &ru) < 0 && errno == EINTR) {
    }
    e.wall = now() - c.started;
    e.status = status_of(st);
    e.cpu = cpu_ns(ru);
    if (c.in >= 0)
        close(c.in);
    if (c.out >= 0)
        close(c.out);
    c.in = c.out = -1;
    return e;
}

std::string proc_status(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string status_field(const std::string& status, const std::string& field)
{
    size_t p = status.find("\n" + field + ":");
    if (p == std::string::npos)
        return "";
    p += field.size() + 2;
    while (p < status.size() && (status[p] == ' ' || status[p] == '\t'))
        ++p;
    return status.substr(p, status.find('\n', p) - p);
}

// Waits until the process catches `sig` and, when `sleeping`, sleeps in the
// kernel (State: S), which for these programs means in pause() or read().
bool wait_ready(pid_t pid, int sig, bool sleeping)
{
    long long deadline = now() + 5000000000LL;
    while (now() < deadline) {
        std::string st = proc_status(pid);
        unsigned long long caught = strtoull(status_field(st, "SigCgt").c_str(), nullptr, 16);
        bool ok = caught & (1ULL << (sig - 1));
        if (ok && sleeping)
            ok = status_field(st, "State").compare(0, 1, "S") == 0;
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Reads the pipe until `enough` says so (it sees every chunk), end of file or
// the timeout. True when `enough` said so.
bool read_until(int fd, const std::function<bool(const char*, size_t)>& enough, int timeout_ms)
{
    static char buf[1 << 16];
    long long deadline = now() + timeout_ms * 1000000LL;
    for (;;) {
        long long left = (deadline - now()) / 1000000;
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (enough(buf, static_cast<size_t>(n)))
            return true;
    }
}

// Runs `argv` with no input to its end (or the timeout) and returns its stdout.
std::string output_of(const std::vector<std::string>& argv, int timeout_ms)
{
    Child ch = spawn(argv, In::Null, Out::Pipe);
    std::string out;
    read_until(
        ch.out,
        [&](const char* b, size_t n) {
            out.append(b, n);
            return false;
        },
        timeout_ms);
    reap(ch);
    return out;
}

void drain(int fd)
{
    read_until(
        fd, [](const char*, size_t) { return false; }, 5000);
}

// ---- Trace lines -------------------------------------------------------------------------

struct Line {
    long long us = 0;  // stamp in microseconds since the epoch
    std::string text;
};

// "s : SEC: ms : USEC: text" (toolkit) or "SEC:USEC: text" (tamponlifo).
std::vector<Line> parse_trace(const std::string& out, bool toolkit)
{
    std::vector<Line> lines;
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) {
        long sec = 0, usec = 0;
        int used = 0;
        // The stamps were written by the programs; %n tells how much matched.
        // NOLINTBEGIN(cert-err34-c)
        int got = toolkit ? sscanf(l.c_str(), "s : %ld: ms : %ld: %n", &sec, &usec, &used)
                          : sscanf(l.c_str(), "%ld:%ld: %n", &sec, &usec, &used);
        // NOLINTEND(cert-err34-c)
        if (got == 2 && used > 0)
            lines.push_back({sec * 1000000LL + usec, l.substr(static_cast<size_t>(used))});
    }
    return lines;
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// ---- Groups of runs in their own IPC namespace ----------------------------------------------

struct Member {
    std::string path;
    bool open_stdin = false;  // a pipe held open: the program waits for input
};

struct Group {
    std::string name;                         // for the temporary files
    std::vector<Member> members;              // started together
    std::vector<std::pair<key_t, int>> sems;  // semaphores set before the start
    int delay_ms = 0;                         // start after this
    int timeout_s = 60;
};

struct Outcome {
    bool ran = false;
    Ended end;
    std::string out;
};

pid_t group_pids[16];
int group_npids;

void group_timeout(int)
{
    for (int i = 0; i < group_npids; ++i)
        kill(-group_pids[i], SIGKILL);
}

// The leader of a group, a child of the runner: a fresh IPC namespace, the
// semaphores, then every member at once; records each one's wall time from
// fork to reap and CPU time, and ends.
[[noreturn]] void lead(const Group& g, const std::string& dir)
{
    if (unshare(CLONE_NEWIPC) != 0)
        _exit(3);
    for (auto [key, value] : g.sems) {
        int id = semget(key, 1, IPC_CREAT | 0666);
        if (id < 0 || semctl(id, 0, SETVAL, value) != 0)
            _exit(4);
    }
    pause_ms(g.delay_ms);

    size_t n = g.members.size();
    std::vector<long long> start(n), wall(n), cpu(n);
    std::vector<int> status(n, -1), hold(n, -1);
    std::vector<pid_t> pid(n);
    for (size_t i = 0; i < n; ++i) {
        std::string base = dir + "/" + g.name + "." + std::to_string(i);
        int out = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        int in[2] = {-1, -1};
        if (g.members[i].open_stdin && pipe(in) != 0)
            _exit(5);
        start[i] = now();
        pid[i] = fork();
        if (pid[i] == 0) {
            setpgid(0, 0);                     // so that a timeout ends a forked child too
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // and an interrupted bench ends it
            int null = open("/dev/null", O_RDWR);
            dup2(g.members[i].open_stdin ? in[0] : null, 0);
            dup2(out, 1);
            dup2(null, 2);
            execl(g.members[i].path.c_str(), g.members[i].path.c_str(), nullptr);
            _exit(127);
        }
        close(out);
        if (in[0] >= 0) {
            close(in[0]);
            hold[i] = in[1];
        }
        if (group_npids < static_cast<int>(sizeof group_pids / sizeof group_pids[0]))
            group_pids[group_npids++] = pid[i];
    }

    signal(SIGALRM, group_timeout);
    alarm(static_cast<unsigned>(g.timeout_s));
    for (size_t left = n; left > 0;) {
        int st = 0;
        rusage ru{};
        pid_t p = wait4(-1, &st, 0, &ru);
        if (p < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        long long t = now();
        for (size_t i = 0; i < n; ++i)
            if (pid[i] == p) {
                wall[i] = t - start[i];
                cpu[i] = cpu_ns(ru);
                status[i] = status_of(st);
                --left;
            }
    }
    FILE* res = fopen((dir + "/" + g.name + ".res").c_str(), "w");
    for (size_t i = 0; i < n; ++i)
        fprintf(res, "%lld %lld %d\n", wall[i], cpu[i], status[i]);
    fclose(res);
    _exit(0);
}

// Runs the groups side by side; one outcome per member of each group.
std::vector<std::vector<Outcome>> run_groups(const std::vector<Group>& groups,
                                             const std::string& dir)
{
    std::vector<pid_t> leaders;
    for (const Group& g : groups) {
        pid_t p = fork();
        if (p == 0)
            lead(g, dir);
        leaders.push_back(p);
    }
    for (pid_t p : leaders)
        while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
        }

    std::vector<std::vector<Outcome>> all;
    for (const Group& g : groups) {
        std::vector<Outcome> outs(g.members.size());
        std::ifstream res(dir + "/" + g.name + ".res");
        for (size_t i = 0; i < g.members.size(); ++i) {
            Outcome& o = outs[i];
            if (!(res >> o.end.wall >> o.end.cpu >> o.end.status))
                break;
            o.ran = true;
            o.out = read_file(dir + "/" + g.name + "." + std::to_string(i) + ".out");
        }
        all.push_back(outs);
    }
    return all;
}

// ---- Reference hand-offs ---------------------------------------------------------------------

struct Floor {
    std::vector<double> before;  // from just before the give
    std::vector<double> after;   // from just after it
};

Floor handoff_floor(const Config& c, const std::string& kind, bool apart)
{
    Floor f;
    std::vector<std::string> argv = {tool("bench_handoff"), kind, std::to_string(c.handoff_rounds),
                                     std::to_string(c.handoff_gap_ms)};
    if (apart)
        argv.emplace_back("apart");
    std::string out = output_of(argv, 120000);
    std::istringstream in(out);
    double b, a;
    while (in >> b >> a) {
        f.before.push_back(b);
        f.after.push_back(a);
    }
    return f;
}

// ---- Trace cost -------------------------------------------------------------------------------

// real_time of the median aggregate of `name` in Google Benchmark's JSON.
double benchmark_median(const std::string& json, const std::string& name)
{
    size_t p = json.find("\"name\": \"" + name + "_median\"");
    if (p == std::string::npos)
        return NAN;
    size_t q = json.find("\"real_time\":", p);
    if (q == std::string::npos)
        return NAN;
    return strtod(json.c_str() + q + 12, nullptr);
}

void trace_cost(const Config& c, const std::string& dir)
{
    const std::string name = "Trace line: `tprintf`, ns per line";
    const std::string target = "≤ 1.3× printf";
    if (!executable(tool("bench_trace")))
        return missing(name, target, "bench_trace not built");
    progress("trace line cost (Google Benchmark)");
    std::string json = dir + "/trace.json";
    Child ch = spawn({tool("bench_trace"), "--benchmark_out=" + json, "--benchmark_out_format=json",
                      "--benchmark_repetitions=" + std::to_string(c.trace_repetitions),
                      format("--benchmark_min_time=%g", c.trace_min_time),
                      "--benchmark_enable_random_interleaving=true"},
                     In::Null, Out::Null);
    reap(ch);
    std::string j = read_file(json);
    double t = benchmark_median(j, "BM_tprintf");
    double p = benchmark_median(j, "BM_printf");
    double cp = benchmark_median(j, "BM_clock_printf");
    if (std::isnan(t) || std::isnan(p))
        return missing(name, target, "no result from bench_trace");
    rows.push_back({name, duration(t), "printf of the same line: " + duration(p), ratio(t / p),
                    target, verdict(t / p <= 1.3)});
    rows.push_back({"Trace line: `tprintf` against clock read + printf", duration(t),
                    "gettimeofday + printf: " + duration(cp), ratio(t / cp), "", ""});
}

// ---- Signal latency and burst ---------------------------------------------------------

struct Woken {
    std::string label;
    std::vector<std::string> argv;
    In in;
    bool sleeps;  // waits in the kernel (pause, read), not in a loop
};

const char* handler_line = "reveille par le signal";

// From kill to the handler's line on the pipe, one fresh process.
std::optional<double> signal_sample(const Woken& w)
{
    Child c = spawn(w.argv, w.in, Out::Pipe);
    if (c.pid < 0)
        return std::nullopt;
    std::optional<double> lat;
    if (wait_ready(c.pid, SIGUSR1, w.sleeps)) {
        if (!w.sleeps)
            pause_ms(20);  // into its loop
        std::string got;
        long long t0 = now();
        kill(c.pid, SIGUSR1);
        bool seen = read_until(
            c.out,
            [&](const char* b, size_t n) {
                got.append(b, n);
                return got.find(handler_line) != std::string::npos;
            },
            5000);
        long long t1 = now();
        if (seen)
            lat = static_cast<double>(t1 - t0);
    }
    kill(c.pid, SIGKILL);
    reap(c);
    return lat;
}

// From kill to the 1.5 MB of "lol" on the pipe (all but the last buffer,
// which a program that goes on waiting keeps until its next output).
constexpr size_t burst_bytes = 1500000 - 5000;

std::optional<double> burst_sample(const Woken& w)
{
    Child c = spawn(w.argv, w.in, Out::Pipe);
    if (c.pid < 0)
        return std::nullopt;
    std::optional<double> lat;
    if (wait_ready(c.pid, SIGUSR1, true)) {
        size_t total = 0;
        long long t0 = now();
        kill(c.pid, SIGUSR1);
        bool seen = read_until(
            c.out,
            [&](const char*, size_t n) {
                total += n;
                return total >= burst_bytes;
            },
            20000);
        long long t1 = now();
        if (seen)
            lat = static_cast<double>(t1 - t0);
    }
    kill(c.pid, SIGKILL);
    drain(c.out);
    reap(c);
    return lat;
}

void signal_latency(const Config& c)
{
    progress("signal latency");
    Woken ref{"ref", {tool("bench_wake"), "line"}, In::Null, true};
    std::vector<Woken> progs = {
        {"dormeur", {program("dormeur")}, In::Null, true},
        {"veilleur", {program("veilleur")}, In::Null, false},
        {"carres", {program("carres")}, In::OpenPipe, true},
    };
    std::map<std::string, std::vector<double>> s;
    // Interleaved, so that the reference sees the machine as the programs do.
    for (int r = 0; r < c.signal_runs; ++r) {
        if (auto v = signal_sample(ref))
            s["ref"].push_back(*v);
        for (const Woken& w : progs)
            if (executable(w.argv[0]))
                if (auto v = signal_sample(w))
                    s[w.label].push_back(*v);
    }
    double floor = median(s["ref"]);
    for (const Woken& w : progs) {
        std::string name = "Signal: `kill` → handler's line on a pipe, `" + w.label + "`";
        std::string target = "median < 1 ms";
        if (!executable(w.argv[0])) {
            missing(name, target, "not built");
            continue;
        }
        if (s[w.label].empty()) {
            missing(name, target, "no sample (the line never came)");
            continue;
        }
        double m = median(s[w.label]);
        rows.push_back({name, format("median %s (n=%zu)", duration(m).c_str(), s[w.label].size()),
                        "process woken from pause, one write: " + duration(floor), ratio(m / floor),
                        target, verdict(m < 1e6)});
    }
}

void burst(const Config& c)
{
    progress("burst of carres");
    Woken loop{"loop", {tool("bench_wake"), "loop"}, In::Null, true};
    Woken once{"write", {tool("bench_wake"), "write"}, In::Null, true};
    Woken carres{"carres", {program("carres")}, In::OpenPipe, true};
    const std::string name = "Burst: `carres`, 500000 \"lol\" to a pipe";
    if (!executable(carres.argv[0]))
        return missing(name, "", "not built");
    std::map<std::string, std::vector<double>> s;
    for (int r = 0; r < c.burst_runs; ++r)
        for (const Woken* w : {&loop, &once, &carres})
            if (auto v = burst_sample(*w))
                s[w->label].push_back(*v);
    if (s["carres"].empty())
        return missing(name, "", "no sample (the output never came)");
    double m = median(s["carres"]);
    double l = median(s["loop"]);
    double o = median(s["write"]);
    rows.push_back({name, duration(m), "C loop of the same printf calls: " + duration(l),
                    ratio(m / l), "", ""});
    rows.push_back(
        {name, duration(m), "one write of 1.5 MB: " + duration(o), ratio(m / o), "", ""});
}

// ---- Footprint and CPU while waiting ------------------------------------------------------------

struct Launched {
    std::vector<double> wall, rss, cpu;
    int failures = 0;
};

// Two programs in turn from bench_launch; [0] the program, [1] the reference.
std::vector<Launched> launch(const Config& c, const std::vector<std::vector<std::string>>& progs,
                             int shm_key)
{
    std::vector<std::string> argv = {tool("bench_launch"), std::to_string(c.footprint_runs)};
    if (shm_key >= 0) {
        argv.emplace_back("--shm");
        argv.push_back(std::to_string(shm_key));
    }
    for (const auto& p : progs) {
        argv.emplace_back("--");
        argv.insert(argv.end(), p.begin(), p.end());
    }
    std::string out = output_of(argv, 300000);
    std::vector<Launched> l(progs.size());
    std::istringstream in(out);
    size_t idx;
    double wall, rss, cpu;
    int status;
    while (in >> idx >> wall >> rss >> cpu >> status) {
        if (idx >= l.size())
            continue;
        if (status != 0) {
            ++l[idx].failures;
            continue;
        }
        l[idx].wall.push_back(wall);
        l[idx].rss.push_back(rss);
        l[idx].cpu.push_back(cpu);
    }
    return l;
}

void footprint_pair(const Config& c, const std::string& prog, const std::vector<std::string>& ref,
                    const std::string& ref_label, int shm_key)
{
    const std::string time_name = "Footprint: `" + prog + "` start to exit";
    const std::string rss_name = "Footprint: `" + prog + "` peak resident memory";
    const std::string target = "≤ 1.5× " + ref_label;
    if (!executable(program(prog))) {
        missing(time_name, target, "not built");
        missing(rss_name, target, "not built");
        return;
    }
    if (!executable(ref[0])) {
        missing(time_name, target, ref[0] + " missing");
        missing(rss_name, target, ref[0] + " missing");
        return;
    }
    auto l = launch(c, {{program(prog)}, ref}, shm_key);
    if (l[0].wall.empty() || l[1].wall.empty()) {
        missing(time_name, target,
                format("runs failed (%d, reference %d)", l[0].failures, l[1].failures));
        missing(rss_name, target, "runs failed");
        return;
    }
    double t = median(l[0].wall), tr = median(l[1].wall);
    double m = median(l[0].rss), mr = median(l[1].rss);
    rows.push_back({time_name, format("median %s (n=%zu)", duration(t).c_str(), l[0].wall.size()),
                    ref_label + ": " + duration(tr), ratio(t / tr), target,
                    verdict(t / tr <= 1.5)});
    rows.push_back({rss_name, kilobytes(m), ref_label + ": " + kilobytes(mr), ratio(m / mr), target,
                    verdict(m / mr <= 1.5)});
}

void footprint(const Config& c)
{
    progress("footprint");
    footprint_pair(c, "neant", {"/bin/true"}, "`/bin/true`", -1);
    footprint_pair(c, "terminaison", {"/usr/bin/ipcrm", "-M", "115"}, "`ipcrm -M 115`", 115);
}

struct Share {
    double percent;  // CPU time over wall time
    double wall;     // ns
};

// CPU time over wall time of a run that waits for SIGUSR1 a while.
std::optional<Share> waiting_share(const Config& c, const Woken& w)
{
    Child ch = spawn(w.argv, w.in, Out::Null);
    if (ch.pid < 0)
        return std::nullopt;
    bool ready = wait_ready(ch.pid, SIGUSR1, w.sleeps);
    if (ready) {
        pause_ms(c.wait_ms);
        kill(ch.pid, SIGUSR1);
    } else {
        kill(ch.pid, SIGKILL);
    }
    Ended e = reap(ch);
    if (!ready || e.status != 0)
        return std::nullopt;
    return Share{100.0 * static_cast<double>(e.cpu) / static_cast<double>(e.wall),
                 static_cast<double>(e.wall)};
}

void cpu_row(const std::string& prog, std::optional<Share> share, bool busy)
{
    std::string name = "CPU while waiting: `" + prog + "`";
    std::string target = busy ? "one full core (≥ 95 %)" : "near zero (< 1 % of a core)";
    if (!executable(program(prog)))
        return missing(name, target, "not built");
    if (!share)
        return missing(name, target, "no complete run");
    rows.push_back({name, percent(share->percent) + " of a core",
                    "wall time " + duration(share->wall), "—", target,
                    verdict(busy ? share->percent >= 95 : share->percent < 1)});
}

// ---- Schedules and hand-offs of the long runs --------------------------------------------------

struct Schedules {
    std::vector<double> alterneur_wall, alterneur_cpu_share, alterneur_handoff;
    std::vector<double> redacteur_wall, redacteur_cpu_share, redacteur_handoff;
    std::vector<double> tamponlifo_wall, tamponlifo_handoff;
    std::vector<double> minuteur_wall;
    std::map<std::string, int> failed;  // runs that did not end as they should
};

// alterneur: the child gives and the father takes in the same second of the
// schedule, three times (passes 0, 1, 2).
void alterneur_handoffs(const std::string& out, std::vector<double>& lat)
{
    std::map<int, long long> gives, takes;
    for (const Line& l : parse_trace(out, true)) {
        int pass = -1;
        if (sscanf(l.text.c_str(), "(%d)", &pass) != 1)  // NOLINT(cert-err34-c): one digit
            continue;
        if (l.text.find("Semaphore rendu par le Processus fils") != std::string::npos)
            gives[pass] = l.us;
        else if (l.text.find("Semaphore pris par le Processus pere") != std::string::npos)
            takes[pass] = l.us;
    }
    for (auto [pass, t] : gives)
        if (takes.count(pass))
            lat.push_back(1000.0 * static_cast<double>(takes[pass] - t));
}

// A chain of redacteur: each one's last line before its give (it has
// finished writing) to the next one's line after its take.
void redacteur_handoffs(const std::vector<Outcome>& writers, std::vector<double>& lat)
{
    std::vector<std::pair<long long, long long>> held;  // (took, finished)
    for (const Outcome& w : writers) {
        long long took = -1, done = -1;
        for (const Line& l : parse_trace(w.out, true)) {
            if (l.text.rfind("jai pris un jeton dans le semaphore", 0) == 0)
                took = l.us;
            else if (l.text.rfind("Redacteur (pid=", 0) == 0 &&
                     l.text.find("a fini d") != std::string::npos)
                done = l.us;
        }
        if (took >= 0 && done >= 0)
            held.emplace_back(took, done);
    }
    std::sort(held.begin(), held.end());
    for (size_t k = 1; k < held.size(); ++k)
        lat.push_back(1000.0 * static_cast<double>(held[k].first - held[k - 1].second));
}

// tamponlifo: one thread's line after its unlock to the next critical
// section's line after its lock.
void tamponlifo_handoffs(const std::string& out, std::vector<double>& lat)
{
    std::map<std::string, std::pair<long long, long long>> cs;  // name → (P, V)
    for (const Line& l : parse_trace(out, false)) {
        char role[32], name[32], what[32];
        if (sscanf(l.text.c_str(), "%31s %31s obtient %31s", role, name, what) != 3)
            continue;
        if (strncmp(what, "P(mutex)", 8) == 0)
            cs[name].first = l.us;
        else if (strncmp(what, "V(mutex)", 8) == 0)
            cs[name].second = l.us;
    }
    std::vector<std::pair<long long, long long>> order;
    for (auto& [name, pv] : cs)
        if (pv.first > 0 && pv.second > 0)
            order.push_back(pv);
    std::sort(order.begin(), order.end());
    for (size_t k = 1; k < order.size(); ++k)
        lat.push_back(1000.0 * static_cast<double>(order[k].first - order[k - 1].second));
}

Schedules schedules(const Config& c, const std::string& dir)
{
    Schedules s;
    bool alt = executable(program("alterneur"));
    bool red = executable(program("redacteur"));
    bool tam = executable(program("tamponlifo"));
    bool min = executable(program("minuteur"));

    // Every group is one kind of run; copies start a little apart so that
    // their wake-ups never fall in the same millisecond.
    struct Planned {
        Group g;
        std::string kind;
    };
    std::vector<std::vector<Planned>> batches;
    auto add = [&](std::vector<Planned>& batch, const std::string& kind, Group g) {
        g.name = kind + std::to_string(batch.size());
        batch.push_back({g, kind});
    };
    const std::vector<std::pair<key_t, int>> free_sems = {{414, 1}, {417, 1}};
    std::vector<Planned> alterneurs, chains, singles, threads;
    for (int i = 0; i < c.copies; ++i) {
        int delay = 150 * i;
        if (alt)
            add(alterneurs, "alterneur", {"", {{program("alterneur")}}, {}, delay, 60});
        if (red) {
            Group chain{"", {}, free_sems, delay + 40, 6 * c.writers + 30};
            for (int w = 0; w < c.writers; ++w)
                chain.members.push_back({program("redacteur")});
            if (i < (c.quick ? 1 : 2))
                add(chains, "chain", chain);
            add(singles, "redacteur", {"", {{program("redacteur")}}, free_sems, delay + 80, 40});
        }
        if (min)
            add(singles, "minuteur", {"", {{program("minuteur"), true}}, {}, delay + 110, 40});
        if (tam)
            add(threads, "tamponlifo", {"", {{program("tamponlifo")}}, {}, delay + 20, 50});
    }
    if (c.quick) {
        // All at once: one minute instead of several.
        std::vector<Planned> all;
        for (auto* b : {&alterneurs, &chains, &singles, &threads})
            all.insert(all.end(), b->begin(), b->end());
        batches.push_back(all);
    } else {
        for (auto* b : {&alterneurs, &chains, &singles, &threads})
            if (!b->empty())
                batches.push_back(*b);
    }

    for (const auto& batch : batches) {
        std::vector<Group> groups;
        std::string kinds;
        for (const Planned& p : batch) {
            groups.push_back(p.g);
            if (kinds.find(p.kind) == std::string::npos)
                kinds += (kinds.empty() ? "" : ", ") + p.kind;
        }
        progress("schedule runs: " + kinds + " (" + std::to_string(groups.size()) +
                 " side by side, in their own IPC namespaces)");
        auto outcomes = run_groups(groups, dir);
        for (size_t i = 0; i < batch.size(); ++i) {
            const std::string& kind = batch[i].kind;
            const std::vector<Outcome>& o = outcomes[i];
            bool ok = !o.empty();
            for (const Outcome& m : o)
                ok = ok && m.ran && m.end.status == 0;
            if (!ok) {
                ++s.failed[kind];
                continue;
            }
            double wall = static_cast<double>(o[0].end.wall);
            double share = 100.0 * static_cast<double>(o[0].end.cpu) / wall;
            if (kind == "alterneur") {
                s.alterneur_wall.push_back(wall);
                s.alterneur_cpu_share.push_back(share);
                alterneur_handoffs(o[0].out, s.alterneur_handoff);
            } else if (kind == "chain") {
                redacteur_handoffs(o, s.redacteur_handoff);
            } else if (kind == "redacteur") {
                s.redacteur_wall.push_back(wall);
                s.redacteur_cpu_share.push_back(share);
            } else if (kind == "minuteur") {
                s.minuteur_wall.push_back(wall);
            } else if (kind == "tamponlifo") {
                s.tamponlifo_wall.push_back(wall);
                tamponlifo_handoffs(o[0].out, s.tamponlifo_handoff);
            }
        }
    }
    return s;
}

// The target is read against the floor where the scheduler places both
// sides; the floor with the waiter on a processor of its own is shown beside.
void handoff_row(const std::string& name, const std::vector<double>& lat,
                 const std::vector<double>& floor, const std::vector<double>& apart,
                 const std::string& floor_label, bool built, int failed)
{
    std::string target = "median ≤ 3× floor";
    if (!built)
        return missing(name, target, "not built");
    if (lat.empty())
        return missing(name, target, failed ? "runs failed" : "no hand-off in the traces");
    double m = median(lat), f = median(floor);
    rows.push_back({name, format("median %s (n=%zu)", duration(m).c_str(), lat.size()),
                    floor_label + ": " + duration(f) +
                        " (waiter on another processor: " + duration(median(apart)) + ")",
                    ratio(m / f), target, verdict(m <= 3 * f)});
}

void schedule_row(const std::string& prog, const std::string& how, const std::vector<double>& wall,
                  double nominal_s, bool built, int failed)
{
    std::string name = "Schedule: `" + prog + "`" + how + ", wall time";
    std::string target = "overshoot < 20 ms";
    if (!built)
        return missing(name, target, "not built");
    if (wall.empty())
        return missing(name, target, failed ? "runs failed" : "no run");
    double nominal = nominal_s * 1e9;
    double worst = maximum(wall);
    std::string measured =
        format("%s, overshoot %s", duration(worst).c_str(), duration(worst - nominal).c_str());
    if (wall.size() > 1)
        measured = "worst of " + std::to_string(wall.size()) + ": " + measured;
    rows.push_back({name, measured, format("nominal %.0f s", nominal_s),
                    format("%.5f×", worst / nominal), target, verdict(worst - nominal < 20e6)});
}

// ---- The report ------------------------------------------------------------------------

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

    progress("CPU while waiting (dormeur, veilleur)");
    Woken dormeur{"dormeur", {program("dormeur")}, In::Null, true};
    Woken veilleur{"veilleur", {program("veilleur")}, In::Null, false};
    std::optional<Share> dormeur_share, veilleur_share;
    if (executable(dormeur.argv[0]))
        dormeur_share = waiting_share(c, dormeur);
    if (executable(veilleur.argv[0]))
        veilleur_share = waiting_share(c, veilleur);

    Schedules s = schedules(c, dir);

    // The table, in the order of the README: hand-offs, schedules, signals,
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

    std::string mode = c.quick ? "quick run (`bench/run --quick`)" : "full run (`bench/run`)";
    std::string report = "Measured on " + when + ", " + where + "; " + mode +
                         format(", %.0f s.", static_cast<double>(now() - t_start) / 1e9) + "\n\n" +
                         table();
    printf("\n%s", report.c_str());

    if (!c.out.empty()) {
        std::ofstream md(c.out);
        md << "# Benchmark results\n\n"
              "Written by `bench/run`; every figure is measured in the same run as its reference.\n"
              "Hand-off latencies come from the programs' own trace stamps; the floor is the\n"
              "same measurement on a minimal System V semaphore ping-pong and a two-thread\n"
              "mutex hand-off (`bench/handoff.cpp`), the waiter blocked 20 ms before each give\n"
              "as a waiting program is. The README's Performance section reads the table.\n\n"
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
