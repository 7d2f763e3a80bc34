// carres: one square per character read, on a pipe and on a terminal; end of
// input; SIGUSR1 while it waits, and SIGUSR1 while its handler still prints.

#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using namespace harness;

namespace {

std::string file(const char* name)
{
    return expected("carres", name);
}

// One complete run of the handler: its three lines, then 500000 "lol" on one
// line that the next square ends.
std::string handlerRun()
{
    std::string run = file("handler.out");
    run.reserve(run.size() + size_t{3} * 500000);
    for (int i = 0; i < 500000; ++i)
        run += "lol";
    return run;
}

// Megabytes of output: a failure shows where the bytes part, not all of them.
void expectSameBytes(const std::string& want, const std::string& got)
{
    if (want == got)
        return;
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at])
        ++at;
    size_t from = at < 40 ? 0 : at - 40;
    ADD_FAILURE() << "outputs part at byte " << at << " (expected " << want.size() << " bytes, got "
                  << got.size() << ")\nexpected: ..." << want.substr(from, 80) << "\ngot:      ..."
                  << got.substr(from, 80);
}

struct PipeCase {
    const char* name;
    Input input;
    std::string bytes;
    const char* out;
    const char* input_file = "";  // for Input::File
};

class FromPipe : public testing::TestWithParam<PipeCase> {};

TEST_P(FromPipe, PrintsOneSquarePerByteAndEndsWithInput)
{
    const PipeCase& c = GetParam();
    Options o;
    o.input = c.input;
    o.input_bytes = c.bytes;
    o.input_file = c.input_file;
    // Missing the end of input would print zeros for ever.
    o.output_limit = 4096;
    Result r = run(bin("carres"), o, seconds(30));

    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, file(c.out));
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Carres, FromPipe,
    testing::Values(PipeCase{"no_input", Input::Null, "", "one_square.out"},
                    // A read error ends it like the end of input.
                    PipeCase{"closed_input", Input::Closed, "", "one_square.out"},
                    PipeCase{"six_letters", Input::Bytes, "abcdef", "seven_squares.out"},
                    PipeCase{"six_newlines", Input::Bytes, "\n\n\n\n\n\n", "seven_squares.out"},
                    // 65536 squared wraps to 0, and 0 stays 0.
                    PipeCase{"nine_bytes", Input::Bytes, "x\ny\n\nz12\n", "ten_squares.out"},
                    // Any byte is a step, NUL and bytes above 0x7f included.
                    PipeCase{"six_binary_bytes", Input::Bytes,
                             std::string("\0\xff\x80\x01\x7f\x1b", 6), "seven_squares.out"},
                    // A directory as input: the read fails with EISDIR.
                    PipeCase{"input_that_fails", Input::File, "", "one_square.out", "/"}),
    [](const testing::TestParamInfo<PipeCase>& i) { return i.param.name; });

Options terminal()
{
    Options o;
    o.input = Input::Pty;
    return o;
}

TEST(Carres, StepsOncePerKeyAsTheUserTypes)
{
    Process p(bin("carres"), terminal());
    // The first square comes before any key.
    ASSERT_TRUE(p.waitOutput("2 \n"));
    ASSERT_TRUE(p.waitSleeping());
    EXPECT_EQ(p.out(), "2 \n");

    // A letter and Enter: two steps.
    p.write("a\n");
    ASSERT_TRUE(p.waitOutput("16 \n"));
    ASSERT_TRUE(p.waitSleeping());
    EXPECT_EQ(p.out(), "2 \n4 \n16 \n");

    // Enter alone: one step.
    p.write("\n");
    ASSERT_TRUE(p.waitOutput("256 \n"));
    ASSERT_TRUE(p.waitSleeping());
    EXPECT_EQ(p.out(), "2 \n4 \n16 \n256 \n");

    p.write("bc\n");
    ASSERT_TRUE(p.waitOutput("0 \n0 \n"));
    ASSERT_TRUE(p.waitSleeping());

    // Ctrl-D on an empty line: end of input.
    p.write("\x04");
    Result r = p.wait(seconds(30));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, file("seven_squares.out"));
    EXPECT_EQ(r.err, "");
}

// ThreadSanitizer's signal() leaves SA_RESTART out, so there the read that
// the handler interrupts fails instead of going on.
#define NEED_RESTARTED_READ() \
    SKIP_UNDER_TSAN("its signal() installs the handler without SA_RESTART")

TEST(Carres, UsrOneWhileWaitingRunsTheHandlerAndTheWaitGoesOn)
{
    NEED_RESTARTED_READ();
    Process p(bin("carres"), terminal());
    ASSERT_TRUE(p.waitCaught(SIGUSR1));
    ASSERT_TRUE(p.waitOutput("2 \n"));
    ASSERT_TRUE(p.waitSleeping());

    size_t runs = 0;
    for (const char* square : {"4 \n", "16 \n"}) {
        p.kill(SIGUSR1);
        ASSERT_TRUE(p.waitOutput("et fin\n", seconds(10), ++runs));
        // SIGUSR1 is blocked for as long as the handler runs; then the
        // process waits again for the same key.
        ASSERT_TRUE(p.waitBlocked(SIGUSR1, false, seconds(30)));
        ASSERT_TRUE(p.waitSleeping());
        p.write("\n");
        ASSERT_TRUE(p.waitOutput(square));
        ASSERT_TRUE(p.waitSleeping());
    }

    // Ctrl-C: SIGINT's default action, no handler line.
    p.write("\x03");
    Result r = p.wait(seconds(30));
    EXPECT_EQ(r.signal, SIGINT) << describe(r);
    // The next square follows the last "lol" on its line.
    std::string run = handlerRun();
    expectSameBytes("2 \n" + run + "4 \n" + run + "16 \n", r.out);
    EXPECT_EQ(r.err, "");
}

// A named pipe in a directory of its own, opened for reading without waiting
// for a writer; removed with the test.
struct Fifo {
    char dir[32] = "/tmp/carres_XXXXXX";
    std::string path;
    int rd = -1;

    Fifo()
    {
        if (!mkdtemp(dir))
            return;
        path = std::string(dir) + "/stdout";
        if (mkfifo(path.c_str(), 0600) == 0)
            rd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    ~Fifo()
    {
        if (rd >= 0)
            close(rd);
        if (!path.empty()) {
            unlink(path.c_str());
            rmdir(dir);
        }
    }
};

TEST(Carres, SignalsDuringTheHandlerAreHeldAndRunItOnceMore)
{
    NEED_RESTARTED_READ();
    // Standard output is a FIFO that the test drains only later: the
    // handler's megabyte and a half fills it and holds the first run in the
    // middle of its "lol", where the next signals must find it.
    Fifo fifo;
    ASSERT_GE(fifo.rd, 0);

    Options o;
    o.input = Input::Pipe;
    o.stdout_file = fifo.path;
    Process p(bin("carres"), o);
    ASSERT_TRUE(p.waitCaught(SIGUSR1));
    ASSERT_TRUE(p.waitSleeping());

    p.kill(SIGUSR1);
    // Nothing is typed, so only the handler blocks SIGUSR1.
    ASSERT_TRUE(p.waitBlocked(SIGUSR1, true));
    p.kill(SIGUSR1);
    p.kill(SIGUSR1);
    p.write("x");
    p.closeInput();

    std::string out;
    char buf[65536];
    auto deadline = Clock::now() + seconds(60);
    for (;;) {
        struct pollfd pfd = {fifo.rd, POLLIN, 0};
        poll(&pfd, 1, 100);
        ssize_t n = read(fifo.rd, buf, sizeof buf);
        if (n == 0)
            break;  // the program closed its end
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        ASSERT_LT(Clock::now(), deadline) << "output still open after 60 s";
    }

    Result r = p.wait(seconds(30));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    // Two whole runs one after the other, never one inside the other; the
    // third signal, held with the second, adds nothing.
    std::string run = handlerRun();
    expectSameBytes("2 \n" + run + run + "4 \n", out);
    EXPECT_EQ(r.err, "");
}

// ---- Bad input, signal storm ---------------------------------------------------------

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Carres, VeryLongLineIsOneStepPerByte)
{
    // A mebibyte without a newline, then one: 1048577 steps after the 2.
    std::string input = testing::TempDir() + "carres_long." + std::to_string(getpid());
    std::string output = input + ".out";
    {
        std::ofstream f(input, std::ios::binary);
        f << std::string(1 << 20, 'x') << '\n';
    }
    Options o;
    o.input = Input::File;
    o.input_file = input;
    o.stdout_file = output;
    Result r = run(bin("carres"), o, seconds(60));
    std::string out = readAll(output);
    std::remove(input.c_str());
    std::remove(output.c_str());

    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    std::string want = "2 \n4 \n16 \n256 \n65536 \n";
    for (size_t i = 0; i < (1u << 20) + 1 - 4; ++i)
        want += "0 \n";
    expectSameBytes(want, out);
    EXPECT_EQ(r.err, "");
}

// A signal's bit in a mask field of /proc/<pid>/status.
bool inMask(const std::string& hex, int sig)
{
    return !hex.empty() && ((std::strtoull(hex.c_str(), nullptr, 16) >> (sig - 1)) & 1ULL);
}

TEST(Carres, ThousandSignalsInBurstsNeverNestTheHandler)
{
    NEED_RESTARTED_READ();
    std::string output = testing::TempDir() + "carres_storm." + std::to_string(getpid());
    Options o;
    o.input = Input::Pipe;
    o.stdout_file = output;
    Process p(bin("carres"), o);
    ASSERT_TRUE(p.waitCaught(SIGUSR1));
    ASSERT_TRUE(p.waitSleeping());

    // Back in its read: no handler running (SIGUSR1 not blocked), none held.
    auto idle = [&] {
        return p.procStatus("State").rfind('S', 0) == 0 &&
               !inMask(p.procStatus("SigBlk"), SIGUSR1) &&
               !inMask(p.procStatus("SigPnd"), SIGUSR1) && !inMask(p.procStatus("ShdPnd"), SIGUSR1);
    };
    constexpr int bursts = 20, per_burst = 50;
    for (int b = 0; b < bursts; ++b) {
        for (int i = 0; i < per_burst; ++i)
            p.kill(SIGUSR1);
        ASSERT_TRUE(waitUntil(idle, seconds(60))) << "after burst " << b;
    }
    p.closeInput();
    Result r = p.wait(seconds(30));
    std::string out = readAll(output);
    std::remove(output.c_str());

    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.err, "");
    // The 2, then whole runs one after the other: a nested run would cut
    // one in the middle of its "lol".
    std::string run = handlerRun();
    ASSERT_GT(out.size(), 3u);
    size_t runs = (out.size() - 3) / run.size();
    std::string want = "2 \n";
    for (size_t i = 0; i < runs; ++i)
        want += run;
    expectSameBytes(want, out);
    // Each burst runs the handler once, and once more for what it held.
    EXPECT_GE(runs, static_cast<size_t>(bursts));
    EXPECT_LE(runs, static_cast<size_t>(2 * bursts));
}

}  // namespace
