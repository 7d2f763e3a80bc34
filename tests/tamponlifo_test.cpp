// tamponlifo: the two-slot stack, the guarded procedures, the eight threads.
//
// A run is judged from its trace alone: each thread's lines in order and byte
// for byte (tests/expected/tamponlifo/<role>.out, where {NOM} stands for the
// thread's name), critical sections that never overlap and hold the mutex
// two seconds each, and exactly the refusal lines that replaying the observed
// order of critical sections on a two-slot stack predicts.

#include "harness.h"
#include "tamponlifo/tampon.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

using namespace harness;

namespace {

// In the order of creation.
const std::vector<std::string> kThreads = {"c1", "p1", "p2", "p3", "p4", "c2", "c3", "c4"};

// ---- The plain operations ----------------------------------------------------

TEST(TamponlifoStack, PredicatesFollowTheCount)
{
    type_tampon_lifo t = {{0, 0}, 0};
    EXPECT_EQ(est_vide(&t), 1);
    EXPECT_EQ(est_plein(&t), 0);
    deposer(&t, '1');
    EXPECT_EQ(est_vide(&t), 0);
    EXPECT_EQ(est_plein(&t), 0);
    deposer(&t, '2');
    EXPECT_EQ(est_vide(&t), 0);
    EXPECT_EQ(est_plein(&t), 1);
}

TEST(TamponlifoStack, LastInFirstOutAndTheSlotsKeepTheirCharacters)
{
    type_tampon_lifo t = {{0, 0}, 0};
    deposer(&t, '1');
    deposer(&t, '2');
    EXPECT_EQ(retirer(&t), '2');
    EXPECT_EQ(retirer(&t), '1');
    EXPECT_EQ(t.nb_elements, 0);
    EXPECT_EQ(t.element[0], '1');
    EXPECT_EQ(t.element[1], '2');
    // The next deposit goes to the bottom slot again.
    deposer(&t, '3');
    EXPECT_EQ(t.element[0], '3');
    EXPECT_EQ(t.nb_elements, 1);
}

// ---- Reading a run -----------------------------------------------------------

bool producer(const std::string& name)
{
    return name[0] == 'p';
}

std::string role(const std::string& name)
{
    return producer(name) ? "producteur" : "consommateur";
}

// The thread a line belongs to: its first word that is a thread's name.
std::string threadOf(const std::string& line)
{
    std::istringstream words(line);
    std::string w;
    while (words >> w)
        if (std::find(kThreads.begin(), kThreads.end(), w) != kThreads.end())
            return w;
    return "";
}

// Where a thread's lines stop when a fault ends it early.
enum class Stop {
    None,
    AfterLockRequest,    // the one thread that never obtains the mutex
    AfterUnlockRequest,  // the last thread to obtain it
};

// The lines one thread must print, cut after the line holding `cut` if given.
std::string threadTemplate(const std::string& name, bool refused, const char* cut)
{
    std::string file = role(name) + (refused ? (producer(name) ? "_plein" : "_vide") : "") + ".out";
    std::string t = expected("tamponlifo", file);
    for (size_t at; (at = t.find("{NOM}")) != std::string::npos;)
        t.replace(at, 5, name);
    if (cut)
        t.erase(t.find('\n', t.find(cut)) + 1);
    return t;
}

struct Section {
    std::string thread;
    double obtains = -1, works = -1, done = -1, releases = -1;  // stamps
};

// The critical sections of a run in which the threads `started` were created
// and `stop` ended one of them early, in the order of their stamps: checks
// that each sleeps two seconds and that none begins before the one before it
// asks to give the mutex back. Whatever the run prints at a full or empty
// stack, these lines are the same.
std::vector<Section> checkSections(const std::vector<Line>& all, const std::string& out,
                                   const std::vector<std::string>& started, Stop stop)
{
    // The critical sections, from the stamps of their first and last lines.
    std::vector<Section> sections;
    for (const std::string& n : started) {
        Section s{n};
        for (const Line& l : all) {
            if (l.text == role(n) + " " + n + " obtient P(mutex)...")
                s.obtains = l.time();
            if (l.text == n + (producer(n) ? " depose..." : " retire..."))
                s.works = l.time();
            if (l.text == n + (producer(n) ? " a fini de deposer." : " a fini de retirer..."))
                s.done = l.time();
            if (l.text == role(n) + " " + n + " demande V(mutex)...")
                s.releases = l.time();
        }
        if (s.obtains >= 0)
            sections.push_back(s);
    }
    std::sort(sections.begin(), sections.end(),
              [](const Section& a, const Section& b) { return a.obtains < b.obtains; });
    std::string order;
    for (const Section& s : sections)
        order += " " + s.thread;
    SCOPED_TRACE("critical sections in the order of their stamps:" + order);
    size_t expected_sections = started.size() - (stop == Stop::AfterLockRequest ? 1 : 0);
    EXPECT_EQ(sections.size(), expected_sections) << out;
    if (sections.size() != expected_sections)
        return {};

    for (size_t k = 0; k < sections.size(); ++k) {
        const Section& s = sections[k];
        if (s.works < 0 || s.done < 0 || s.releases < 0) {
            ADD_FAILURE() << "an unfinished critical section: " << s.thread << "\n" << out;
            return {};
        }
        // The two-second sleep lies between these two lines.
        EXPECT_GE(s.done - s.works, 1.999) << s.thread;
        EXPECT_LT(s.done - s.works, 3.5) << s.thread;
        if (k > 0) {
            EXPECT_GE(s.obtains, sections[k - 1].releases)
                << s.thread << " obtains the mutex before " << sections[k - 1].thread
                << " asks to give it back";
        }
    }
    return sections;
}

// Checks the standard output of a run in which the threads `started` were
// created (the other creations failed) and `stop` ended one of them early;
// `count` receives the number of critical sections.
void checkThreads(const std::string& out, const std::vector<std::string>& started, Stop stop,
                  size_t* count)
{
    std::vector<Line> all = parseThreads(out);
    for (const Line& l : all) {
        ASSERT_TRUE(l.trace) << "not a trace line: " << l.text << "\nwhole output:\n" << out;
        ASSERT_NE(threadOf(l.text), "") << "a line of no thread: " << l.text;
    }
    const std::vector<Section> sections = checkSections(all, out, started, stop);
    size_t expected_sections = started.size() - (stop == Stop::AfterLockRequest ? 1 : 0);
    ASSERT_EQ(sections.size(), expected_sections);

    // Replayed on two slots, that order says who meets a full or empty stack.
    constexpr int kSlots = 2;
    int held = 0;
    std::set<std::string> predicted, refused;
    for (const Section& s : sections) {
        if (producer(s.thread) ? held == kSlots : held == 0)
            predicted.insert(s.thread);
        else
            held += producer(s.thread) ? 1 : -1;
    }
    for (const Line& l : all)
        if (l.text.find(" trouve le tampon ") != std::string::npos)
            refused.insert(threadOf(l.text));
    EXPECT_EQ(refused, predicted);

    std::string cut_thread;
    if (stop == Stop::AfterUnlockRequest)
        cut_thread = sections.back().thread;
    if (stop == Stop::AfterLockRequest)
        for (const std::string& n : started)
            if (std::none_of(sections.begin(), sections.end(),
                             [&](const Section& s) { return s.thread == n; }))
                cut_thread = n;
    std::string tmpl;
    for (const std::string& n : started) {
        const char* cut = nullptr;
        if (n == cut_thread)
            cut = stop == Stop::AfterLockRequest ? "demande P(mutex)" : "demande V(mutex)";
        tmpl += threadTemplate(n, predicted.count(n) > 0, cut);
    }
    Bindings b;
    if (auto diff = matchInterleaved(tmpl, out, threadOf, b))
        ADD_FAILURE() << *diff;
    *count = sections.size();
}

struct Timed {
    Result r;
    double seconds;
};

Timed runTamponlifo(Options o = {})
{
    auto start = Clock::now();
    Result r = run(bin("tamponlifo"), std::move(o), seconds(60));
    return {r, std::chrono::duration<double>(Clock::now() - start).count()};
}

Options failing(std::vector<Fault> faults)
{
    Options o;
    o.faults = std::move(faults);
    return o;
}

// Critical sections follow one another and each sleeps two seconds.
void expectDuration(double seconds, size_t sections)
{
    EXPECT_GE(seconds, 2.0 * sections);
    EXPECT_LT(seconds, 2.0 * sections + 8);
}

// ---- Whole runs --------------------------------------------------------------

TEST(Tamponlifo, EightThreadsTakeTurnsAtTheMutex)
{
    Timed t = runTamponlifo();
    ASSERT_TRUE(t.r.exited && t.r.status == 0) << describe(t.r) << "\n" << t.r.err;
    EXPECT_EQ(t.r.err, "");
    size_t sections = 0;
    ASSERT_NO_FATAL_FAILURE(checkThreads(t.r.out, kThreads, Stop::None, &sections));
    expectDuration(t.seconds, sections);
}

// The mutex alone, whatever a thread prints when it finds the stack full or
// empty: eight critical sections of two seconds, one at a time.
TEST(Tamponlifo, CriticalSectionsNeverOverlap)
{
    Timed t = runTamponlifo();
    ASSERT_TRUE(t.r.exited && t.r.status == 0) << describe(t.r) << "\n" << t.r.err;
    std::vector<Line> all = parseThreads(t.r.out);
    const std::vector<Section> sections = checkSections(all, t.r.out, kThreads, Stop::None);
    ASSERT_EQ(sections.size(), kThreads.size());
    expectDuration(t.seconds, sections.size());
}

TEST(Tamponlifo, RunsInParallelOnALoadedMachineKeepTheirOrder)
{
    // The load: a process spinning for the whole time (one is enough to
    // fill a small machine's processors along with the rest of the suite).
    Process load(bin("veilleur"));
    auto start = Clock::now();
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::make_unique<Process>(bin("tamponlifo")));
    for (auto& p : runs) {
        Result r = p->wait(seconds(90));
        ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << "\n" << r.err;
        EXPECT_EQ(r.err, "");
        size_t sections = 0;
        ASSERT_NO_FATAL_FAILURE(checkThreads(r.out, kThreads, Stop::None, &sections));
        EXPECT_EQ(sections, kThreads.size());
    }
    // Side by side, not one after the other.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0 * 8 * 2);
}

TEST(Tamponlifo, StampShowsMicrosecondsWithoutLeadingZeros)
{
    NEED_SHIM();
    // Only p1 runs, so the whole output is known; the clock reads 42 us.
    std::vector<Fault> f;
    for (int nth : {1, 3, 4, 5, 6, 7, 8})
        f.push_back({"pthread_create", nth, 0});
    Options o = failing(f);
    o.clock = std::make_pair(1700000000L, 42L);
    Timed t = runTamponlifo(o);
    ASSERT_TRUE(t.r.exited && t.r.status == 0) << describe(t.r) << "\n" << t.r.err;
    EXPECT_EQ(t.r.out, expected("tamponlifo", "pinned_clock.out"));
    EXPECT_EQ(t.r.err, expected("tamponlifo", "creation_all_but_p1.err"));
}

// ---- A creation fails: its line, the others run -------------------------------

struct CreationCase {
    const char* name;
    std::vector<int> failing;  // which creations fail, from 1; {0}: every one
};

class CreationFailure : public testing::TestWithParam<CreationCase> {};

TEST_P(CreationFailure, ReportsItAndTheOthersRun)
{
    NEED_SHIM();
    const CreationCase& c = GetParam();
    std::vector<Fault> f;
    std::vector<std::string> started;
    for (int nth : c.failing)
        f.push_back({"pthread_create", nth, 0});
    for (size_t i = 0; i < kThreads.size(); ++i)
        if (c.failing != std::vector<int>{0} &&
            std::find(c.failing.begin(), c.failing.end(), static_cast<int>(i + 1)) ==
                c.failing.end())
            started.push_back(kThreads[i]);

    Timed t = runTamponlifo(failing(f));
    ASSERT_TRUE(t.r.exited && t.r.status == 0) << describe(t.r) << "\n" << t.r.err;
    EXPECT_EQ(t.r.err, expected("tamponlifo", std::string("creation_") + c.name + ".err"));
    size_t sections = 0;
    ASSERT_NO_FATAL_FAILURE(checkThreads(t.r.out, started, Stop::None, &sections));
    expectDuration(t.seconds, sections);
}

INSTANTIATE_TEST_SUITE_P(Tamponlifo, CreationFailure,
                         testing::Values(CreationCase{"c1", {1}},
                                         // Alone, p1 deposits on an empty stack and c1 meets one.
                                         CreationCase{"all_but_p1", {1, 3, 4, 5, 6, 7, 8}},
                                         CreationCase{"all_but_c1", {2, 3, 4, 5, 6, 7, 8}},
                                         // No thread at all: nothing to join either.
                                         CreationCase{"all", {0}}),
                         [](const testing::TestParamInfo<CreationCase>& i) {
                             return i.param.name;
                         });

// ---- A worker's lock or unlock fails: that worker stops, the run goes on ------

struct WorkerCase {
    const char* name;  // also the name of the expected .err file
    Fault fault;
    Stop stop;
    int status;
};

class WorkerFailure : public testing::TestWithParam<WorkerCase> {};

TEST_P(WorkerFailure, StopsThatWorkerWhereItFailed)
{
    NEED_SHIM();
    const WorkerCase& c = GetParam();
    Timed t = runTamponlifo(failing({c.fault}));
    ASSERT_TRUE(t.r.exited) << describe(t.r);
    EXPECT_EQ(t.r.status, c.status);
    EXPECT_EQ(t.r.err, expected("tamponlifo", std::string(c.name) + ".err"));
    size_t sections = 0;
    ASSERT_NO_FATAL_FAILURE(checkThreads(t.r.out, kThreads, c.stop, &sections));
    expectDuration(t.seconds, sections);
}

INSTANTIATE_TEST_SUITE_P(
    Tamponlifo, WorkerFailure,
    testing::Values(
        // No critical section for that worker; the other seven run.
        WorkerCase{"lock", {"pthread_mutex_lock", 3, 0}, Stop::AfterLockRequest, 0},
        // Its element is deposited or removed, but the mutex stays held: the
        // destruction at the end finds it busy. An earlier unlock failure
        // would leave the other workers waiting at the lock for good.
        WorkerCase{"last_unlock", {"pthread_mutex_unlock", 8, 0}, Stop::AfterUnlockRequest, 255}),
    [](const testing::TestParamInfo<WorkerCase>& i) { return i.param.name; });

// ---- The threads' names -------------------------------------------------------

// The names the kernel holds for the threads of `pid`, in the order of their
// ids (the order of creation), the program's own name left out: the main
// thread's, and under ThreadSanitizer its runtime's thread.
std::vector<std::string> workerNames(pid_t pid)
{
    std::map<long, std::string> by_tid;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(e.path() / "comm");
        std::string name;
        if (std::getline(in, name) && name != "tamponlifo")
            by_tid[std::stol(e.path().filename().string())] = name;
    }
    std::vector<std::string> v;
    for (const auto& [tid, name] : by_tid)
        v.push_back(name);
    return v;
}

// Threads of `pid` blocked in a futex: at a mutex, or the main one in a join.
int blockedInFutex(pid_t pid)
{
    int n = 0;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(e.path() / "syscall");
        long nr = -1;
        n += (in >> nr) && nr == SYS_futex;
    }
    return n;
}

struct NamesCase {
    const char* name;
    bool refused;  // every pthread_setname_np fails
};

class ThreadNames : public testing::TestWithParam<NamesCase> {};

// Each worker names itself before its first line, so that ps -L, top -H, a
// debugger and the microscope tell c1 from p1; a refused name is only a
// thread that keeps the program's name, and the run is the same.
TEST_P(ThreadNames, EachWorkerCarriesItsNameAndARefusalChangesNothingElse)
{
    Options o;
    if (GetParam().refused) {
        NEED_SHIM();
        o.faults = {{"pthread_setname_np", 0, 0}};
    }
    auto start = Clock::now();
    Process p(bin("tamponlifo"), o);
    if (GetParam().refused) {
        // Seven workers wait at the mutex, one sleeps inside: each has
        // passed the point where it names itself.
        ASSERT_TRUE(waitUntil([&] { return blockedInFutex(p.pid()) >= 7; }));
        EXPECT_EQ(workerNames(p.pid()), std::vector<std::string>{});
    } else {
        std::vector<std::string> names;
        EXPECT_TRUE(waitUntil([&] { return (names = workerNames(p.pid())) == kThreads; }))
            << testing::PrintToString(names);
    }
    Result r = p.wait(seconds(60));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    size_t sections = 0;
    ASSERT_NO_FATAL_FAILURE(checkThreads(r.out, kThreads, Stop::None, &sections));
    expectDuration(std::chrono::duration<double>(Clock::now() - start).count(), sections);
}

INSTANTIATE_TEST_SUITE_P(Tamponlifo, ThreadNames,
                         testing::Values(NamesCase{"named", false}, NamesCase{"refused", true}),
                         [](const testing::TestParamInfo<NamesCase>& i) { return i.param.name; });

// ---- The main thread's own failures -------------------------------------------

TEST(TamponlifoMainFailure, MutexInitStartsNoThread)
{
    NEED_SHIM();
    Timed t = runTamponlifo(failing({{"pthread_mutex_init", 1, 0}}));
    ASSERT_TRUE(t.r.exited) << describe(t.r);
    EXPECT_EQ(t.r.status, 255);
    EXPECT_EQ(t.r.out, "");
    EXPECT_EQ(t.r.err, expected("tamponlifo", "init.err"));
    EXPECT_LT(t.seconds, 1.9);
}

TEST(TamponlifoMainFailure, MutexDestroyAfterAWholeRun)
{
    NEED_SHIM();
    Timed t = runTamponlifo(failing({{"pthread_mutex_destroy", 1, 0}}));
    ASSERT_TRUE(t.r.exited) << describe(t.r);
    EXPECT_EQ(t.r.status, 255);
    EXPECT_EQ(t.r.err, expected("tamponlifo", "destroy.err"));
    size_t sections = 0;
    ASSERT_NO_FATAL_FAILURE(checkThreads(t.r.out, kThreads, Stop::None, &sections));
    expectDuration(t.seconds, sections);
}

// The process ends at once, in the middle of the workers' run: only what
// they had printed by then is there, and nothing after it.
TEST(TamponlifoMainFailure, JoinOfTheFirstThreadEndsTheProcessAtOnce)
{
    NEED_SHIM();
    Timed t = runTamponlifo(failing({{"pthread_join", 1, 0}}));
    ASSERT_TRUE(t.r.exited) << describe(t.r);
    EXPECT_EQ(t.r.status, 255);
    EXPECT_EQ(t.r.err, expected("tamponlifo", "join_c1.err"));
    EXPECT_LT(t.seconds, 1.9);
    EXPECT_EQ(t.r.out.find(" a fini de "), std::string::npos) << t.r.out;
}

// Every line of an output cut short is whole: for each thread, the lines it
// printed are the first lines of its template, byte for byte, stamps valid.
void expectWholeLines(const std::string& out)
{
    ASSERT_TRUE(out.empty() || out.back() == '\n') << "a last line cut short:\n" << out;
    std::map<std::string, std::string> printed;
    for (const std::string& l : lines(out)) {
        std::string t = threadOf(l);
        ASSERT_NE(t, "") << "a line of no thread: " << l << "\nwhole output:\n" << out;
        printed[t] += l + "\n";
    }
    for (const auto& [name, got] : printed) {
        std::string tmpl = threadTemplate(name, false, nullptr);
        size_t at = 0;
        for (size_t n = std::count(got.begin(), got.end(), '\n'); n > 0 && at != std::string::npos;
             --n)
            at = tmpl.find('\n', at) + 1;
        Bindings b;
        if (auto diff = matchTemplate(tmpl.substr(0, at), got, b))
            ADD_FAILURE() << name << ": " << *diff << "\nwhole output:\n" << out;
    }
}

struct TornCase {
    const char* name;
    int runs;
    std::vector<harness::Stop> held;  // a worker held halfway through a print
};

class JoinFailure : public testing::TestWithParam<TornCase> {};

// The process ends while workers print: no line may come out cut in two,
// whichever worker was halfway through one. Runs are a few milliseconds
// each, so many of them, side by side, open the window.
TEST_P(JoinFailure, EndsWithNoLineCutInTwo)
{
    NEED_SHIM();
    const TornCase& c = GetParam();
    constexpr int kSideBySide = 8;
    for (int done = 0; done < c.runs; done += kSideBySide) {
        std::vector<std::unique_ptr<Process>> batch;
        for (int i = done; i < std::min(c.runs, done + kSideBySide); ++i) {
            Options o = failing({{"pthread_join", 1, 0}});
            o.stops = c.held;
            batch.push_back(std::make_unique<Process>(bin("tamponlifo"), o));
        }
        for (auto& p : batch) {
            Result r = p->wait(seconds(30));
            ASSERT_TRUE(r.exited && r.status == 255) << describe(r);
            ASSERT_EQ(r.err, expected("tamponlifo", "join_c1.err"));
            ASSERT_NO_FATAL_FAILURE(expectWholeLines(r.out));
            if (testing::Test::HasFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tamponlifo, JoinFailure,
                         testing::Values(
                             // Unaided, about one run in forty met a worker inside a print.
                             TornCase{"many_runs", 400, {}},
                             // The first line, or a later one, held 300 ms halfway: the end waits
                             // for it rather than cutting it.
                             TornCase{"first_print_held_halfway", 4, {{"printf", 1, 300}}},
                             TornCase{"fourth_print_held_halfway", 4, {{"printf", 4, 300}}}),
                         [](const testing::TestParamInfo<TornCase>& i) { return i.param.name; });

TEST(TamponlifoMainFailure, JoinsWaitForC1First)
{
    NEED_SHIM();
    // The second join (p1) fails: the process ends as soon as c1 has ended,
    // wherever c1 came in the order of critical sections.
    Timed t = runTamponlifo(failing({{"pthread_join", 2, 0}}));
    double ended =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(t.r.exited) << describe(t.r);
    EXPECT_EQ(t.r.status, 255);
    EXPECT_EQ(t.r.err, expected("tamponlifo", "join_p1.err"));
    double c1_end = -1;
    for (const Line& l : parseThreads(t.r.out))
        if (l.trace && l.text == "fin du thread consommateur c1")
            c1_end = l.time();
    ASSERT_GE(c1_end, 0) << t.r.out;
    EXPECT_LT(ended - c1_end, 1.5);
    for (const Line& l : parseThreads(t.r.out)) {
        if (l.trace && l.text.find(" a fini de ") != std::string::npos) {
            EXPECT_LE(l.time(), c1_end) << l.text;
        }
    }
}

}  // namespace
