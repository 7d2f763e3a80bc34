// The trace line: stamp format, message handling, the bounded buffer.

#include "harness.h"

#include <gtest/gtest.h>

using namespace harness;

namespace {

// Has ipc_probe print trace lines in a child process and compares its stdout byte for byte, which
// is possible because the options built here replace the clock with a fixed pair of seconds and
// microseconds. Each test starts from such options, adds the probe's arguments and runs it; this
// needs the shim. The last test leaves the clock alone and checks the stamp against readings taken
// before and after the run.
Options pinned(long sec, long usec)
{
    Options o;
    o.clock = std::make_pair(sec, usec);
    return o;
}

struct StampCase {
    const char* name;
    long sec, usec;
    const char* expected;
};

class Stamp : public testing::TestWithParam<StampCase> {};

// The fields are plain numbers: 42 microseconds print as "ms : 42", not 000042, so the label says
// ms while the unit is the microsecond.
TEST_P(Stamp, PrintsSecondsAndMicrosecondsWithoutPadding)
{
    NEED_SHIM();
    const StampCase& c = GetParam();
    Options o = pinned(c.sec, c.usec);
    o.args = {"tprintf", "bonjour %s\n", "toi"};
    Result r = run(probe("ipc_probe"), o);
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Pinned, Stamp,
    testing::Values(
        StampCase{"microseconds_42", 1700000000, 42, "s : 1700000000: ms : 42: bonjour toi\n"},
        StampCase{"half_second", 1700000000, 500000, "s : 1700000000: ms : 500000: bonjour toi\n"},
        StampCase{"whole_second", 1700000001, 0, "s : 1700000001: ms : 0: bonjour toi\n"},
        StampCase{"epoch", 0, 999999, "s : 0: ms : 999999: bonjour toi\n"}),
    [](const testing::TestParamInfo<StampCase>& i) { return i.param.name; });

// One row may hold several probe commands, run in a single process; expected is compared with the
// whole of its stdout, so each row spells the stamps out too.
struct MessageCase {
    const char* name;
    std::vector<std::string> args;
    const char* expected;  // after the pinned stamp "s : 5: ms : 7: "
};

class Message : public testing::TestWithParam<MessageCase> {};

TEST_P(Message, IsPrintedAfterTheStamp)
{
    NEED_SHIM();
    const MessageCase& c = GetParam();
    Options o = pinned(5, 7);
    o.args = c.args;
    Result r = run(probe("ipc_probe"), o);
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pinned, Message,
    testing::Values(
        // Without its own newline the message leaves the next output on its line.
        MessageCase{"no_newline",
                    {"tprintf_bare", "sans fin", "tprintf_bare", "suite\n"},
                    "s : 5: ms : 7: sans fins : 5: ms : 7: suite\n"},
        MessageCase{"empty", {"tprintf_bare", ""}, "s : 5: ms : 7: "},
        MessageCase{
            "doubled_percent", {"tprintf_bare", "100%% pris\n"}, "s : 5: ms : 7: 100% pris\n"},
        // A '%' that formatting produced is not read as a directive again.
        MessageCase{"percent_from_argument",
                    {"tprintf", "<%s>\n", "%d %s %n"},
                    "s : 5: ms : 7: <%d %s %n>\n"}),
    [](const testing::TestParamInfo<MessageCase>& i) { return i.param.name; });

TEST(Tprintf, CutsALongMessageTo999Characters)
{
    NEED_SHIM();
    // The lengths straddle the bound: 998 and 999 pass whole, 1000 and 3000 are both cut to 999.
    for (int n : {998, 999, 1000, 3000}) {
        Options o = pinned(5, 7);
        o.args = {"tprintf_long", std::to_string(n)};
        Result r = run(probe("ipc_probe"), o);
        ASSERT_TRUE(r.exited && r.status == 0) << n << ": " << describe(r);
        size_t kept = static_cast<size_t>(std::min(n, 999));
        // The 15 characters of the stamp are not part of the 999, and ret counts what was printed:
        // 1000 asked for gives 15 + 999 = 1014.
        std::string line = "s : 5: ms : 7: " + std::string(kept, 'x');
        EXPECT_EQ(r.out, line + "ret=" + std::to_string(line.size()) + "\n") << n;
    }
}

TEST(Tprintf, StampIsTheTimeOfDay)
{
    // Unpinned: the stamp is the real clock, read before the message.
    auto before = std::chrono::system_clock::now();
    Options o;
    o.args = {"tprintf", "maintenant\n", "--"};
    Result r = run(probe("ipc_probe"), o);
    auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    std::vector<Line> l = parseToolkit(r.out);
    ASSERT_EQ(l.size(), 1u) << r.out;
    ASSERT_TRUE(l[0].trace) << r.out;
    EXPECT_EQ(l[0].text, "maintenant");
    double t = l[0].time();
    auto secs = [](auto tp) {
        return std::chrono::duration<double>(tp.time_since_epoch()).count();
    };
    // The stamp drops what is below a microsecond, so it can read slightly earlier than before;
    // the millisecond also covers rounding in the doubles.
    EXPECT_GE(t, secs(before) - 0.001);
    EXPECT_LE(t, secs(after) + 0.001);
}

}  // namespace
