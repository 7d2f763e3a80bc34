// redacteur: the writer's six trace lines and their timing, where it waits
// (queue 417, token 414), what it leaves in the semaphores, the segment it
// reads, and every failure that ends it with 255.

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>

using namespace harness;

namespace {

constexpr key_t TOKEN = 414;
constexpr key_t QUEUE = 417;
constexpr key_t SEGMENT = 115;

// Segment 115 as the readers outside the system would leave it.
int makeSegment(size_t size, int32_t count = 0, int mode = 0666)
{
    int id = shmget(SEGMENT, size, IPC_CREAT | IPC_EXCL | mode);
    if (id < 0)
        return -1;
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1))
        return -1;
    std::memcpy(at, &count, std::min(size, sizeof count));
    shmdt(at);
    return id;
}

void removeSem(key_t key)
{
    ASSERT_EQ(semctl(semId(key), 0, IPC_RMID), 0);
}

Bindings writer(const Process& p, int count)
{
    return {{"PID", std::to_string(p.pid())}, {"COUNT", std::to_string(count)}};
}

// A terminal, so that each trace line shows as soon as it is written (on a
// pipe, standard output keeps its lines until the end).
Options onTerminal()
{
    Options o;
    o.input = Input::Pty;
    return o;
}

// The six lines of a complete run: in order, the last two about six seconds
// after the fourth, the first four without delay when nothing waits.
void checkSchedule(const std::string& out, bool waited)
{
    std::vector<Line> l = parseToolkit(out);
    ASSERT_EQ(l.size(), 6u) << out;
    for (size_t i = 0; i < l.size(); ++i) {
        EXPECT_TRUE(l[i].trace) << "line " << i + 1 << ": " << l[i].text;
        if (i > 0) {
            EXPECT_GE(l[i].time(), l[i - 1].time()) << "line " << i + 1;
        }
    }
    double writing = l[4].time() - l[3].time();
    EXPECT_GE(writing, 5.9) << out;
    EXPECT_LT(writing, 8.0) << out;
    EXPECT_LT(l[5].time() - l[4].time(), 2.0) << out;
    if (!waited) {
        EXPECT_LT(l[3].time() - l[0].time(), 2.0) << out;
    }
}

// ---- Complete runs ---------------------------------------------------------------

struct CountCase {
    const char* name;
    bool segment_before;
    int32_t count;
};

class CompleteRun : public testing::TestWithParam<CountCase> {};

TEST_P(CompleteRun, WritesSixLinesAndGivesBothUnitsBack)
{
    NEED_PRIVATE_IPC();
    const CountCase& c = GetParam();
    semSet(TOKEN, 1);
    semSet(QUEUE, 1);
    int id = c.segment_before ? makeSegment(4, c.count) : -1;
    Process p(bin("redacteur"));
    Bindings b = writer(p, c.count);
    Result r = p.wait(seconds(30));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(matchTemplate(expected("redacteur", "complete_run.out"), r.out, b), std::nullopt);
    EXPECT_EQ(r.err, expected("redacteur", "complete_run.err"));
    checkSchedule(r.out, false);
    EXPECT_EQ(semValue(TOKEN), 1);
    EXPECT_EQ(semValue(QUEUE), 1);
    // The segment stays, detached, with its count untouched.
    if (c.segment_before) {
        EXPECT_EQ(shmId(SEGMENT), id);
    }
    EXPECT_EQ(shmAttaches(SEGMENT), 0);
    shmid_ds ds;
    ASSERT_EQ(shmctl(shmId(SEGMENT), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 4u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
}

INSTANTIATE_TEST_SUITE_P(Redacteur, CompleteRun,
                         testing::Values(CountCase{"fresh_segment_reads_zero", false, 0},
                                         CountCase{"stored_count_7", true, 7},
                                         CountCase{"stored_count_minus_3", true, -3}),
                         [](const testing::TestParamInfo<CountCase>& i) { return i.param.name; });

// The count is read once the write is over: changed twice while the writer
// sleeps (at the start of its write and four seconds in), the report shows
// the last value.
TEST(Redacteur, ReportsTheCountAsItStandsWhenTheWriteEnds)
{
    NEED_PRIVATE_IPC();
    semSet(TOKEN, 1);
    semSet(QUEUE, 1);
    makeSegment(4, 7);
    Process p(bin("redacteur"), onTerminal());
    ASSERT_TRUE(p.waitOutput("ecrit...\n"));
    auto writing = [&] {
        long call = p.syscall();
        return call == SYS_clock_nanosleep || call == SYS_nanosleep;
    };
    ASSERT_TRUE(waitUntil(writing));
    auto store = [](const char* count) {
        Result r = run(bin("ipcetat"), withArgs({count}));
        ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    };
    ASSERT_NO_FATAL_FAILURE(store("nbLecteurs=9"));

    std::vector<Line> l = parseToolkit(p.out());
    ASSERT_EQ(l.size(), 4u) << p.out();
    double four_in = l[3].time() + 4;
    auto now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The writer's own timing is the subject here: a real wait.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, four_in - now())));
    ASSERT_NO_FATAL_FAILURE(store("nbLecteurs=11"));
    ASSERT_TRUE(writing()) << "the write ended before the second change";

    Result r = p.wait(seconds(30));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    Bindings b = writer(p, 11);
    EXPECT_EQ(matchTemplate(expected("redacteur", "complete_run.out"), r.out, b), std::nullopt);
    EXPECT_EQ(r.err, "");
}

// ---- Where it waits ----------------------------------------------------------------

TEST(Redacteur, CreatesWhatIsMissingThenWaitsInTheQueueAndForTheToken)
{
    NEED_PRIVATE_IPC();
    Process p(bin("redacteur"), onTerminal());
    Bindings b = writer(p, 0);

    // Nothing existed: both semaphores start at 0, so it waits in the queue.
    ASSERT_TRUE(waitUntil([] { return semWaiting(QUEUE) == 1; })) << p.out() << p.err();
    ASSERT_TRUE(p.waitOutput("\n"));
    EXPECT_EQ(matchTemplate(expected("redacteur", "waits_in_queue.out"), p.out(), b), std::nullopt);
    EXPECT_EQ(semValue(TOKEN), 0);
    EXPECT_EQ(semWaiting(TOKEN), 0);
    EXPECT_EQ(shmAttaches(SEGMENT), 1);  // attached before queueing
    semid_ds sd;
    union {
        int val;
        semid_ds* buf;
    } arg;
    arg.buf = &sd;
    for (key_t k : {TOKEN, QUEUE}) {
        ASSERT_EQ(semctl(semId(k), 0, IPC_STAT, arg), 0);
        EXPECT_EQ(sd.sem_perm.mode & 0777, 0666u) << k;
        EXPECT_EQ(sd.sem_nsems, 1u) << k;
    }

    // One unit in the queue: it takes it and waits for the token, holding it.
    semSet(QUEUE, 1);
    ASSERT_TRUE(waitUntil([] { return semWaiting(TOKEN) == 1; })) << p.out();
    ASSERT_TRUE(p.waitOutput("\n", seconds(10), 2));
    EXPECT_EQ(matchTemplate(expected("redacteur", "waits_for_token.out"), p.out(), b),
              std::nullopt);
    EXPECT_EQ(semValue(QUEUE), 0);

    semSet(TOKEN, 1);
    Result r = p.wait(seconds(30));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(matchTemplate(expected("redacteur", "complete_run.out"), r.out, b), std::nullopt);
    EXPECT_EQ(r.err, "");
    checkSchedule(r.out, true);
    EXPECT_EQ(semValue(QUEUE), 1);
    EXPECT_EQ(semValue(TOKEN), 1);
}

TEST(Redacteur, SecondWriterWaitsInTheQueueWhileTheFirstWaitsForTheToken)
{
    NEED_PRIVATE_IPC();
    semSet(TOKEN, 0);  // held elsewhere
    semSet(QUEUE, 1);
    Process first(bin("redacteur"), onTerminal());
    ASSERT_TRUE(waitUntil([] { return semWaiting(TOKEN) == 1; }));
    ASSERT_TRUE(first.waitOutput("\n", seconds(10), 2));
    Process second(bin("redacteur"), onTerminal());
    ASSERT_TRUE(waitUntil([] { return semWaiting(QUEUE) == 1; }));
    ASSERT_TRUE(second.waitOutput("\n"));
    Bindings b1 = writer(first, 0), b2 = writer(second, 0);
    EXPECT_EQ(matchTemplate(expected("redacteur", "waits_for_token.out"), first.out(), b1),
              std::nullopt);
    EXPECT_EQ(matchTemplate(expected("redacteur", "waits_in_queue.out"), second.out(), b2),
              std::nullopt);
    EXPECT_EQ(semWaiting(TOKEN), 1);  // only the first waits for the token

    semSet(TOKEN, 1);
    Result r1 = first.wait(seconds(30));
    Result r2 = second.wait(seconds(30));
    EXPECT_TRUE(r1.exited && r1.status == 0) << describe(r1);
    EXPECT_TRUE(r2.exited && r2.status == 0) << describe(r2);
    EXPECT_EQ(matchTemplate(expected("redacteur", "complete_run.out"), r1.out, b1), std::nullopt);
    EXPECT_EQ(matchTemplate(expected("redacteur", "complete_run.out"), r2.out, b2), std::nullopt);
    std::vector<Line> l1 = parseToolkit(r1.out), l2 = parseToolkit(r2.out);
    ASSERT_EQ(l1.size(), 6u);
    ASSERT_EQ(l2.size(), 6u);
    // The second has the token only once the first is done with it.
    EXPECT_GE(l2[2].time(), l1[5].time());
    EXPECT_EQ(semValue(TOKEN), 1);
    EXPECT_EQ(semValue(QUEUE), 1);
}

// Several writers started at once, both semaphores at 1: three, and eight
// as a load.
class Writers : public testing::TestWithParam<int> {};

TEST_P(Writers, NeverWriteAtOnceAndAtMostOneWaitsForTheToken)
{
    NEED_PRIVATE_IPC();
    semSet(TOKEN, 1);
    semSet(QUEUE, 1);
    const int writers = GetParam();
    std::vector<std::unique_ptr<Process>> w;
    for (int i = 0; i < writers; ++i)
        w.push_back(std::make_unique<Process>(bin("redacteur")));

    // Sampled for the whole run: never more than one waits for the token; at
    // some moment one writes, one waits for the token, the rest in the queue.
    int most_for_token = 0;
    bool all_states = false;
    // A writer's output on a pipe arrives whole when it ends.
    auto ended = [](const std::unique_ptr<Process>& p) {
        return p->out().find("ecrire...\n") != std::string::npos || !p->err().empty();
    };
    waitUntil(
        [&] {
            int token = semWaiting(TOKEN), queue = semWaiting(QUEUE);
            most_for_token = std::max(most_for_token, token);
            if (token == 1 && queue == writers - 2)
                all_states = true;
            return std::all_of(w.begin(), w.end(), ended);
        },
        seconds(6 * writers + 30));
    EXPECT_LE(most_for_token, 1);
    EXPECT_TRUE(all_states);

    std::vector<std::pair<double, double>> writing;
    for (auto& p : w) {
        Result r = p->wait(seconds(60));
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        Bindings b = writer(*p, 0);
        EXPECT_EQ(matchTemplate(expected("redacteur", "complete_run.out"), r.out, b), std::nullopt);
        std::vector<Line> l = parseToolkit(r.out);
        ASSERT_EQ(l.size(), 6u);
        writing.emplace_back(l[2].time(), l[5].time());  // token taken .. done
    }
    std::sort(writing.begin(), writing.end());
    for (size_t i = 1; i < writing.size(); ++i)
        EXPECT_GE(writing[i].first, writing[i - 1].second)
            << "writer " << i << " took the token before the one before it was done";
    EXPECT_EQ(semValue(TOKEN), 1);
    EXPECT_EQ(semValue(QUEUE), 1);
}

INSTANTIATE_TEST_SUITE_P(Redacteur, Writers, testing::Values(3, 8),
                         [](const testing::TestParamInfo<int>& i) {
                             return std::to_string(i.param) + "_writers";
                         });

// ---- Writers killed, segment removed under several --------------------------------

TEST(Redacteur, KilledWhileHoldingTheTokenLeavesItTakenUntilItIsSetAgain)
{
    NEED_PRIVATE_IPC();
    semSet(TOKEN, 1);
    semSet(QUEUE, 1);
    Process killed(bin("redacteur"), onTerminal());
    ASSERT_TRUE(killed.waitOutput("ecrit...\n"));
    killed.kill(SIGKILL);
    Result k = killed.wait(seconds(10));
    EXPECT_EQ(k.signal, SIGKILL) << describe(k);
    // No undo: the token stays taken; the queue unit was given back before.
    EXPECT_EQ(semValue(TOKEN), 0);
    EXPECT_EQ(semValue(QUEUE), 1);
    EXPECT_EQ(shmAttaches(SEGMENT), 0);  // the system detached it

    Process next(bin("redacteur"), onTerminal());
    ASSERT_TRUE(waitUntil([] { return semWaiting(TOKEN) == 1; }));
    // Nothing gives the token back by itself: still waiting a while later.
    EXPECT_FALSE(next.waitOutput("jai pris", seconds(2))) << next.out();
    EXPECT_EQ(semWaiting(TOKEN), 1);
    EXPECT_EQ(semValue(QUEUE), 0);  // it holds the queue while it waits

    Result set = run(bin("ipcetat"), [] {
        Options o;
        o.args = {"414=1"};
        return o;
    }());
    ASSERT_TRUE(set.exited && set.status == 0) << describe(set) << set.err;
    Result r = next.wait(seconds(30));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    Bindings b = writer(next, 0);
    EXPECT_EQ(matchTemplate(expected("redacteur", "complete_run.out"), r.out, b), std::nullopt);
    EXPECT_EQ(semValue(TOKEN), 1);
    EXPECT_EQ(semValue(QUEUE), 1);
}

TEST(Redacteur, SegmentRemovedUnderSeveralAttachedWritersKeepsServingThem)
{
    NEED_PRIVATE_IPC();
    semSet(TOKEN, 1);
    semSet(QUEUE, 1);
    int id = makeSegment(4, 9);
    std::vector<std::unique_ptr<Process>> w;
    for (int i = 0; i < 3; ++i)
        w.push_back(std::make_unique<Process>(bin("redacteur"), onTerminal()));
    // All three attached: one writes, one waits for the token, one in the queue.
    ASSERT_TRUE(waitUntil([] {
        return shmAttaches(SEGMENT) == 3 && semWaiting(TOKEN) == 1 && semWaiting(QUEUE) == 1;
    }));

    Result t = run(bin("terminaison"));
    EXPECT_TRUE(t.exited && t.status == 0) << describe(t);
    EXPECT_EQ(t.out, " la memoire " + std::to_string(id) + " existe, je la detruit...\n");
    EXPECT_EQ(shmId(SEGMENT), -1);

    // Each goes on with the segment it has attached and reads its count.
    for (auto& p : w) {
        Result r = p->wait(seconds(60));
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        Bindings b = writer(*p, 9);
        EXPECT_EQ(matchTemplate(expected("redacteur", "complete_run.out"), r.out, b), std::nullopt);
    }
    // The last detach freed it: the key stays free until the next writer.
    struct shmid_ds ds;
    EXPECT_LT(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(shmId(SEGMENT), -1);
    EXPECT_EQ(semValue(TOKEN), 1);
    EXPECT_EQ(semValue(QUEUE), 1);
}

// ---- The token removed under it ----------------------------------------------------

TEST(Redacteur, TokenRemovedWhileWaitingEndsWith255AndKeepsTheQueueUnit)
{
    NEED_PRIVATE_IPC();
    semSet(TOKEN, 0);
    semSet(QUEUE, 1);
    Process p(bin("redacteur"), onTerminal());
    ASSERT_TRUE(waitUntil([] { return semWaiting(TOKEN) == 1; }));
    removeSem(TOKEN);
    Result r = p.wait(seconds(10));
    Bindings b = writer(p, 0);
    EXPECT_TRUE(r.exited && r.status == 255) << describe(r);
    EXPECT_EQ(matchTemplate(expected("redacteur", "token_removed_while_waiting.out"), r.out, b),
              std::nullopt);
    EXPECT_EQ(r.err, expected("redacteur", "token_removed_while_waiting.err"));
    EXPECT_EQ(semValue(QUEUE), 0);  // not given back
}

TEST(Redacteur, TokenRemovedWhileWritingFailsTheGiveAfterTheReport)
{
    NEED_PRIVATE_IPC();
    semSet(TOKEN, 1);
    semSet(QUEUE, 1);
    Process p(bin("redacteur"), onTerminal());
    ASSERT_TRUE(p.waitOutput("ecrit...\n"));
    removeSem(TOKEN);  // as alterneur does when its father ends
    Result r = p.wait(seconds(30));
    Bindings b = writer(p, 0);
    EXPECT_TRUE(r.exited && r.status == 255) << describe(r);
    EXPECT_EQ(matchTemplate(expected("redacteur", "complete_run.out"), r.out, b), std::nullopt);
    EXPECT_EQ(r.err, expected("redacteur", "token_removed_while_writing.err"));
    checkSchedule(r.out, false);
    EXPECT_EQ(semValue(QUEUE), 1);
}

// ---- The queue removed under it ---------------------------------------------------

TEST(Redacteur, QueueRemovedWhileWaitingInItEndsWith255)
{
    NEED_PRIVATE_IPC();
    semSet(TOKEN, 1);
    semSet(QUEUE, 0);
    Process p(bin("redacteur"), onTerminal());
    ASSERT_TRUE(waitUntil([] { return semWaiting(QUEUE) == 1; }));
    removeSem(QUEUE);
    Result r = p.wait(seconds(10));
    Bindings b = writer(p, 0);
    EXPECT_TRUE(r.exited && r.status == 255) << describe(r);
    EXPECT_EQ(matchTemplate(expected("redacteur", "waits_in_queue.out"), r.out, b), std::nullopt);
    EXPECT_EQ(r.err, expected("redacteur", "token_removed_while_waiting.err"));
    EXPECT_EQ(semValue(TOKEN), 1);  // never taken
}

TEST(Redacteur, QueueRemovedWhileWaitingForTheTokenFailsItsGiveAndKeepsTheToken)
{
    NEED_PRIVATE_IPC();
    semSet(TOKEN, 0);
    semSet(QUEUE, 1);
    Process p(bin("redacteur"), onTerminal());
    ASSERT_TRUE(waitUntil([] { return semWaiting(TOKEN) == 1; }));
    removeSem(QUEUE);
    semSet(TOKEN, 1);  // the token comes; giving the queue unit back fails
    Result r = p.wait(seconds(10));
    Bindings b = writer(p, 0);
    EXPECT_TRUE(r.exited && r.status == 255) << describe(r);
    EXPECT_EQ(matchTemplate(expected("redacteur", "token_removed_while_waiting.out"), r.out, b),
              std::nullopt);
    EXPECT_EQ(r.err, "Erreur lors de la liberation du semaphore \n: Invalid argument\n");
    EXPECT_EQ(semValue(TOKEN), 0);  // taken, and not given back
}

// ---- The segment removed under it --------------------------------------------------

TEST(Redacteur, SegmentRemovedWhileAttachedIsStillReadAndTheNextWriterGetsANewOne)
{
    NEED_PRIVATE_IPC();
    semSet(TOKEN, 1);
    semSet(QUEUE, 1);
    int id = makeSegment(4, 5);
    Process p(bin("redacteur"), onTerminal());
    ASSERT_TRUE(p.waitOutput("ecrit...\n"));
    Result t = run(bin("terminaison"));
    EXPECT_TRUE(t.exited && t.status == 0) << describe(t);
    EXPECT_EQ(t.out, " la memoire " + std::to_string(id) + " existe, je la detruit...\n");
    EXPECT_EQ(shmId(SEGMENT), -1);

    Result r = p.wait(seconds(30));
    Bindings b = writer(p, 5);
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(matchTemplate(expected("redacteur", "complete_run.out"), r.out, b), std::nullopt);

    Process next(bin("redacteur"));
    Bindings nb = writer(next, 0);
    Result n = next.wait(seconds(30));
    EXPECT_TRUE(n.exited && n.status == 0) << describe(n);
    EXPECT_EQ(matchTemplate(expected("redacteur", "complete_run.out"), n.out, nb), std::nullopt);
    EXPECT_NE(shmId(SEGMENT), -1);
    EXPECT_NE(shmId(SEGMENT), id);
}

// ---- Failures that end it with 255 ---------------------------------------------------

struct FailureCase {
    const char* name;
    size_t segment_before;  // 0: none
    int segment_owner;      // uid that creates it (mode 0600); -1: the test
    int as_user;            // -1: run as the test does
    std::vector<Fault> faults;
    const char* out;  // expected file names
    const char* err;
    int token_after;  // value of 414 after the run
};

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, IsReportedAndEndsWith255)
{
    NEED_PRIVATE_IPC();
    const FailureCase& c = GetParam();
    if (!c.faults.empty())
        NEED_SHIM();
    if (c.segment_owner >= 0 || c.as_user >= 0)
        NEED_ROOT();
    semSet(TOKEN, 1);
    semSet(QUEUE, 1);
    if (c.segment_before > 0) {
        if (c.segment_owner < 0) {
            ASSERT_GE(makeSegment(c.segment_before), 0);
        } else {
            Options maker;
            maker.args = {"shm", "115", std::to_string(c.segment_before), "0600"};
            maker.as_user = static_cast<unsigned>(c.segment_owner);
            ASSERT_EQ(run(probe("ipc_probe"), maker).status, 0);
        }
    }
    Options o;
    o.faults = c.faults;
    if (c.as_user >= 0)
        o.as_user = static_cast<unsigned>(c.as_user);
    Process p(bin("redacteur"), o);
    Bindings b = writer(p, 0);
    Result r = p.wait(seconds(30));
    EXPECT_TRUE(r.exited && r.status == 255) << describe(r);
    EXPECT_EQ(matchTemplate(expected("redacteur", c.out), r.out, b), std::nullopt);
    EXPECT_EQ(r.err, expected("redacteur", c.err));
    EXPECT_EQ(semValue(TOKEN), c.token_after);
    EXPECT_EQ(semValue(QUEUE), 1);
}

// A table: one case per line, as written.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Redacteur, Failure,
    testing::Values(
        FailureCase{"segment_too_small", 2, -1, -1, {}, "segment_too_small.out",
                    "segment_too_small.err", 1},
        FailureCase{"segment_of_another_user", 4, 65534, 65533, {},
                    "segment_of_another_user.out", "segment_of_another_user.err", 1},
        FailureCase{"token_creation_refused", 0, -1, -1, {{"semget", 1, ENOSPC}},
                    "token_creation_refused.out", "token_creation_refused.err", 1},
        FailureCase{"queue_creation_refused", 0, -1, -1, {{"semget", 2, ENOSPC}},
                    "queue_creation_refused.out", "queue_creation_refused.err", 1},
        FailureCase{"attach_refused", 0, -1, -1, {{"shmat", 1, ENOMEM}}, "attach_refused.out",
                    "attach_refused.err", 1},
        // The token is not given back: the detach comes first.
        FailureCase{"detach_refused", 0, -1, -1, {{"shmdt", 1, EINVAL}}, "complete_run.out",
                    "detach_refused.err", 0}),
    [](const testing::TestParamInfo<FailureCase>& i) { return i.param.name; });
// clang-format on

}  // namespace
