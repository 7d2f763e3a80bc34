// veilleur: ended by SIGUSR1 from its handler, or by SIGINT; and its waiting
// burns a processor where dormeur's does not.

#include "harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <thread>

using namespace harness;

namespace {

std::string file(const char* name)
{
    return expected("veilleur", name);
}

Options terminal()
{
    Options o;
    o.input = Input::Pty;
    return o;
}

// ThreadSanitizer runs a handler at the program's next intercepted call,
// which an empty loop never makes: there SIGUSR1 never reaches the handler.
#define NEED_HANDLER_WHILE_SPINNING() \
    SKIP_UNDER_TSAN("a handler runs only at the next intercepted call, and the loop makes none")

TEST(Veilleur, UsrOneEndsItFromItsHandlerWith0)
{
    NEED_HANDLER_WHILE_SPINNING();
    Process p(bin("veilleur"), terminal());
    ASSERT_TRUE(p.waitCaught(SIGUSR1));
    ASSERT_TRUE(p.waitOutput("Attente active\n"));
    p.kill(SIGUSR1);
    Result r = p.wait(seconds(30));

    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, file("woken.out"));
    EXPECT_EQ(r.err, "");
}

TEST(Veilleur, InterruptKeyEndsItByDefault)
{
    Process p(bin("veilleur"), terminal());
    ASSERT_TRUE(p.waitOutput("Attente active\n"));
    p.write("\x03");
    Result r = p.wait(seconds(30));

    EXPECT_EQ(r.signal, SIGINT) << describe(r);
    EXPECT_EQ(r.out, file("spinning.out"));
    EXPECT_EQ(r.err, "");
}

TEST(Veilleur, SpinsOnAProcessorWhereDormeurSleeps)
{
    NEED_HANDLER_WHILE_SPINNING();
    Process veilleur(bin("veilleur"), terminal());
    Process dormeur(bin("dormeur"), terminal());
    ASSERT_TRUE(veilleur.waitOutput("Attente active\n"));
    ASSERT_TRUE(dormeur.waitOutput("(attente passive)\n"));
    ASSERT_TRUE(dormeur.waitSleeping());

    // What is measured is the waiting itself: two seconds of it.
    long v0 = veilleur.cpuTicks(), d0 = dormeur.cpuTicks();
    auto start = Clock::now();
    std::this_thread::sleep_for(seconds(2));
    long v1 = veilleur.cpuTicks(), d1 = dormeur.cpuTicks();
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double hz = static_cast<double>(sysconf(_SC_CLK_TCK));

    // A whole processor when there is one to spare; a quarter holds even on
    // a loaded machine.
    // cpuTicks reads /proc afresh at each call: the values differ over time.
    // cppcheck-suppress duplicateExpression
    EXPECT_GE((v1 - v0) / hz, 0.25 * wall) << "veilleur used " << (v1 - v0) << " ticks";
    // cppcheck-suppress knownConditionTrueFalse
    EXPECT_EQ(d1, d0) << "dormeur used processor time while asleep";

    veilleur.kill(SIGUSR1);
    dormeur.kill(SIGUSR1);
    Result rv = veilleur.wait(seconds(30)), rd = dormeur.wait(seconds(30));
    EXPECT_TRUE(rv.exited && rv.status == 0) << describe(rv);
    EXPECT_TRUE(rd.exited && rd.status == 0) << describe(rd);
}

// Signals whose default action is to do nothing, sent in bursts.
constexpr int kIgnoredByDefault[] = {SIGWINCH, SIGCHLD, SIGURG, SIGCONT};

void ignoredStorm(Process& p)
{
    for (int burst = 0; burst < 10; ++burst)
        for (int i = 0; i < 25; ++i)
            for (int sig : kIgnoredByDefault)
                p.kill(sig);
}

TEST(Veilleur, StormOfIgnoredSignalsLeavesItSpinning)
{
    NEED_HANDLER_WHILE_SPINNING();
    Process p(bin("veilleur"), terminal());
    ASSERT_TRUE(p.waitCaught(SIGUSR1));
    ASSERT_TRUE(p.waitOutput("Attente active\n"));

    ignoredStorm(p);  // a thousand signals
    // Still spinning: it keeps using the processor and prints nothing more.
    long before = p.cpuTicks();
    EXPECT_TRUE(waitUntil([&] { return p.cpuTicks() > before + 10; }, seconds(10)));
    EXPECT_EQ(p.out(), file("spinning.out"));

    p.kill(SIGUSR1);
    Result r = p.wait(seconds(30));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, file("woken.out"));
    EXPECT_EQ(r.err, "");
}

}  // namespace
