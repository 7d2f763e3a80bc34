// The harness's own parsing and matching: a fault here would hide faults in
// every program test.

#include "harness.h"

#include <gtest/gtest.h>

using namespace harness;

namespace {

// One row of the stamp table: toolkit picks the parser that reads the line, trace is the verdict
// expected of it.
struct StampCase {
    const char* name;
    const char* line;
    bool toolkit;
    bool trace;
};

class Stamp : public testing::TestWithParam<StampCase> {};

TEST_P(Stamp, IsWellFormedOnlyWithPlainDecimalFields)
{
    const StampCase& c = GetParam();
    std::vector<Line> l = c.toolkit ? parseToolkit(c.line) : parseThreads(c.line);
    // Fatal on failure, since l[0] is read next. It also checks that the final newline does not
    // produce an extra empty line.
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].trace, c.trace) << c.line;
}

// The last row gives the toolkit parser a stamp that only the thread parser accepts. The lambda
// makes each name a test suffix, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Harness, Stamp,
    testing::Values(StampCase{"toolkit", "s : 12: ms : 42: x\n", true, true},
                    StampCase{"toolkit_zero_usec", "s : 12: ms : 0: x\n", true, true},
                    StampCase{"toolkit_padded_usec", "s : 12: ms : 000042: x\n", true, false},
                    StampCase{"toolkit_usec_too_big", "s : 12: ms : 1000000: x\n", true, false},
                    StampCase{"toolkit_no_blank", "s : 12: ms : 42:x\n", true, false},
                    StampCase{"threads", "12:42: x\n", false, true},
                    StampCase{"threads_padded", "12:042: x\n", false, false},
                    StampCase{"threads_as_toolkit", "12:42: x\n", true, false}),
    [](const testing::TestParamInfo<StampCase>& i) { return i.param.name; });

TEST(Harness, ParsesStampAndTextOfEachLine)
{
    // Three lines: a full stamp, plain text that merely ends in a colon and a blank, and an
    // unterminated line whose stamp has nothing after it.
    std::vector<Line> l = parseToolkit("s : 7: ms : 500000: un\netat : \ns : 8: ms : 1: ");
    ASSERT_EQ(l.size(), 3u);
    EXPECT_TRUE(l[0].trace);
    EXPECT_EQ(l[0].sec, 7);
    EXPECT_EQ(l[0].usec, 500000);
    EXPECT_EQ(l[0].text, "un");
    // 7 + 500000 / 1e6 = 7.5.
    EXPECT_DOUBLE_EQ(l[0].time(), 7.5);
    EXPECT_FALSE(l[1].trace);
    EXPECT_EQ(l[1].text, "etat : ");
    EXPECT_TRUE(l[2].trace);
    EXPECT_EQ(l[2].text, "");
}

// One row of the template table: matches says whether actual must fit tmpl.
struct MatchCase {
    const char* name;
    const char* tmpl;
    const char* actual;
    bool matches;
};

class Template : public testing::TestWithParam<MatchCase> {};

TEST_P(Template, MatchesExactBytesAndHoles)
{
    const MatchCase& c = GetParam();
    // Made anew for each case, so that nothing bound by one row reaches another; PID alone starts
    // out bound, and {ID} and {N} take the first number they meet.
    Bindings b{{"PID", "77"}};
    // matchTemplate() returns a message on failure and nothing on success, hence the negation.
    EXPECT_EQ(!matchTemplate(c.tmpl, c.actual, b).has_value(), c.matches)
        << c.tmpl << " / " << c.actual;
}

// A table: one case per line, as written.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Harness, Template,
    testing::Values(
        MatchCase{"exact", "a b \n", "a b \n", true},
        MatchCase{"trailing_blank_matters", "a b \n", "a b\n", false},
        MatchCase{"final_newline_matters", "a\n", "a", false},
        MatchCase{"extra_line", "a\n", "a\nb\n", false},
        MatchCase{"stamp_holes", "s : {S}: ms : {US}: x\n", "s : 5: ms : 99: x\n", true},
        MatchCase{"stamp_hole_rejects_padding", "s : {S}: ms : {US}: x\n", "s : 5: ms : 099: x\n",
                  false},
        MatchCase{"binding_repeats", "{ID} {ID}\n", "3 3\n", true},
        MatchCase{"binding_differs", "{ID} {ID}\n", "3 4\n", false},
        MatchCase{"preset_binding", "pid {PID}\n", "pid 77\n", true},
        MatchCase{"preset_binding_differs", "pid {PID}\n", "pid 78\n", false},
        MatchCase{"negative_number", "n={N}\n", "n=-3\n", true},
        MatchCase{"hole_needs_digits", "n={N}\n", "n=\n", false},
        MatchCase{"raw_byte", "d\x92" "ecrire\n", "d\x92" "ecrire\n", true},
        MatchCase{"raw_byte_differs", "d\x92" "ecrire\n", "d'ecrire\n", false}),
    [](const testing::TestParamInfo<MatchCase>& i) { return i.param.name; });
// clang-format on

std::string who(const std::string& l)
{
    // rfind() with position 0 tests the prefix only. A line such as "-" gets "", which puts it
    // among the lines of no actor.
    return l.rfind("A", 0) == 0 ? "A" : l.rfind("B", 0) == 0 ? "B" : "";
}

TEST(Harness, InterleavedKeepsEachActorsOrder)
{
    // Actor A owns A1 then A2, actor B owns B1 then B2, and "-" belongs to nobody.
    const std::string tmpl = "A1\nA2\nB1\n-\nB2\n";
    Bindings b;
    // Accepted: B1 comes before A1 and "-" has moved, but A1 still precedes A2 and B1 precedes B2.
    EXPECT_FALSE(matchInterleaved(tmpl, "B1\nA1\n-\nB2\nA2\n", who, b).has_value());
    // Refused: A's own two lines are swapped.
    EXPECT_TRUE(matchInterleaved(tmpl, "A2\nA1\nB1\n-\nB2\n", who, b).has_value());
    // Refused here for a missing "-", and below for one too many: lines of no actor may move, but
    // their number must agree.
    EXPECT_TRUE(matchInterleaved(tmpl, "A1\nA2\nB1\nB2\n", who, b).has_value());
    EXPECT_TRUE(matchInterleaved(tmpl, "A1\nA2\nB1\n-\n-\nB2\n", who, b).has_value());
}

}  // namespace

namespace {

// A failure names the first differing line and the byte of the output where
// it parts from the template, so that a reader finds it in a long output.
TEST(Harness, MismatchNamesTheLineAndTheByteWhereTheOutputParts)
{
    Bindings b;
    std::optional<std::string> diff = matchTemplate("a\ns : {S}: bc\n", "a\ns : 12: bd\n", b);
    ASSERT_TRUE(diff.has_value());
    // The byte is counted from 0 over the whole output, not the template: "a\n" takes 2 bytes and
    // the wrong "d" is at index 9 of its line, so 2 + 9 = 11. Only the message's first line is
    // compared.
    EXPECT_EQ(diff->substr(0, diff->find('\n')),
              "line 2, byte 11: expected \"s : {S}: bc\", got \"s : 12: bd\"");
    // The output stops after 2 bytes, so the missing line is reported at byte 2 with a placeholder
    // for its text.
    diff = matchTemplate("a\nb\n", "a\n", b);
    ASSERT_TRUE(diff.has_value());
    EXPECT_EQ(diff->substr(0, diff->find('\n')),
              "line 2, byte 2: expected \"b\", got \"<nothing>\"");
    // The line number counts within the actor, the byte within the whole output: "A3" is A's
    // second line but the third overall, and its "3" follows "B1\nA1\nA", which is 7 bytes.
    diff = matchInterleaved("A1\nB1\nA2\n", "B1\nA1\nA3\n", who, b);
    ASSERT_TRUE(diff.has_value());
    EXPECT_EQ(diff->substr(0, diff->find('\n')),
              "actor A, its line 2, byte 7: expected \"A2\", got \"A3\"");
}

}  // namespace
