// Schedules: the long runs of alterneur, redacteur, tamponlifo and minuteur,
// copies side by side in IPC namespaces of their own, timed from fork to reap
// against their nominal length; their traces feed the hand-offs.

#include "bench.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>

namespace bench {
namespace {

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

// Filled by lead() after its own fork from the runner, so each leader has a private copy holding
// only its own members. These are globals because a signal handler takes no argument of its own.
pid_t group_pids[16];
int group_npids;

// A negative pid makes kill reach a whole process group. Each member made itself the leader of one
// with setpgid, so the processes it forked die with it; the wait loop in lead() then reaps the
// members as usual.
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
    // The members forked below inherit this namespace, so groups running side by side can use the
    // same semaphore keys without meeting. An early _exit here or below leaves no .res file, and
    // run_groups then reads no outcome for the group.
    if (unshare(CLONE_NEWIPC) != 0)
        _exit(3);
    for (auto [key, value] : g.sems) {
        int id = semget(key, 1, IPC_CREAT | 0666);
        if (id < 0 || semctl(id, 0, SETVAL, value) != 0)
            _exit(4);
    }
    // The delay comes before any start stamp, so it never counts as wall time.
    pause_ms(g.delay_ms);

    size_t n = g.members.size();
    std::vector<long long> start(n), wall(n), cpu(n);
    // A member that is never reaped keeps status -1, which schedules() counts as a failure.
    std::vector<int> status(n, -1), hold(n, -1);
    std::vector<pid_t> pid(n);
    for (size_t i = 0; i < n; ++i) {
        std::string base = dir + "/" + g.name + "." + std::to_string(i);
        int out = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        int in[2] = {-1, -1};
        if (g.members[i].open_stdin && pipe(in) != 0)
            _exit(5);
        // Stamped before fork, so the wall time includes process creation and exec.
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
            // Reached only when execl fails; the non-zero status makes the run count as failed.
            _exit(127);
        }
        close(out);
        // Only the write end stays open here, and it is kept until the leader exits. Closing it
        // earlier would give the program an end of file in place of a wait for input.
        if (in[0] >= 0) {
            close(in[0]);
            hold[i] = in[1];
        }
        if (group_npids < static_cast<int>(sizeof group_pids / sizeof group_pids[0]))
            group_pids[group_npids++] = pid[i];
    }

    // Set after the forks, so the timeout runs from the moment all members are started, whatever
    // the group's delay.
    signal(SIGALRM, group_timeout);
    alarm(static_cast<unsigned>(g.timeout_s));
    for (size_t left = n; left > 0;) {
        int st = 0;
        rusage ru{};
        // wait4 gives the resource usage of the one child it reaps, where getrusage would add up
        // all the children reaped so far.
        pid_t p = wait4(-1, &st, 0, &ru);
        if (p < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Stamped at once, before the search for the member, to keep bookkeeping out of the wall
        // time.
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
    // One line per member in member order, not in order of exit; run_groups relies on that to pair
    // lines with .out files.
    for (size_t i = 0; i < n; ++i)
        fprintf(res, "%lld %lld %d\n", wall[i], cpu[i], status[i]);
    fclose(res);
    // _exit skips the exit handlers and buffered output copied from the runner by fork. It does
    // not flush stdio either, so the fclose above must come first.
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
    // Waiting in start order costs no accuracy, since each leader has already written its members'
    // times to its file.
    for (pid_t p : leaders)
        while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
        }

    std::vector<std::vector<Outcome>> all;
    for (const Group& g : groups) {
        std::vector<Outcome> outs(g.members.size());
        std::ifstream res(dir + "/" + g.name + ".res");
        for (size_t i = 0; i < g.members.size(); ++i) {
            Outcome& o = outs[i];
            // A missing or short file stops the reading here, before ran is set for this member
            // and those after it.
            if (!(res >> o.end.wall >> o.end.cpu >> o.end.status))
                break;
            o.ran = true;
            o.out = read_file(dir + "/" + g.name + "." + std::to_string(i) + ".out");
        }
        all.push_back(outs);
    }
    return all;
}

}  // namespace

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
    // Names the group after its kind and its position in the batch, replacing the empty name given
    // by the callers. The names stay distinct across batches, as in redacteur0, minuteur1,
    // redacteur2, so no two groups share files in dir.
    auto add = [&](std::vector<Planned>& batch, const std::string& kind, Group g) {
        g.name = kind + std::to_string(batch.size());
        batch.push_back({g, kind});
    };
    const std::vector<std::pair<key_t, int>> free_sems = {{414, 1}, {417, 1}};
    std::vector<Planned> alterneurs, chains, singles, threads;
    for (int i = 0; i < c.copies; ++i) {
        // Copies start 150 ms apart and the kinds are offset within that step: copy 0 starts at 0,
        // 20, 40, 80 and 110 ms, copy 1 at 150, 170, 190, 230 and 260 ms.
        int delay = 150 * i;
        if (alt)
            add(alterneurs, "alterneur", {"", {{program("alterneur")}}, {}, delay, 60});
        if (red) {
            // The timeout grows with the number of writers: 3 writers give 6 * 3 + 30 = 48 s.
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
            // A substring search is enough to list each kind once, because no kind's name contains
            // another's.
            if (kinds.find(p.kind) == std::string::npos)
                kinds += (kinds.empty() ? "" : ", ") + p.kind;
        }
        progress("schedule runs: " + kinds + " (" + std::to_string(groups.size()) +
                 " side by side, in their own IPC namespaces)");
        auto outcomes = run_groups(groups, dir);
        for (size_t i = 0; i < batch.size(); ++i) {
            const std::string& kind = batch[i].kind;
            const std::vector<Outcome>& o = outcomes[i];
            // One failed member rejects the whole group, so a chain with a broken writer adds no
            // hand-off samples. An empty outcome list fails too, which keeps o[0] below valid.
            bool ok = !o.empty();
            for (const Outcome& m : o)
                ok = ok && m.ran && m.end.status == 0;
            if (!ok) {
                // Counted by kind, so main can tell a failed "chain" from a failed single
                // "redacteur", though both run the same program.
                ++s.failed[kind];
                continue;
            }
            double wall = static_cast<double>(o[0].end.wall);
            // CPU time as a percentage of one core: 31 ms of CPU over a 31 s run gives 0.1.
            double share = 100.0 * static_cast<double>(o[0].end.cpu) / wall;
            if (kind == "alterneur") {
                s.alterneur_wall.push_back(wall);
                s.alterneur_cpu_share.push_back(share);
                alterneur_handoffs(o[0].out, s.alterneur_handoff);
            } else if (kind == "chain") {
                // Takes every member's outcome, not just the first, because the token passes from
                // one process to another.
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
    // The slowest copy is judged, not the median. With a nominal 6 s and a worst run of 6.012 s,
    // the overshoot is 12 ms, the ratio 1.00200× and the target is met.
    double worst = maximum(wall);
    std::string measured =
        format("%s, overshoot %s", duration(worst).c_str(), duration(worst - nominal).c_str());
    if (wall.size() > 1)
        measured = "worst of " + std::to_string(wall.size()) + ": " + measured;
    rows.push_back({name, measured, format("nominal %.0f s", nominal_s),
                    format("%.5f×", worst / nominal), target, verdict(worst - nominal < 20e6)});
}

}  // namespace bench
