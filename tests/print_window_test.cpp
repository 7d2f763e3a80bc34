// carres, dormeur and veilleur block SIGUSR1 while their main flow prints,
// because the handler prints on the same stream. The window is a few
// microseconds wide, so the shim holds the program halfway through that
// print (the first half of the text already in the stream); SIGUSR1 is sent
// there, and the program let go on. The print must come out whole, with the
// handler's lines after it, or not at all once the program is ending.

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <csignal>
#include <string>

using namespace harness;

namespace {

#ifdef SYS_pause
constexpr long kPause = SYS_pause;
#else
constexpr long kPause = SYS_ppoll;  // pause() on architectures without it
#endif

std::string carresHandlerRun()
{
    std::string run = expected("carres", "handler.out");
    for (int i = 0; i < 500000; ++i)
        run += "lol";
    return run;
}

struct WindowCase {
    const char* name;
    const char* program;
    std::string input;     // standard input bytes
    harness::Stop held;    // where the print is held halfway
    bool wake_before;      // a first SIGUSR1 once in pause, before the hold
    bool wake_after;       // another SIGUSR1 once in pause after the hold
    std::string (*out)();  // the whole of standard output
};

class SignalDuringPrint : public testing::TestWithParam<WindowCase> {};

TEST_P(SignalDuringPrint, WaitsForThePrintToEnd)
{
    NEED_SHIM();
    const WindowCase& c = GetParam();
    Options o;
    o.input = c.input.empty() ? Input::Null : Input::Bytes;
    o.input_bytes = c.input;
    o.stops = {c.held};
    Process p(bin(c.program), o);
    ASSERT_TRUE(p.waitCaught(SIGUSR1));
    auto inPause = [&] { return p.syscall() == kPause; };
    if (c.wake_before) {
        ASSERT_TRUE(waitUntil(inPause));
        p.kill(SIGUSR1);
    }

    ASSERT_TRUE(p.waitStopped()) << "never held in " << c.held.call;
    p.kill(SIGUSR1);
    p.kill(SIGCONT);

    if (c.wake_after) {
        // The held signal has run the handler before the pause, which now
        // waits for a second one.
        ASSERT_TRUE(waitUntil(inPause));
        p.kill(SIGUSR1);
    }
    Result r = p.wait(seconds(60));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    std::string want = c.out();
    if (r.out != want) {
        size_t at = 0;
        while (at < want.size() && at < r.out.size() && want[at] == r.out[at])
            ++at;
        ADD_FAILURE() << "outputs part at byte " << at << ": expected ..."
                      << want.substr(at < 20 ? 0 : at - 20, 80) << "\ngot ..."
                      << r.out.substr(at < 20 ? 0 : at - 20, 80);
    }
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SignalDuringPrint,
    testing::Values(
        // The fifth square, 65536, held after "655".
        WindowCase{"carres_square",
                   "carres",
                   "abcd",
                   {"printf", 5},
                   false,
                   false,
                   [] { return expected("carres", "five_squares.out") + carresHandlerRun(); }},
        WindowCase{"dormeur_first_line",
                   "dormeur",
                   "",
                   {"puts", 1},
                   false,
                   true,
                   [] { return expected("dormeur", "woken_twice.out"); }},
        // Once woken it prints until it ends: a later SIGUSR1 stays held.
        WindowCase{"dormeur_last_lines",
                   "dormeur",
                   "",
                   {"puts", 2},
                   true,
                   false,
                   [] { return expected("dormeur", "woken.out"); }},
        WindowCase{"veilleur_first_line",
                   "veilleur",
                   "",
                   {"puts", 1},
                   false,
                   false,
                   [] { return expected("veilleur", "woken.out"); }}),
    [](const testing::TestParamInfo<WindowCase>& i) { return i.param.name; });

}  // namespace
