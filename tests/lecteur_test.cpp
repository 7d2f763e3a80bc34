// lecteur: the reader's trace lines and timing, readers reading together and
// writers alone, the order the shared queue keeps, the creation of mutex 416
// by one of many first readers, an interrupt at every step of the protocol
// (blocked in each take, inside the reading, and in the windows between a
// take and the program knowing of it), SIGKILL and its mending, the segment
// removed under readers, the toolkit's failures and the argument rule.

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

using namespace harness;

namespace {

constexpr key_t TOKEN = 414;
constexpr key_t MUTEX = 416;
constexpr key_t QUEUE = 417;
constexpr key_t SEGMENT = 115;

// Queue and token ready, as `ipcetat 414=1 417=1` leaves them.
void prepare()
{
    semSet(TOKEN, 1);
    semSet(QUEUE, 1);
}

// Every unit back, the count at 0, nobody waiting, nothing attached.
void expectRest(const char* when)
{
    EXPECT_EQ(semValue(TOKEN), 1) << when;
    EXPECT_EQ(semValue(MUTEX), 1) << when;
    EXPECT_EQ(semValue(QUEUE), 1) << when;
    EXPECT_EQ(shmCount(SEGMENT), 0) << when;
    for (key_t k : {TOKEN, MUTEX, QUEUE})
        EXPECT_EQ(semWaiting(k), 0) << when << ", key " << k;
    EXPECT_EQ(shmAttaches(SEGMENT), 0) << when;
}

// A terminal, so that each line shows as soon as it is written.
Options onTerminal()
{
    Options o;
    o.input = Input::Pty;
    return o;
}

Bindings pidOf(const Process& p)
{
    return {{"PID", std::to_string(p.pid())}};
}

bool has(const std::string& out, const char* text)
{
    return out.find(text) != std::string::npos;
}

// The expected file of a complete reader's output: the third line only for
// a first reader, the last only for a last one.
const char* completeFile(const std::string& out)
{
    bool first = has(out, "premier lecteur"), last = has(out, "dernier lecteur");
    return first ? (last ? "alone.out" : "first.out") : (last ? "last.out" : "between.out");
}

struct Interval {
    double from, to;
};

// A complete reader: its exact lines, stamps in order, about four seconds
// of reading; returns the reading interval and the count it printed.
Interval checkReader(const Process& p, const Result& r, int* count = nullptr)
{
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_EQ(r.err, "");
    Bindings b = pidOf(p);
    EXPECT_EQ(matchTemplate(expected("lecteur", completeFile(r.out)), r.out, b), std::nullopt);
    std::vector<Line> l = parseToolkit(r.out);
    Interval in{0, 0};
    for (size_t i = 0; i < l.size(); ++i) {
        EXPECT_TRUE(l[i].trace) << l[i].text;
        if (i > 0) {
            EXPECT_GE(l[i].time(), l[i - 1].time()) << r.out;
        }
        if (has(l[i].text, " lit... "))
            in.from = l[i].time();
        if (has(l[i].text, "a fini de lire"))
            in.to = l[i].time();
    }
    EXPECT_GE(in.to - in.from, 3.9) << r.out;
    EXPECT_LT(in.to - in.from, 6.0) << r.out;
    if (count && b.count("COUNT"))
        *count = std::stoi(b["COUNT"]);
    return in;
}

// A complete writer: token taken to done, and the count it reported.
Interval checkWriter(const Result& r, int expectedCount = 0)
{
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    std::vector<Line> l = parseToolkit(r.out);
    EXPECT_EQ(l.size(), 6u) << r.out;
    if (l.size() != 6)
        return {0, 0};
    EXPECT_EQ(l[4].text,
              "etat de la memoire partagee: nbLecteurs=" + std::to_string(expectedCount));
    return {l[2].time(), l[5].time()};
}

bool overlap(const Interval& a, const Interval& b)
{
    return a.from < b.to && b.from < a.to;
}

// ---- A reader alone ------------------------------------------------------------

TEST(Lecteur, AloneCreatesTheMutexReadsFourSecondsAndGivesEverythingBack)
{
    NEED_PRIVATE_IPC();
    prepare();
    ASSERT_EQ(semId(MUTEX), -1);
    Process p(bin("lecteur"));
    Result r = p.wait(seconds(30));
    Bindings b = pidOf(p);
    b["COUNT"] = "1";
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(matchTemplate(expected("lecteur", "alone.out"), r.out, b), std::nullopt);
    EXPECT_EQ(r.err, "");
    checkReader(p, r);
    std::vector<Line> l = parseToolkit(r.out);
    ASSERT_EQ(l.size(), 6u);
    EXPECT_LT(l[3].time() - l[0].time(), 2.0) << "nothing to wait for";
    EXPECT_LT(l[5].time() - l[4].time(), 2.0);
    expectRest("after the run");
    semid_ds ds;
    ASSERT_EQ(semctl(semId(MUTEX), 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u);
    EXPECT_EQ(ds.sem_nsems, 1u);
}

TEST(Lecteur, HoldsTheTokenAndTheCountWhileItReads)
{
    NEED_PRIVATE_IPC();
    prepare();
    Process p(bin("lecteur"), onTerminal());
    ASSERT_TRUE(p.waitOutput(" lit... nbLecteurs=1\n")) << p.out();
    EXPECT_EQ(semValue(TOKEN), 0);
    EXPECT_EQ(shmCount(SEGMENT), 1);
    EXPECT_EQ(semValue(QUEUE), 1);  // the queue is given back before reading
    EXPECT_EQ(semValue(MUTEX), 1);
    EXPECT_EQ(shmAttaches(SEGMENT), 1);
    checkReader(p, p.wait(seconds(30)));
    expectRest("after the run");
}

// ---- Readers together, writers alone -----------------------------------------

TEST(Lecteur, ThreeReadersReadTogetherUnderOneTakeOfTheToken)
{
    NEED_PRIVATE_IPC();
    prepare();
    std::vector<std::unique_ptr<Process>> r;
    for (int i = 0; i < 3; ++i)
        r.push_back(std::make_unique<Process>(bin("lecteur")));
    std::vector<Interval> in;
    int most = 0, firsts = 0, lasts = 0;
    for (auto& p : r) {
        Result res = p->wait(seconds(30));
        int count = 0;
        in.push_back(checkReader(*p, res, &count));
        most = std::max(most, count);
        firsts += has(res.out, "premier lecteur");
        lasts += has(res.out, "dernier lecteur");
    }
    EXPECT_EQ(most, 3);
    EXPECT_EQ(firsts, 1);
    EXPECT_EQ(lasts, 1);
    for (size_t i = 1; i < in.size(); ++i)
        EXPECT_TRUE(overlap(in[0], in[i])) << "reader " << i << " read alone";
    expectRest("after the run");
}

// Two readers, a writer behind them, a reader behind the writer, a writer
// behind that reader: the readers read together, each writer alone, in the
// order they queued, and the counter and token agree all along.
TEST(Lecteur, MixedRunKeepsWritersAloneAndTheOrderOfTheQueue)
{
    NEED_PRIVATE_IPC();
    prepare();
    Process r1(bin("lecteur")), r2(bin("lecteur"));
    ASSERT_TRUE(waitUntil([] { return shmCount(SEGMENT) == 2; }));
    Process w1(bin("redacteur"));
    ASSERT_TRUE(waitUntil([] { return semWaiting(TOKEN) == 1; }));  // w1 holds the queue
    Process r3(bin("lecteur"));
    ASSERT_TRUE(waitUntil([] { return semWaiting(QUEUE) == 1; }));  // r3 waits behind it
    // w2 queues once r3 has passed the queue and waits for the token.
    ASSERT_TRUE(waitUntil(
        [] { return shmCount(SEGMENT) == 0 && semWaiting(TOKEN) == 1 && semWaiting(QUEUE) == 0; },
        seconds(30)));
    Process w2(bin("redacteur"));

    // Sampled to the end: a count above 0 always goes with the token taken.
    // The token is read before and after the count: free both times, it was
    // free all along, since a reading lasts seconds.
    bool agree = true;
    int most = 0;
    waitUntil(
        [&] {
            int before = semValue(TOKEN), n = shmCount(SEGMENT), after = semValue(TOKEN);
            if (n < 0 || (n > 0 && before == 1 && after == 1))
                agree = false;
            return has(w2.out(), "ecrire...\n");
        },
        seconds(60));
    EXPECT_TRUE(agree);

    Result a = r1.wait(seconds(60)), b = r2.wait(seconds(60)), c = r3.wait(seconds(60));
    Result x = w1.wait(seconds(60)), y = w2.wait(seconds(60));
    int count = 0;
    std::vector<Interval> reading = {checkReader(r1, a, &count), checkReader(r2, b, &most),
                                     checkReader(r3, c)};
    most = std::max(most, count);
    EXPECT_EQ(most, 2);
    std::vector<Interval> writing = {checkWriter(x), checkWriter(y)};
    EXPECT_TRUE(overlap(reading[0], reading[1]));
    for (const Interval& w : writing)
        for (const Interval& rd : reading)
            EXPECT_FALSE(overlap(w, rd)) << "a writer wrote while a reader read";
    // The queue's order: readers 1 and 2, writer 1, reader 3, writer 2.
    EXPECT_GE(writing[0].from, std::max(reading[0].to, reading[1].to));
    EXPECT_GE(reading[2].from, writing[0].to);
    EXPECT_GE(writing[1].from, reading[2].to);
    expectRest("after the mixed run");
}

TEST(Lecteur, EightFirstReadersAtOnceCreateTheMutexOnce)
{
    NEED_PRIVATE_IPC();
    prepare();
    ASSERT_EQ(semId(MUTEX), -1);
    std::vector<std::unique_ptr<Process>> r;
    for (int i = 0; i < 8; ++i)
        r.push_back(std::make_unique<Process>(bin("lecteur")));
    int firsts = 0, lasts = 0, most = 0;
    for (auto& p : r) {
        Result res = p->wait(seconds(60));
        int count = 0;
        checkReader(*p, res, &count);
        most = std::max(most, count);
        firsts += has(res.out, "premier lecteur");
        lasts += has(res.out, "dernier lecteur");
    }
    // A second creation would have given the mutex a second unit.
    EXPECT_EQ(semValue(MUTEX), 1);
    EXPECT_GE(firsts, 1);
    EXPECT_EQ(firsts, lasts);
    EXPECT_GE(most, 2) << "no two readers read together";
    expectRest("after eight readers");
}

// ---- Interrupts ------------------------------------------------------------------

enum class At {
    Queue,    // blocked in the take of 417
    Counter,  // blocked in the take of 416
    Token,    // blocked in the take of 414
    Reading,  // inside the four seconds
    Stopped,  // at a stop point of the shim, just before a semop
};

struct InterruptCase {
    const char* name;
    int sig;
    int token, mutex, queue;  // before the run; 0: the test holds the unit
    At at;
    int semop;        // for At::Stopped: before which semop it stops
    const char* out;  // what it printed before the interrupt
};

class Interrupt : public testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupt, LeavesTheSchemeAsIfTheReaderNeverCameOrHadFinished)
{
    NEED_PRIVATE_IPC();
    SKIP_UNDER_TSAN("the runtime defers a handler past the take it interrupts");
    const InterruptCase& c = GetParam();
    if (c.at == At::Stopped)
        NEED_SHIM();
    semSet(TOKEN, c.token);
    semSet(MUTEX, c.mutex);
    semSet(QUEUE, c.queue);
    Options o = onTerminal();
    if (c.at == At::Stopped)
        o.stops = {{"semop", c.semop}};
    Process p(bin("lecteur"), o);

    switch (c.at) {
    case At::Queue:
        ASSERT_TRUE(waitUntil([] { return semWaiting(QUEUE) == 1; }));
        break;
    case At::Counter:
        ASSERT_TRUE(waitUntil([] { return semWaiting(MUTEX) == 1; }));
        break;
    case At::Token:
        ASSERT_TRUE(waitUntil([] { return semWaiting(TOKEN) == 1; }));
        break;
    case At::Reading:
        ASSERT_TRUE(p.waitOutput(" lit... "));
        break;
    case At::Stopped:
        ASSERT_TRUE(p.waitStopped()) << p.out() << p.err();
        break;
    }
    ASSERT_TRUE(p.waitCaught(c.sig));
    Clock::time_point sent = Clock::now();
    p.kill(c.sig);
    if (c.at == At::Stopped)
        p.kill(SIGCONT);
    Result r = p.wait(seconds(20));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    Bindings b = pidOf(p);
    b["COUNT"] = "1";
    EXPECT_EQ(matchTemplate(expected("lecteur", c.out), r.out, b), std::nullopt);
    EXPECT_EQ(r.err, "");
    // Well inside the reading it would otherwise have done (a take that the
    // interrupt just missed is woken a second later).
    EXPECT_LT(Clock::now() - sent, seconds(3));

    // What the test held stays held; everything else is back.
    EXPECT_EQ(semValue(TOKEN), c.token);
    EXPECT_EQ(semValue(MUTEX), c.mutex);
    EXPECT_EQ(semValue(QUEUE), c.queue);
    EXPECT_EQ(shmCount(SEGMENT), 0);
    for (key_t k : {TOKEN, MUTEX, QUEUE})
        EXPECT_EQ(semWaiting(k), 0) << "key " << k;

    // The test gives its units back: the next reader and writer pass.
    prepare();
    semSet(MUTEX, 1);
    Process next(bin("lecteur"));
    ASSERT_TRUE(waitUntil([] { return shmCount(SEGMENT) == 1; }));
    Process writer(bin("redacteur"));
    checkReader(next, next.wait(seconds(30)));
    checkWriter(writer.wait(seconds(30)));
    expectRest("after the next reader and writer");
}

// The semops of a first reader alone: 1 takes 417, 2 takes 416, 3 takes 414,
// 4 gives 416, 5 gives 417, 6 takes 416 to leave, 7 gives 414, 8 gives 416.
// A table: one case per line, as written.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Lecteur, Interrupt,
    testing::Values(
        InterruptCase{"waiting_in_the_queue", SIGINT, 1, 1, 0, At::Queue, 0, "waits_in_queue.out"},
        InterruptCase{"waiting_for_the_counter", SIGTERM, 1, 0, 1, At::Counter, 0, "waits_for_counter.out"},
        InterruptCase{"waiting_for_the_token", SIGHUP, 0, 1, 1, At::Token, 0, "waits_for_token.out"},
        InterruptCase{"reading", SIGINT, 1, 1, 1, At::Reading, 0, "reading_first.out"},
        InterruptCase{"reading_by_hangup", SIGHUP, 1, 1, 1, At::Reading, 0, "reading_first.out"},
        // The interrupt lands just before a take enters the kernel: taken
        // all the same when the unit is there, woken by the alarm otherwise.
        InterruptCase{"just_before_the_queue_is_free", SIGINT, 1, 1, 1, At::Stopped, 1, "waits_in_queue.out"},
        InterruptCase{"just_before_the_queue_busy", SIGINT, 1, 1, 0, At::Stopped, 1, "waits_in_queue.out"},
        InterruptCase{"just_before_the_counter_is_free", SIGTERM, 1, 1, 1, At::Stopped, 2, "waits_for_counter.out"},
        InterruptCase{"just_before_the_counter_busy", SIGTERM, 1, 0, 1, At::Stopped, 2, "waits_for_counter.out"},
        InterruptCase{"just_before_the_token_is_free", SIGHUP, 1, 1, 1, At::Stopped, 3, "waits_for_token.out"},
        InterruptCase{"just_before_the_token_busy", SIGHUP, 0, 1, 1, At::Stopped, 3, "waits_for_token.out"},
        // Token taken and counted, the mutex and queue not yet given back.
        InterruptCase{"token_taken_and_counted", SIGINT, 1, 1, 1, At::Stopped, 4, "waits_for_token.out"},
        InterruptCase{"counter_given_back_queue_not", SIGTERM, 1, 1, 1, At::Stopped, 5, "waits_for_token.out"},
        // Reading done, on the way out: it finishes leaving, silently.
        InterruptCase{"leaving", SIGINT, 1, 1, 1, At::Stopped, 6, "first.out"},
        InterruptCase{"giving_the_token_back", SIGHUP, 1, 1, 1, At::Stopped, 7, "alone.out"}),
    [](const testing::TestParamInfo<InterruptCase>& i) { return i.param.name; });
// clang-format on

TEST(Lecteur, InterruptedWhileAnotherReadsLeavesTheTokenToIt)
{
    NEED_PRIVATE_IPC();
    prepare();
    Process first(bin("lecteur"), onTerminal());
    ASSERT_TRUE(first.waitOutput(" lit... nbLecteurs=1\n"));
    Process second(bin("lecteur"), onTerminal());
    ASSERT_TRUE(second.waitOutput(" lit... nbLecteurs=2\n"));
    ASSERT_TRUE(second.waitCaught(SIGINT));
    second.kill(SIGINT);
    Result s = second.wait(seconds(10));
    EXPECT_TRUE(s.exited && s.status == 0) << describe(s);
    Bindings b = pidOf(second);
    b["COUNT"] = "2";
    EXPECT_EQ(matchTemplate(expected("lecteur", "reading_between.out"), s.out, b), std::nullopt);
    // It took itself off the count; the first still reads with the token.
    EXPECT_EQ(shmCount(SEGMENT), 1);
    EXPECT_EQ(semValue(TOKEN), 0);
    Result f = first.wait(seconds(30));
    checkReader(first, f);
    EXPECT_TRUE(has(f.out, "dernier lecteur")) << f.out;
    expectRest("after the first reader");
}

TEST(Lecteur, StoppedAndContinuedInATakeGoesOnWaiting)
{
    NEED_PRIVATE_IPC();
    prepare();
    semSet(TOKEN, 0);
    Process p(bin("lecteur"), onTerminal());
    ASSERT_TRUE(waitUntil([] { return semWaiting(TOKEN) == 1; }));
    // Ctrl-Z and fg: the kernel breaks the take off without any handler.
    p.kill(SIGSTOP);
    ASSERT_TRUE(p.waitStopped());
    p.kill(SIGCONT);
    ASSERT_TRUE(waitUntil([] { return semWaiting(TOKEN) == 1; })) << p.out() << p.err();
    semSet(TOKEN, 1);
    checkReader(p, p.wait(seconds(30)));
    expectRest("after the run");
}

// ---- The way out, when the mutex does not come ----------------------------------

// A reader that has read and waits on its way out for the mutex, which
// another process holds until it gets SIGUSR1.
struct WayOut {
    std::unique_ptr<Process> reader, holder;
};

WayOut readerBlockedOnItsWayOut()
{
    WayOut w;
    w.reader = std::make_unique<Process>(bin("lecteur"), onTerminal());
    EXPECT_TRUE(w.reader->waitOutput(" lit... nbLecteurs=1\n")) << w.reader->out();
    w.holder = std::make_unique<Process>(
        probe("ipc_probe"),
        withArgs({"onusr1", "sem", "416", "wait", "1", "sleep", "600", "signal", "1"}));
    EXPECT_TRUE(waitUntil([] { return semValue(MUTEX) == 0; }));
    EXPECT_TRUE(waitUntil([] { return semWaiting(MUTEX) == 1; }, seconds(10))) << w.reader->out();
    EXPECT_TRUE(w.reader->waitCaught(SIGINT));
    return w;
}

TEST(Lecteur, InterruptedOnItsWayOutTriesAgainAndLowersTheCountOnlyUnderTheMutex)
{
    NEED_PRIVATE_IPC();
    SKIP_UNDER_TSAN("the runtime defers a handler past the take it interrupts");
    prepare();
    WayOut w = readerBlockedOnItsWayOut();
    ASSERT_FALSE(HasFailure());
    w.reader->kill(SIGINT);
    // Woken every second by its alarm, it takes the mutex again each time,
    // and the count stays raised as long as the mutex is held elsewhere.
    Clock::time_point until = Clock::now() + milliseconds(3500);
    while (Clock::now() < until) {
        ASSERT_EQ(shmCount(SEGMENT), 1);
        ASSERT_FALSE(w.reader->done());
        std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(waitUntil([] { return semWaiting(MUTEX) == 1; })) << "not taking it again";
    w.holder->kill(SIGUSR1);
    Result r = w.reader->wait(seconds(10));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_EQ(r.err, "");
    Bindings b = pidOf(*w.reader);
    b["COUNT"] = "1";
    EXPECT_EQ(matchTemplate(expected("lecteur", "first.out"), r.out, b), std::nullopt);
    EXPECT_TRUE(w.holder->wait(seconds(10)).exited);
    expectRest("after the way out");
}

struct GiveUpCase {
    const char* name;
    int second;  // a second interrupt sent at once; 0: none, the bound ends it
};

class GivesUpItsWayOut : public testing::TestWithParam<GiveUpCase> {};

TEST_P(GivesUpItsWayOut, WithOneLineThatSaysWhatItLeavesAndTheMend)
{
    NEED_PRIVATE_IPC();
    SKIP_UNDER_TSAN("the runtime defers a handler past the take it interrupts");
    prepare();
    WayOut w = readerBlockedOnItsWayOut();
    ASSERT_FALSE(HasFailure());
    w.reader->kill(SIGINT);
    Clock::time_point sent = Clock::now();
    if (GetParam().second) {
        // Back in its take after the first one.
        ASSERT_TRUE(waitUntil([&] { return semWaiting(MUTEX) == 1 && w.reader->syscall() > 0; }));
        w.reader->kill(GetParam().second);
    }
    Result r = w.reader->wait(seconds(20));
    auto took = Clock::now() - sent;
    EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
    if (GetParam().second)
        EXPECT_LT(took, seconds(2));
    else
        EXPECT_TRUE(took >= milliseconds(4900) && took < seconds(9))
            << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
    Bindings b = pidOf(*w.reader);
    b["COUNT"] = "1";
    EXPECT_EQ(matchTemplate(expected("lecteur", "first.out"), r.out, b), std::nullopt);
    EXPECT_EQ(matchTemplate(expected("lecteur", "way_out_abandoned.err"), r.err, b), std::nullopt);
    // What it says it leaves: the count raised, the token taken, the mutex
    // still the other process's.
    EXPECT_EQ(shmCount(SEGMENT), 1);
    EXPECT_EQ(semValue(TOKEN), 0);
    EXPECT_EQ(semValue(MUTEX), 0);

    // Its mend, once the mutex is back, then the token's that ipcetat gives.
    w.holder->kill(SIGUSR1);
    EXPECT_TRUE(w.holder->wait(seconds(10)).exited);
    Result mend = run(bin("ipcetat"), withArgs({"--recompte"}));
    EXPECT_TRUE(mend.exited && mend.status == 0) << describe(mend) << mend.err;
    EXPECT_EQ(mend.out, "segment 115 (0x00000073) : nbLecteurs 1 -> 0 : aucun lecteur vivant "
                        "dedans\n");
    Result shown = run(bin("ipcetat"));
    EXPECT_NE(shown.out.find("    pour reparer : ipcetat --rends 414\n"), std::string::npos)
        << shown.out;
    EXPECT_EQ(run(bin("ipcetat"), withArgs({"--rends", "414"})).status, 0);
    expectRest("after the mends");
}

INSTANTIATE_TEST_SUITE_P(Lecteur, GivesUpItsWayOut,
                         testing::Values(GiveUpCase{"at_a_second_interrupt", SIGTERM},
                                         GiveUpCase{"five_seconds_after_the_interrupt", 0}),
                         [](const testing::TestParamInfo<GiveUpCase>& i) { return i.param.name; });

// ---- SIGKILL, and how to mend it --------------------------------------------------

TEST(Lecteur, KilledWhileReadingLeavesTheCountAndTokenUntilIpcetatMendsThem)
{
    NEED_PRIVATE_IPC();
    prepare();
    Process killed(bin("lecteur"), onTerminal());
    ASSERT_TRUE(killed.waitOutput(" lit... "));
    killed.kill(SIGKILL);
    EXPECT_EQ(killed.wait(seconds(10)).signal, SIGKILL);
    EXPECT_EQ(shmCount(SEGMENT), 1);
    EXPECT_EQ(semValue(TOKEN), 0);
    EXPECT_EQ(shmAttaches(SEGMENT), 0);  // the system detached it

    // A writer now waits for ever behind a reader that is gone.
    Process writer(bin("redacteur"));
    ASSERT_TRUE(waitUntil([] { return semWaiting(TOKEN) == 1; }));
    Result mend = run(bin("ipcetat"), withArgs({"nbLecteurs=0", "414=1"}));
    ASSERT_TRUE(mend.exited && mend.status == 0) << describe(mend) << mend.err;
    checkWriter(writer.wait(seconds(30)));
    Process next(bin("lecteur"));
    checkReader(next, next.wait(seconds(30)));
    expectRest("after the mending");
}

// ---- The segment removed under readers ----------------------------------------------

TEST(Lecteur, SegmentRemovedWhileReadersReadKeepsTheSchemeWhole)
{
    NEED_PRIVATE_IPC();
    prepare();
    Process r1(bin("lecteur")), r2(bin("lecteur"));
    ASSERT_TRUE(waitUntil([] { return shmCount(SEGMENT) == 2; }));
    int old = shmId(SEGMENT);
    Result t = run(bin("terminaison"));
    EXPECT_TRUE(t.exited && t.status == 0) << describe(t);
    EXPECT_EQ(t.out, " la memoire " + std::to_string(old) + " existe, je la detruit...\n");

    // A writer on the new segment still waits for the readers' token, and a
    // reader behind it waits for the writer.
    Process w(bin("redacteur"));
    ASSERT_TRUE(waitUntil([] { return semWaiting(TOKEN) == 1; }));
    Process r3(bin("lecteur"));
    ASSERT_TRUE(waitUntil([] { return semWaiting(QUEUE) == 1; }));
    EXPECT_NE(shmId(SEGMENT), old);

    Interval a = checkReader(r1, r1.wait(seconds(30)));
    Interval b = checkReader(r2, r2.wait(seconds(30)));
    Interval writing = checkWriter(w.wait(seconds(30)));
    Result last = r3.wait(seconds(30));
    Interval c = checkReader(r3, last);
    EXPECT_GE(writing.from, std::max(a.to, b.to));
    EXPECT_GE(c.from, writing.to);
    EXPECT_TRUE(has(last.out, "premier lecteur")) << last.out;
    expectRest("after the run");
}

// ---- Failures of the toolkit -------------------------------------------------------------

struct FailureCase {
    const char* name;
    std::vector<Fault> faults;
    key_t removed;    // 0, or the set removed while the reader waits for it
    const char* out;  // expected files
    const char* err;
};

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, IsReportedAndEndsWith255)
{
    NEED_PRIVATE_IPC();
    const FailureCase& c = GetParam();
    if (!c.faults.empty())
        NEED_SHIM();
    prepare();
    if (c.removed == MUTEX)
        semSet(MUTEX, 0);
    if (c.removed == TOKEN)
        semSet(TOKEN, 0);
    if (c.removed == QUEUE)
        semSet(QUEUE, 0);
    Options o = onTerminal();
    o.faults = c.faults;
    Process p(bin("lecteur"), o);
    if (c.removed != 0) {
        ASSERT_TRUE(waitUntil([&] { return semWaiting(c.removed) == 1; }));
        ASSERT_EQ(semctl(semId(c.removed), 0, IPC_RMID), 0);
    }
    Result r = p.wait(seconds(20));
    EXPECT_TRUE(r.exited && r.status == 255) << describe(r);
    Bindings b = pidOf(p);
    EXPECT_EQ(matchTemplate(c.out[0] ? expected("lecteur", c.out) : "", r.out, b), std::nullopt);
    EXPECT_EQ(r.err, expected("lecteur", c.err));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Lecteur, Failure,
    testing::Values(
        FailureCase{"handler_refused", {{"sigaction", 1, EINVAL}}, 0, "", "handler_refused.err"},
        FailureCase{"token_creation_refused", {{"semget", 1, ENOSPC}}, 0, "", "semaphore_creation_refused.err"},
        FailureCase{"mutex_creation_refused", {{"semget", 3, ENOSPC}}, 0, "", "semaphore_creation_refused.err"},
        FailureCase{"segment_creation_refused", {{"shmget", 1, ENOSPC}}, 0, "", "segment_creation_refused.err"},
        FailureCase{"attach_refused", {{"shmat", 1, ENOMEM}}, 0, "", "attach_refused.err"},
        FailureCase{"queue_removed_while_waiting", {}, QUEUE, "waits_in_queue.out", "removed_while_waiting.err"},
        FailureCase{"mutex_removed_while_waiting", {}, MUTEX, "waits_for_counter.out", "removed_while_waiting.err"},
        FailureCase{"token_removed_while_waiting", {}, TOKEN, "waits_for_token.out", "removed_while_waiting.err"}),
    [](const testing::TestParamInfo<FailureCase>& i) { return i.param.name; });
// clang-format on

}  // namespace
