// alterneur as a user sees it: the 31-second run with its alternating
// holders, the interrupt key on a terminal, SIGINT to the father alone, the
// failures of the fork and of the toolkit.

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

using namespace harness;

namespace {

constexpr key_t KEY = 414;
const std::string OPENING = "14 Etat initial du semaphore : \netat : \n";

// The process whose lines these are: a trace line names it, "etat : " does not.
std::string actor(const std::string& line)
{
    if (line.find("Processus fils") != std::string::npos)
        return "fils";
    if (line.find("Processus pere") != std::string::npos)
        return "pere";
    return "";
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Event {
    std::string who;
    bool take;
    int pass;
    double time;
};

// The takes and gives of the trace lines, in the order of the output.
std::vector<Event> events(const std::string& out)
{
    std::vector<Event> v;
    for (const Line& l : parseToolkit(out)) {
        if (!l.trace)
            continue;
        Event e;
        e.who = actor(l.text);
        e.take = l.text.find("Semaphore pris") != std::string::npos;
        e.pass = l.text[1] - '0';
        e.time = l.time();
        v.push_back(e);
    }
    return v;
}

// Holds never overlap, and the holders go child, father, child, ...
void expectAlternation(const std::vector<Event>& ev)
{
    std::vector<std::pair<double, double>> holds;
    std::vector<std::string> holders;
    for (const Event& e : ev)
        if (e.take)
            for (const Event& g : ev)
                if (!g.take && g.who == e.who && g.pass == e.pass) {
                    holds.emplace_back(e.time, g.time);
                    holders.push_back(e.who);
                }
    std::vector<size_t> order(holds.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t c) { return holds[a].first < holds[c].first; });
    std::string sequence;
    for (size_t i = 0; i < order.size(); ++i) {
        sequence += holders[order[i]] + " ";
        if (i > 0) {  // a give is traced just after its semop: allow that latency
            EXPECT_GE(holds[order[i]].first, holds[order[i - 1]].second - 0.05);
        }
    }
    EXPECT_EQ(sequence, "fils pere fils pere fils pere ");
}

class FullRun : public testing::TestWithParam<int> {};

TEST_P(FullRun, HoldersAlternateOnTheScheduleAndTheSemaphoreIsRemoved)
{
    NEED_PRIVATE_IPC();
    int before = GetParam();
    if (before >= 0)
        semSet(KEY, before);  // left by an earlier run

    // Redirected to a file: the opening lines must be there once.
    std::string file = testing::TempDir() + "alterneur_full_run." + std::to_string(getpid());
    Options o;
    o.stdout_file = file;
    Process p(bin("alterneur"), o);
    int id = -1;
    ASSERT_TRUE(waitUntil([&] { return (id = semId(KEY)) >= 0 && semValue(KEY) == 0; }))
        << "key 414 never appeared";
    Result r = p.wait(seconds(60));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_EQ(r.err, "");
    std::string out = readFile(file);
    std::remove(file.c_str());

    ASSERT_EQ(out.compare(0, OPENING.size(), OPENING), 0) << out;
    Bindings b{{"PERE", std::to_string(p.pid())}, {"ID", std::to_string(id)}};
    EXPECT_EQ(matchInterleaved(expected("alterneur", "full_run.out"), out, actor, b), std::nullopt);
    EXPECT_EQ(lines(out).back(),
              " le semaphore " + std::to_string(id) + " existe, je le detruit...");
    EXPECT_EQ(semId(KEY), -1) << "key 414 still names a set";

    // The schedule, in seconds after the child's first take.
    std::vector<Event> ev = events(out);
    ASSERT_EQ(ev.size(), 12u) << out;
    double t0 = ev[0].time;
    std::map<std::string, std::vector<double>> nominal{{"fils pris", {0, 9, 18}},
                                                       {"fils rendu", {4, 13, 22}},
                                                       {"pere pris", {4, 13, 22}},
                                                       {"pere rendu", {8, 17, 26}}};
    for (const Event& e : ev) {
        double want = nominal[e.who + (e.take ? " pris" : " rendu")][static_cast<size_t>(e.pass)];
        EXPECT_NEAR(e.time - t0, want, 0.6)
            << e.who << " pass " << e.pass << (e.take ? " take" : " give");
    }

    expectAlternation(ev);

    // The run lasts 31 seconds from the fork.
    double last = ev.back().time;
    EXPECT_NEAR(last - t0, 26, 0.6);
}

INSTANTIATE_TEST_SUITE_P(Alterneur, FullRun, testing::Values(-1, 0),
                         [](const testing::TestParamInfo<int>& i) {
                             return i.param < 0 ? std::string("fresh_key")
                                                : std::string("key_left_at_zero");
                         });

TEST(Alterneur, InterruptKeyEndsBothAndRemovesTheSemaphore)
{
    NEED_PRIVATE_IPC();
    Options o;
    o.input = Input::Pty;
    Process p(bin("alterneur"), o);
    ASSERT_TRUE(p.waitOutput("(0) Semaphore pris par le Processus fils")) << p.out();
    ASSERT_TRUE(p.waitCaught(SIGINT));
    int id = semId(KEY);
    p.write("\x03");  // the terminal's interrupt character
    Result r = p.wait(seconds(10));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    Bindings b{{"ID", std::to_string(id)}};
    EXPECT_EQ(matchTemplate(expected("alterneur", "interrupt_key.out"), r.out, b), std::nullopt);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(semId(KEY), -1);
    // The child died at once, by the default action.
    int st = reapOrphan(std::stoi(b["FILS"]), seconds(5));
    EXPECT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << st;
}

// The child's head start: the father asks for the unit three seconds after
// the fork. The child holds it four, so the trace alone cannot tell; the
// semaphore's waiting count can.
TEST(Alterneur, FatherAsksForTheUnitAfterAThreeSecondHeadStart)
{
    NEED_PRIVATE_IPC();
    Options o;
    o.input = Input::Pty;
    Process p(bin("alterneur"), o);
    ASSERT_TRUE(p.waitOutput("(0) Semaphore pris par le Processus fils")) << p.out();
    double taken = -1;
    for (const Line& l : parseToolkit(p.out()))
        if (l.trace && l.text.find("pris par le Processus fils") != std::string::npos)
            taken = l.time();
    ASSERT_GE(taken, 0) << p.out();
    ASSERT_TRUE(waitUntil([] { return semWaiting(KEY) == 1; }));
    double asked =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Late is what a loaded machine does; early is the fault.
    EXPECT_GE(asked - taken, 2.5);
    EXPECT_LT(asked - taken, 4.0);

    ASSERT_TRUE(p.waitCaught(SIGINT));
    p.write("\x03");
    Result r = p.wait(seconds(10));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
}

struct SigintCase {
    const char* name;
    // True at the moment to interrupt the father.
    std::function<bool(const Process& father)> moment;
};

class SigintToFather : public testing::TestWithParam<SigintCase> {};

TEST_P(SigintToFather, RemovesTheSemaphoreUnderTheChild)
{
    NEED_PRIVATE_IPC();
    const SigintCase& c = GetParam();
    Process p(bin("alterneur"));
    ASSERT_TRUE(p.waitCaught(SIGINT));
    ASSERT_TRUE(waitUntil([&] { return c.moment(p); }, seconds(15)));
    int id = semId(KEY);
    p.kill(SIGINT);
    Result r = p.wait(seconds(30));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(semId(KEY), -1);
    Bindings b{{"PERE", std::to_string(p.pid())}, {"ID", std::to_string(id)}};
    std::string name = c.name;
    EXPECT_EQ(matchInterleaved(expected("alterneur", name + ".out"), r.out, actor, b),
              std::nullopt);
    EXPECT_EQ(r.err, expected("alterneur", name + ".err"));
    // The child met the removed set at its next operation and ended with 255.
    int st = reapOrphan(std::stoi(b["FILS"]), seconds(5));
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 255) << st;
}

INSTANTIATE_TEST_SUITE_P(
    Alterneur, SigintToFather,
    testing::Values(
        // The child holds the unit; its give fails.
        SigintCase{"sigint_head_start", [](const Process&) { return semValue(KEY) == 0; }},
        // The father holds the unit after waiting for it, has traced its
        // take and sleeps; the child is away and its next take fails.
        SigintCase{"sigint_child_away",
                   [seen_waiting = std::make_shared<bool>(false)](const Process& father) {
                       if (semWaiting(KEY) == 1)
                           *seen_waiting = true;
                       return *seen_waiting && semWaiting(KEY) == 0 && semValue(KEY) == 0 &&
                              father.syscall() == SYS_clock_nanosleep;
                   }}),
    [](const testing::TestParamInfo<SigintCase>& i) { return i.param.name; });

struct FailureCase {
    const char* name;
    Fault fault;
    int value_after;  // of key 414; -1: no set
};

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, ReportsAndEndsWith255)
{
    NEED_PRIVATE_IPC();
    NEED_SHIM();
    const FailureCase& c = GetParam();
    Options o;
    o.faults = {c.fault};
    Result r = run(bin("alterneur"), o, seconds(20));
    std::string name = c.name;
    EXPECT_TRUE(r.exited && r.status == 255) << describe(r);
    EXPECT_EQ(r.out, expected("alterneur", name + ".out"));
    EXPECT_EQ(r.err, expected("alterneur", name + ".err"));
    EXPECT_EQ(semValue(KEY), c.value_after);
}

INSTANTIATE_TEST_SUITE_P(
    Alterneur, Failure,
    testing::Values(FailureCase{"fork_failure", {"fork", 1, EAGAIN}, 1},
                    FailureCase{"creation_failure", {"semget", 1, ENOSPC}, -1},
                    FailureCase{"set_failure", {"semctl", 1, EINVAL}, 0},
                    // Father and child both fail their first take (each counts its own).
                    FailureCase{"take_failure", {"semop", 1, EIDRM}, 1}),
    [](const testing::TestParamInfo<FailureCase>& i) { return i.param.name; });

// ---- Load and faults ------------------------------------------------------------

TEST(Alterneur, RunsInParallelOnALoadedMachineKeepTheirOrder)
{
    NEED_PRIVATE_IPC();
    // The load: a process spinning for the whole time (one is enough to
    // fill a small machine's processors along with the rest of the suite).
    Process load(bin("veilleur"));
    // Three runs, each with a key 414 of its own.
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < 3; ++i) {
        Options o;
        o.own_ipc = true;
        runs.push_back(std::make_unique<Process>(bin("alterneur"), o));
    }
    for (auto& p : runs) {
        Result r = p->wait(seconds(90));
        ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
        EXPECT_EQ(r.err, "");
        Bindings b{{"PERE", std::to_string(p->pid())}};
        EXPECT_EQ(matchInterleaved(expected("alterneur", "full_run.out"), r.out, actor, b),
                  std::nullopt);
        std::vector<Event> ev = events(r.out);
        ASSERT_EQ(ev.size(), 12u) << r.out;
        expectAlternation(ev);
    }
    EXPECT_EQ(semId(KEY), -1);  // none of them used this namespace's key
}

TEST(Alterneur, FatherKilledLeavesTheSemaphoreAndTheNextRunWorks)
{
    NEED_PRIVATE_IPC();
    Process p(bin("alterneur"));
    ASSERT_TRUE(p.waitCaught(SIGINT));                          // the father, forked
    ASSERT_TRUE(waitUntil([] { return semValue(KEY) == 0; }));  // the child holds it
    int id = semId(KEY);
    p.kill(SIGKILL);
    // The child does its three passes alone; the output ends with it.
    Result r = p.wait(seconds(60));
    EXPECT_EQ(r.signal, SIGKILL) << describe(r);
    size_t at = r.out.find("Processus fils (");
    ASSERT_NE(at, std::string::npos) << r.out;
    int st = reapOrphan(std::stoi(r.out.substr(at + 16)), seconds(10));
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(r.out.find(" le semaphore "), std::string::npos) << r.out;
    EXPECT_EQ(semId(KEY), id) << "the set must stay";
    EXPECT_EQ(semValue(KEY), 1);

    Process next(bin("alterneur"));
    Result n = next.wait(seconds(60));
    ASSERT_TRUE(n.exited && n.status == 0) << describe(n) << n.err;
    Bindings b{{"PERE", std::to_string(next.pid())}, {"ID", std::to_string(id)}};
    EXPECT_EQ(matchInterleaved(expected("alterneur", "full_run.out"), n.out, actor, b),
              std::nullopt);
    expectAlternation(events(n.out));
    EXPECT_EQ(semId(KEY), -1);
}

// ---- What the father's removal meets (it only reports, then ends with 0) -----------

// During the head start the child holds the unit; the test changes key 414
// under the father, then interrupts it.
struct RemovalCase {
    const char* name;
    bool remove;    // remove the set first
    bool recreate;  // then make another under the same key
};

class RemovalMeets : public testing::TestWithParam<RemovalCase> {};

TEST_P(RemovalMeets, IsReportedAndTheFatherEndsWith0)
{
    NEED_PRIVATE_IPC();
    const RemovalCase& c = GetParam();
    Process p(bin("alterneur"));
    ASSERT_TRUE(p.waitCaught(SIGINT));
    ASSERT_TRUE(waitUntil([] { return semValue(KEY) == 0; }));
    int id = semId(KEY);
    ASSERT_EQ(semctl(id, 0, IPC_RMID), 0);
    int other = c.recreate ? semSet(KEY, 1) : -1;
    p.kill(SIGINT);
    Result r = p.wait(seconds(30));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    Bindings b{{"PERE", std::to_string(p.pid())},
               {"ID", std::to_string(id)},
               {"NEW", std::to_string(other)}};
    std::string name = c.name;
    EXPECT_EQ(matchInterleaved(expected("alterneur", name + ".out"), r.out, actor, b),
              std::nullopt);
    // The child's give met the removed set.
    const std::string give = "Erreur lors de la liberation du semaphore \n: Invalid argument\n";
    if (c.recreate) {
        // perror appends whatever errno held: only the text before it is fixed.
        const std::string head = "Erreur :  Mauvais id du semaphore.\n: ";
        EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), give.size())), give);
        EXPECT_EQ(semId(KEY), other) << "the new set must stay";
        EXPECT_EQ(semValue(KEY), 1);
    } else {
        EXPECT_EQ(r.err, give);
        EXPECT_EQ(semId(KEY), -1);
    }
    int st = reapOrphan(std::stoi(b["FILS"]), seconds(5));
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 255) << st;
}

INSTANTIATE_TEST_SUITE_P(Alterneur, RemovalMeets,
                         testing::Values(RemovalCase{"removal_of_a_gone_set", true, false},
                                         RemovalCase{"removal_after_key_reused", true, true}),
                         [](const testing::TestParamInfo<RemovalCase>& i) { return i.param.name; });

TEST(Alterneur, RemovalOfAnotherUsersSetIsRefusedAndTheFatherEndsWith0)
{
    NEED_PRIVATE_IPC();
    NEED_ROOT();
    int id = semSet(KEY, 1);  // root's set, mode 0666: usable, not removable
    Options o;
    o.as_user = 65534;
    Process p(bin("alterneur"), o);
    ASSERT_TRUE(p.waitCaught(SIGINT));
    ASSERT_TRUE(waitUntil([] { return semValue(KEY) == 0; }));
    p.kill(SIGINT);
    ASSERT_TRUE(
        p.waitError("Erreur lors de la destruction du semaphore \n: Operation not permitted\n"))
        << p.err();
    // The father has ended; the child, still running, goes with its group.
    ASSERT_TRUE(waitUntil([&] { return p.procStatus("State").rfind('Z', 0) == 0; }));
    p.killGroup(SIGKILL);
    Result r = p.wait(seconds(10));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_NE(r.out.find(" le semaphore " + std::to_string(id) + " existe, je le detruit...\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "Erreur lors de la destruction du semaphore \n: Operation not permitted\n");
    EXPECT_EQ(semId(KEY), id);
}

}  // namespace
