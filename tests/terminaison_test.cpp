// terminaison: the four outcomes of its removal, the segments it refuses,
// and the semaphores it leaves alone.

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>

using namespace harness;

namespace {

// Puts shared memory key 115 in a known state, runs the terminaison program as a child process,
// then compares its exit status, both output streams and what the key leads to afterwards. One
// parameterised body plays the table of outcomes; the plain tests cover repeated runs, the
// semaphores and a segment without access. The keys are fixed numbers seen by a whole IPC
// namespace, so each test asks for a private one before touching them.
constexpr key_t SEGMENT = 115;

// IPC_EXCL makes this fail with -1 when the key is already taken, so an id returned here is that
// of a new segment, never a leftover one.
int makeSegment(size_t size, int32_t count = 0)
{
    int id = shmget(SEGMENT, size, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0)
        return -1;
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1))
        return -1;
    // The copy stops at the shorter of the two: a 2-byte segment gets only the first 2 of the
    // counter's 4 bytes, a 64-byte one gets all 4.
    std::memcpy(at, &count, size < sizeof count ? size : sizeof count);
    // The segment outlives this detach; were the test still attached, a later IPC_RMID would only
    // mark it for destruction.
    shmdt(at);
    return id;
}

enum class After { Gone, Stays, Other };

struct OutcomeCase {
    const char* name;
    size_t segment_before;  // 0: none
    int segment_owner;      // uid that creates it (mode 0666); -1: the test
    int as_user;            // -1: run as the test does
    // Done while the program is stopped just before its removal looks key
    // 115 up again (between its two steps); empty: it is not stopped.
    std::function<void()> meanwhile;
    const char* expected;  // tests/expected/terminaison/<expected>.out/.err
    bool err_is_prefix;    // the error's system text is not fixed
    int status;
    After after;
};

class Outcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(Outcome, IsReportedWithItsStatus)
{
    NEED_PRIVATE_IPC();
    const OutcomeCase& c = GetParam();
    if (c.meanwhile)
        NEED_SHIM();
    if (c.segment_owner >= 0 || c.as_user >= 0)
        NEED_ROOT();
    Bindings b;
    if (c.segment_before > 0) {
        if (c.segment_owner < 0) {
            ASSERT_GE(makeSegment(c.segment_before, 7), 0);
        } else {
            Options maker;
            // A child process creates the segment because the kernel records the creator's uid as
            // its owner, and the test itself runs as root here.
            maker.args = {"shm", "115", std::to_string(c.segment_before), "0666"};
            maker.as_user = static_cast<unsigned>(c.segment_owner);
            ASSERT_EQ(run(probe("ipc_probe"), maker).status, 0);
        }
        b["ID"] = std::to_string(shmId(SEGMENT));
    }
    Options o;
    if (c.as_user >= 0)
        o.as_user = static_cast<unsigned>(c.as_user);
    if (c.meanwhile)
        o.stops = {{"shmget", 2}};
    Process p(bin("terminaison"), o);
    int first = -1;
    if (c.meanwhile) {
        ASSERT_TRUE(p.waitStopped());
        // Read while the program is stopped: once meanwhile has run, the key no longer leads to
        // this id, and the templates need it as ID.
        first = shmId(SEGMENT);
        b["ID"] = std::to_string(first);
        c.meanwhile();
        p.kill(SIGCONT);
    }
    Result r = p.wait(seconds(10));
    EXPECT_EQ(describe(r), "exited " + std::to_string(c.status));
    std::string name = c.expected;
    EXPECT_EQ(matchTemplate(expected("terminaison", name + ".out"), r.out, b), std::nullopt);
    std::string err = expected("terminaison", name + ".err");
    if (c.err_is_prefix) {
        EXPECT_EQ(r.err.rfind(err, 0), 0u) << r.err;
        EXPECT_EQ(lines(r.err).size(), 2u) << r.err;
    } else {
        EXPECT_EQ(r.err, err);
    }
    switch (c.after) {
    case After::Gone:
        EXPECT_EQ(shmId(SEGMENT), -1);
        break;
    case After::Stays:
        // Both Stays rows start with a segment, so ID was bound before the run and this compares
        // the id itself: a segment removed and made again would not pass.
        EXPECT_EQ(b.count("ID") ? std::to_string(shmId(SEGMENT)) : "", b["ID"]);
        break;
    case After::Other:
        EXPECT_NE(shmId(SEGMENT), -1);
        // first is set only in rows with a meanwhile step, so an Other row needs one; without it
        // this would repeat the check above.
        EXPECT_NE(shmId(SEGMENT), first);
        break;
    }
}

void removeIt()
{
    ASSERT_EQ(shmctl(shmId(SEGMENT), IPC_RMID, nullptr), 0);
}

// The order matters: makeSegment refuses a key in use, so the first segment must go before the
// second can take 115.
void removeAndMakeAnother()
{
    removeIt();
    ASSERT_GE(makeSegment(4), 0);
}

// A table: one case per line, as written.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Terminaison, Outcome,
    testing::Values(
        // Created by the program itself, then removed.
        OutcomeCase{"no_segment_before", 0, -1, -1, {}, "removed", false, 0, After::Gone},
        OutcomeCase{"existing_segment", 4, -1, -1, {}, "removed", false, 0, After::Gone},
        OutcomeCase{"larger_existing_segment", 64, -1, -1, {}, "removed", false, 0, After::Gone},
        OutcomeCase{"removed_meanwhile", 0, -1, -1, removeIt, "removed_meanwhile", false, 0,
                    After::Gone},
        OutcomeCase{"key_reused_meanwhile", 0, -1, -1, removeAndMakeAnother,
                    "key_reused_meanwhile", true, 255, After::Other},
        OutcomeCase{"segment_too_small", 2, -1, -1, {}, "segment_too_small", false, 255,
                    After::Stays},
        // Usable by everyone (0666), removable only by its owner, its creator
        // or a privileged user.
        OutcomeCase{"segment_of_another_user", 4, 65534, 65533, {}, "removal_refused", false,
                    255, After::Stays}),
    [](const testing::TestParamInfo<OutcomeCase>& i) { return i.param.name; });
// clang-format on

TEST(Terminaison, TwoRunsInARowBothCreateAndRemove)
{
    NEED_PRIVATE_IPC();
    Bindings b1, b2;
    for (Bindings* b : {&b1, &b2}) {
        Result r = run(bin("terminaison"));
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_EQ(matchTemplate(expected("terminaison", "removed.out"), r.out, *b), std::nullopt);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(shmId(SEGMENT), -1);
    }
    EXPECT_NE(b1["ID"], b2["ID"]);  // a new segment each time
}

TEST(Terminaison, LeavesTheSemaphoresAsTheyWere)
{
    NEED_PRIVATE_IPC();
    int token = semSet(414, 3);
    int queue = semSet(417, 0);
    ASSERT_EQ(run(bin("terminaison")).status, 0);
    // The id would show a set removed and made again, the value an operation on it; neither check
    // covers the other.
    EXPECT_EQ(semId(414), token);
    EXPECT_EQ(semValue(414), 3);
    EXPECT_EQ(semId(417), queue);
    EXPECT_EQ(semValue(417), 0);
    ASSERT_EQ(semctl(token, 0, IPC_RMID), 0);
    ASSERT_EQ(semctl(queue, 0, IPC_RMID), 0);
    // Nor creates them.
    ASSERT_EQ(run(bin("terminaison")).status, 0);
    EXPECT_EQ(semId(414), -1);
    EXPECT_EQ(semId(417), -1);
}

TEST(Terminaison, SegmentOfAnotherUserWithoutAccessIsNotRemoved)
{
    NEED_PRIVATE_IPC();
    NEED_ROOT();
    // With mode 0600 the other user's shmget is itself refused, so the program fails before
    // printing anything on stdout; the 0666 row of the table gets past that point and fails at the
    // removal.
    int id = shmget(SEGMENT, 4, IPC_CREAT | 0600);  // root's alone
    ASSERT_GE(id, 0);
    Options o;
    o.as_user = 65534;
    Result r = run(bin("terminaison"), o);
    EXPECT_TRUE(r.exited && r.status == 255) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Erreur lors de la creation de la memoire \n: Permission denied\n");
    EXPECT_EQ(shmId(SEGMENT), id);
}

}  // namespace
