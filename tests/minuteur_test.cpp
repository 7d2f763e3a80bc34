// minuteur on a terminal, as a user answers it: in time, too late, not at
// all; at end of input; interrupted; with an alarm that cannot be armed.

#include "harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

using namespace harness;

namespace {

const char* const QUESTION_END = "(o/n) ?\n";

std::string file(const char* name)
{
    return *name ? expected("minuteur", name) : std::string();
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Options terminal()
{
    Options o;
    o.input = Input::Pty;
    return o;
}

struct TypedCase {
    const char* name;
    const char* keys;  // typed once the question is shown and the read waits
    const char* out;   // expected files, "" for nothing
    const char* err;
    int status;  // exit status, or -1 when ended by `signal`
    int signal;
};

class Typed : public testing::TestWithParam<TypedCase> {};

TEST_P(Typed, DecidesOnTheFirstByteAtOnce)
{
    const TypedCase& c = GetParam();
    Process p(bin("minuteur"), terminal());
    ASSERT_TRUE(p.waitOutput(QUESTION_END));
    ASSERT_TRUE(p.waitSleeping());
    auto typed = Clock::now();
    p.write(c.keys);
    Result r = p.wait(seconds(30));

    if (c.status >= 0)
        EXPECT_EQ(describe(r), "exited " + std::to_string(c.status));
    else
        EXPECT_EQ(r.signal, c.signal) << describe(r);
    Bindings b;
    EXPECT_EQ(matchTemplate(file(c.out), r.out, b), std::nullopt);
    EXPECT_EQ(r.err, file(c.err));
    // Decided on the key, long before the alarm could have said anything.
    EXPECT_LT(secondsSince(typed), 5.0);
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, Typed,
    testing::Values(TypedCase{"o_then_enter", "o\n", "answered_o.out", "", 0, 0},
                    // Only the first byte counts: "oui" is an o.
                    TypedCase{"oui", "oui\n", "answered_o.out", "", 0, 0},
                    TypedCase{"n_then_enter", "n\n", "question.out", "refused.err", 2, 0},
                    TypedCase{"enter_alone", "\n", "question.out", "refused.err", 2, 0},
                    TypedCase{"capital_o", "O\n", "question.out", "refused.err", 2, 0},
                    // Ctrl-D on an empty line: end of input, no byte.
                    TypedCase{"end_of_input_key", "\x04", "question.out", "refused.err", 2, 0},
                    // Ctrl-C: SIGINT to the foreground process, its default action.
                    TypedCase{"interrupt_key", "\x03", "question.out", "", -1, SIGINT}),
    [](const testing::TestParamInfo<TypedCase>& i) { return i.param.name; });

TEST(Minuteur, SilenceLetsTheAlarmAnswerOAfterTenSeconds)
{
    Process p(bin("minuteur"), terminal());
    ASSERT_TRUE(p.waitOutput(QUESTION_END));
    auto shown = Clock::now();
    // No key at all: the alarm ends the read, and nothing else is awaited.
    Result r = p.wait(seconds(30));
    double waited = secondsSince(shown);

    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    Bindings b;
    EXPECT_EQ(matchTemplate(file("silence.out"), r.out, b), std::nullopt);
    EXPECT_EQ(r.err, "");
    // Ten seconds counted from the question on the screen.
    EXPECT_GE(waited, 9.8);
    EXPECT_LT(waited, 12.0);
}

struct NoInputCase {
    const char* name;
    Input input;
    const char* input_file = "";  // for Input::File
};

class NoInput : public testing::TestWithParam<NoInputCase> {};

TEST_P(NoInput, IsRefusedAtOnce)
{
    auto started = Clock::now();
    Options o;
    o.input = GetParam().input;
    o.input_file = GetParam().input_file;
    Result r = run(bin("minuteur"), o, seconds(30));

    EXPECT_TRUE(r.exited && r.status == 2) << describe(r);
    Bindings b;
    EXPECT_EQ(matchTemplate(file("question.out"), r.out, b), std::nullopt);
    EXPECT_EQ(r.err, file("refused.err"));
    EXPECT_LT(secondsSince(started), 5.0);
}

INSTANTIATE_TEST_SUITE_P(Minuteur, NoInput,
                         testing::Values(NoInputCase{"null_device", Input::Null},
                                         NoInputCase{"empty_pipe", Input::Bytes},
                                         NoInputCase{"closed", Input::Closed},
                                         // A directory: the read fails with EISDIR.
                                         NoInputCase{"read_error", Input::File, "/"}),
                         [](const testing::TestParamInfo<NoInputCase>& i) { return i.param.name; });

TEST(Minuteur, ReadsOneByteAndLeavesTheRestOfTheLine)
{
    // Whatever follows in the same shell reads what minuteur did not take.
    Options o;
    o.input = Input::Bytes;
    o.input_bytes = "oui\n";
    o.args = {"-c", "\"$0\"; s=$?; cat; exit $s", bin("minuteur")};
    Result r = run("/bin/sh", o, seconds(30));

    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    Bindings b;
    EXPECT_EQ(matchTemplate(file("rest_unread.out"), r.out, b), std::nullopt);
    EXPECT_EQ(r.err, "");
}

TEST(Minuteur, AlarmThatCannotBeArmedIsReportedAndEndsWith1)
{
    NEED_SHIM();
    Options o = terminal();
    o.faults = {{"alarm", 1, 0}};
    auto started = Clock::now();
    // Nothing is typed: the program must end without waiting for a key.
    Result r = run(bin("minuteur"), o, seconds(30));

    EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
    Bindings b;
    EXPECT_EQ(matchTemplate(file("question.out"), r.out, b), std::nullopt);
    EXPECT_EQ(r.err, file("alarm_failed.err"));
    EXPECT_LT(secondsSince(started), 5.0);
}

// Bytes a terminal would not send, and lines far longer than a buffer: only
// the first byte counts, at once, whatever follows.
struct BytesCase {
    const char* name;
    std::string bytes;
    bool accepted;
};

class FedBytes : public testing::TestWithParam<BytesCase> {};

TEST_P(FedBytes, DecideOnTheFirstByte)
{
    const BytesCase& c = GetParam();
    std::string input = testing::TempDir() + "minuteur_" + c.name + "." + std::to_string(getpid());
    {
        std::ofstream f(input, std::ios::binary);
        f << c.bytes;
    }
    auto started = Clock::now();
    Options o;
    o.input = Input::File;
    o.input_file = input;
    Result r = run(bin("minuteur"), o, seconds(30));
    std::remove(input.c_str());

    Bindings b;
    if (c.accepted) {
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_EQ(matchTemplate(file("answered_o.out"), r.out, b), std::nullopt);
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_TRUE(r.exited && r.status == 2) << describe(r);
        EXPECT_EQ(matchTemplate(file("question.out"), r.out, b), std::nullopt);
        EXPECT_EQ(r.err, file("refused.err"));
    }
    EXPECT_LT(secondsSince(started), 5.0);
}

INSTANTIATE_TEST_SUITE_P(
    Minuteur, FedBytes,
    testing::Values(BytesCase{"nul_byte", std::string("\0o\n", 3), false},
                    BytesCase{"high_bytes", "\xff\xfe\x80o\n", false},
                    BytesCase{"o_then_binary", std::string("o\0\xff\x80\x1b[2J", 8), true},
                    BytesCase{"long_line_of_o", std::string(1 << 20, 'o') + "\n", true},
                    BytesCase{"long_line_of_x", std::string(1 << 20, 'x') + "\n", false}),
    [](const testing::TestParamInfo<BytesCase>& i) { return i.param.name; });

}  // namespace
