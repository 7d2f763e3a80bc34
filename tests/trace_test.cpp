// The trace reader: both stamps, every program's messages, the actors' changes
// they make, and bytes that are no trace at all.

#include "trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds literal text to the trace library at three levels: parse_stamp on one line, classify on
// the message after the stamp, and a whole Reader on raw bytes. For the last, feed cuts the bytes
// into lines, the Reader turns them into actor changes, and a Recorder standing in as its sink
// keeps them for comparison. A test must call finish on the Reader before comparing, since that is
// what closes the actors still present.
struct StampCase {
    const char* name;
    std::string line;
    trace::Stamp result;
    // Seconds * 1000000 + microseconds, so "5:7: " gives 5000007; compared only when the result is
    // Ok. The largest accepted row gives 9000000000000999999, still below the 64-bit limit of
    // about 9.22e18.
    std::int64_t us;
    std::string message;
};

class Stamps : public testing::TestWithParam<StampCase> {};

// A stamp out of range still has the shape of one, so its message must be delivered even though
// its time is unusable; with None neither output is looked at.
TEST_P(Stamps, ReadsTheStampAndWhatFollows)
{
    const StampCase& c = GetParam();
    trace::Stamped st;
    ASSERT_EQ(trace::parse_stamp(c.line, st), c.result);
    if (c.result == trace::Stamp::Ok) {
        EXPECT_EQ(st.us, c.us);
    }
    if (c.result != trace::Stamp::None) {
        EXPECT_EQ(st.message, c.message);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Trace, Stamps,
    testing::Values(
        StampCase{"toolkit", "s : 1797909968: ms : 303951: (0) x", trace::Stamp::Ok, 1797909968303951, "(0) x"},
        StampCase{"threads", "1797910813:42: p1 depose...", trace::Stamp::Ok, 1797910813000042, "p1 depose..."},
        StampCase{"empty_message", "5:7: ", trace::Stamp::Ok, 5000007, ""},
        StampCase{"years_ahead", "17979282165:278017: m", trace::Stamp::Ok, 17979282165278017, "m"},
        StampCase{"eight_digits_then_colon", "12345678:87654321: m", trace::Stamp::OutOfRange, 0, "m"},
        StampCase{"eight_digit_seconds", "12345678:7: m", trace::Stamp::Ok, 12345678000007, "m"},
        StampCase{"leading_zeros", "0000000000000000000000005:0000999999: m", trace::Stamp::Ok, 5999999, "m"},
        StampCase{"largest_seconds", "9000000000000:999999: m", trace::Stamp::Ok, 9000000000000999999, "m"},
        StampCase{"past_the_largest", "9000000000001:0: m", trace::Stamp::OutOfRange, 0, "m"},
        StampCase{"eighteen_digits", "s : 100000000000000000: ms : 0: m", trace::Stamp::OutOfRange, 0, "m"},
        StampCase{"more_digits_than_a_long", "123456789012345678901234567890:1: m", trace::Stamp::OutOfRange, 0, "m"},
        StampCase{"negative", "s : -5: ms : 1: m", trace::Stamp::OutOfRange, 0, "m"},
        StampCase{"a_million_microseconds", "5:1000000: m", trace::Stamp::OutOfRange, 0, "m"},
        StampCase{"no_seconds", "s : : ms : 3: vide", trace::Stamp::None, 0, ""},
        StampCase{"no_blank_after", "5:7:m", trace::Stamp::None, 0, ""},
        StampCase{"text_first", "x5:7: m", trace::Stamp::None, 0, ""},
        StampCase{"cut_short", "s : 5: ms : 7", trace::Stamp::None, 0, ""}),
    [](const testing::TestParamInfo<StampCase>& i) { return i.param.name; });
// clang-format on

struct MessageCase {
    const char* name;
    // A std::string with an explicit length where needed: the nul_inside row passes 12 so that the
    // bytes from the NUL on reach classify instead of ending the text.
    std::string text;
    bool known;
    // Compared only when known is true; in the other rows it is a filler, as is pid.
    trace::What what;
    // 0 when the message names no process, as in the writer's queue and token lines.
    int pid;
};

class Messages : public testing::TestWithParam<MessageCase> {};

TEST_P(Messages, TellsEachProgramsLines)
{
    const MessageCase& c = GetParam();
    trace::Message m;
    ASSERT_EQ(trace::classify(c.text, m), c.known) << c.text;
    if (c.known) {
        EXPECT_EQ(m.what, c.what);
        EXPECT_EQ(m.pid, c.pid);
    }
}

using W = trace::What;
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Trace, Messages,
    testing::Values(
        MessageCase{"alterneur_take", "(0) Semaphore pris par le Processus fils (8520) ", true, W::Taken, 8520},
        MessageCase{"alterneur_give", "(2) Semaphore rendu par le Processus pere (8517) ", true, W::Given, 8517},
        MessageCase{"alterneur_other", "(2) Semaphore vole par le Processus pere (8517) ", false, W::Taken, 0},
        MessageCase{"writer_queue", "j attends un access a la file d attente", true, W::QueueWait, 0},
        MessageCase{"writer_token", "j'attends un jeton semaphore", true, W::TokenWait, 0},
        MessageCase{"writer_took", "jai pris un jeton dans le semaphore", true, W::TokenTaken, 0},
        MessageCase{"writer_writes", "Redacteur (pid=1097) ecrit...", true, W::Writes, 1097},
        MessageCase{"writer_memory", "etat de la memoire partagee: nbLecteurs=-3", true, W::MemoryState, 0},
        MessageCase{"writer_done_raw", "Redacteur (pid=1097) a fini d\x92" "ecrire...", true, W::WriteDone, 1097},
        MessageCase{"writer_done_utf8", "Redacteur (pid=1097) a fini d\xe2\x80\x99" "ecrire...", true, W::WriteDone, 1097},
        MessageCase{"writer_pid_too_long", "Redacteur (pid=12345678901) ecrit...", false, W::Writes, 0},
        MessageCase{"reader_queue", "Lecteur (pid=12) attend la file d attente", true, W::ReaderQueue, 12},
        MessageCase{"reader_counter", "Lecteur (pid=12) attend le compteur des lecteurs", true, W::ReaderCounter, 12},
        MessageCase{"reader_first", "Lecteur (pid=12) premier lecteur, attend le jeton", true, W::ReaderFirst, 12},
        MessageCase{"reader_reads", "Lecteur (pid=12) lit... nbLecteurs=2", true, W::Reads, 12},
        MessageCase{"reader_done", "Lecteur (pid=12) a fini de lire", true, W::ReadDone, 12},
        MessageCase{"reader_last", "Lecteur (pid=12) dernier lecteur, rend le jeton", true, W::ReaderLast, 12},
        MessageCase{"reader_trailing", "Lecteur (pid=12) a fini de lire!", false, W::ReadDone, 0},
        MessageCase{"thread_start", "debut du thread producteur p1 ", true, W::ThreadStart, 0},
        MessageCase{"thread_lock", "consommateur c4 demande P(mutex)...", true, W::LockAsked, 0},
        MessageCase{"thread_got", "producteur p1 obtient P(mutex)...", true, W::LockGot, 0},
        MessageCase{"thread_works", "c3 retire...", true, W::Works, 0},
        MessageCase{"thread_full", "p4 trouve le tampon plein, rien n est depose.", true, W::FoundFull, 0},
        MessageCase{"thread_done", "p4 a fini de deposer.", true, W::WorkDone, 0},
        MessageCase{"thread_unlock", "producteur p1 demande V(mutex)...", true, W::UnlockAsked, 0},
        MessageCase{"thread_end", "fin du thread consommateur c2", true, W::ThreadEnd, 0},
        MessageCase{"thread_name_too_long", std::string(40, 'p') + " depose...", false, W::Works, 0},
        MessageCase{"nul_inside", std::string("p1 depose.\0.", 12), false, W::Works, 0},
        MessageCase{"empty", "", false, W::Taken, 0}),
    [](const testing::TestParamInfo<MessageCase>& i) { return i.param.name; });
// clang-format on

struct Change {
    // Index into the tracker's actors(), given in order of first appearance; it is not a pid.
    std::size_t actor;
    std::int64_t us;
    trace::State state;
    bool operator==(const Change& o) const
    {
        return actor == o.actor && us == o.us && state == o.state;
    }
};

// Keeps the callbacks in the order they arrive, so the expected lists below check that order as
// well as the values.
struct Recorder : trace::Sink {
    std::vector<Change> changes;
    std::vector<std::pair<std::int64_t, int>> depths;
    void state(std::size_t a, std::int64_t us, trace::State s) override
    {
        changes.push_back({a, us, s});
    }
    void stack(std::size_t, std::int64_t us, int d) override { depths.emplace_back(us, d); }
};

// Each call has its own splitter, so a line cannot span two calls. The splitter's finish hands
// over a last line that has no newline; the Reader's own finish is left to the caller, which may
// feed other sources first.
void feed(trace::Reader& r, std::size_t source, const std::string& bytes)
{
    trace::LineSplitter split;
    auto each = [&](std::string_view l, bool cut) { r.line(source, l, cut); };
    split.feed(bytes.data(), bytes.size(), each);
    split.finish(each);
}

using S = trace::State;

TEST(Tracker, WritersWithoutPidGoToTheOldestAtTheStepBefore)
{
    Recorder rec;
    trace::Reader r(rec);
    // The last literal is split after \x92 because a hex escape takes every hex digit that
    // follows, and the e and c of "ecrire" are hex digits.
    feed(r, 0,
         "s : 10: ms : 0: j attends un access a la file d attente\n"
         "s : 11: ms : 0: j attends un access a la file d attente\n"
         "s : 12: ms : 0: j'attends un jeton semaphore\n"
         "s : 13: ms : 0: jai pris un jeton dans le semaphore\n"
         "s : 13: ms : 5: Redacteur (pid=7) ecrit...\n"
         "s : 19: ms : 0: Redacteur (pid=7) a fini d\x92"
         "ecrire...\n");
    r.finish();
    // Actor 0 queued first, so the token lines without a pid go to it, and so does pid 7 at its
    // first write. The wait at 12 s and the write at 13.000005 s add no entry because the state is
    // unchanged. Actor 1 never moves on: finish makes it Absent at the last stamp, 19 s.
    std::vector<Change> want{{0, 10000000, S::Waiting},
                             {1, 11000000, S::Waiting},
                             {0, 13000000, S::Holding},
                             {0, 19000000, S::Absent},
                             {1, 19000000, S::Absent}};
    EXPECT_EQ(rec.changes, want);
    EXPECT_EQ(r.tracker().actors()[0].pid, 7);
    EXPECT_EQ(r.tracker().actors()[1].pid, 0);
}

TEST(Tracker, AlterneursFatherIsAliveFromTheFirstLineOfItsRun)
{
    Recorder rec;
    trace::Reader r(rec);
    feed(r, 0,
         "s : 100: ms : 0: (0) Semaphore pris par le Processus fils (9) \n"
         "s : 104: ms : 0: (0) Semaphore rendu par le Processus fils (9) \n"
         "s : 104: ms : 9: (0) Semaphore pris par le Processus pere (8) \n");
    r.finish();
    // The list is not in time order. The father is first named at 104.000009 s, and only then is
    // its Alive entry sent, dated back to 100 s, after the son's entry for 104 s. A sink must
    // accept such a late entry. The two Absent entries come from finish, at the last stamp seen.
    std::vector<Change> want{{0, 100000000, S::Holding}, {0, 104000000, S::Alive},
                             {1, 100000000, S::Alive},   {1, 104000009, S::Holding},
                             {0, 104000009, S::Absent},  {1, 104000009, S::Absent}};
    EXPECT_EQ(rec.changes, want);
}

TEST(Tracker, ReadersAreToldApartByPidAndShareTheToken)
{
    Recorder rec;
    trace::Reader r(rec);
    feed(r, 0, "s : 1: ms : 0: Lecteur (pid=5) attend la file d attente\n");
    feed(r, 1, "s : 1: ms : 1: Lecteur (pid=6) attend la file d attente\n");
    feed(r, 0, "s : 2: ms : 0: Lecteur (pid=5) lit... nbLecteurs=1\n");
    feed(r, 1,
         "s : 2: ms : 1: Lecteur (pid=6) lit... nbLecteurs=2\n"
         "s : 6: ms : 1: Lecteur (pid=6) a fini de lire\n");
    r.finish();
    ASSERT_EQ(r.tracker().actors().size(), 2u);
    // Both readers are Sharing at once, where a writer would be Holding. Pid 6 ends by its own
    // line; pid 5 has no closing line, so finish ends it at 6000001, the last stamp of either
    // source.
    std::vector<Change> want{{0, 1000000, S::Waiting}, {1, 1000001, S::Waiting},
                             {0, 2000000, S::Sharing}, {1, 2000001, S::Sharing},
                             {1, 6000001, S::Absent},  {0, 6000001, S::Absent}};
    EXPECT_EQ(rec.changes, want);
}

TEST(Tracker, FollowsTheStackDepthAndItsRefusals)
{
    Recorder rec;
    trace::Reader r(rec);
    feed(r, 0,
         "1:0: p1 a fini de deposer.\n"
         "2:0: p2 a fini de deposer.\n"
         "3:0: p3 trouve le tampon plein, rien n est depose.\n"
         "3:1: p3 a fini de deposer.\n"
         "4:0: c1 a fini de retirer...\n");
    // The first entry is the starting depth of 0, dated at the first deposit. Then p1 makes 1 and
    // p2 makes 2; p3 found the buffer full, so its closing line adds nothing, and c1 brings the
    // depth back to 1.
    std::vector<std::pair<std::int64_t, int>> want{
        {1000000, 0}, {1000000, 1}, {2000000, 2}, {4000000, 1}};
    EXPECT_EQ(rec.depths, want);
}

TEST(Reader, CountsCutLinesAndStampsOutOfRange)
{
    Recorder rec;
    trace::Reader r(rec);
    std::string longue(1 << 20, 'x');
    // The length 3 keeps the NUL, the 0xff and the newline; without it the string would be empty.
    feed(r, 0,
         longue + "\n" + "99999999999999999999:1: p1 depose...\r\n" + std::string("\0\xff\n", 3) +
             "5:1: p1 depose...\r\n" + "5:2: p1 a fini");
    r.finish();
    // The five are the million-character line, the stamp with 20 digits, the binary bytes, the
    // good line and the unterminated tail. The tail counts as a line but not as cut or recognised,
    // since its message stops short.
    EXPECT_EQ(r.stats().lines, 5u);
    EXPECT_EQ(r.stats().cut, 1u);
    EXPECT_EQ(r.stats().out_of_range, 1u);
    // Counted from 1, and the cut line before it does not qualify: it is the stamp out of range
    // that is reported.
    EXPECT_EQ(r.stats().first_bad_line, 2u);
    EXPECT_EQ(r.stats().recognised, 1u);
    // The stamp out of range comes earlier but does not set the start of the trace; "5:1: " does.
    EXPECT_EQ(r.first(), 5000001);
}

}  // namespace
