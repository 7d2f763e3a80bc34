// dormeur: woken by SIGUSR1, not by a signal ignored by default, ended by
// SIGINT; a failing pause.

#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace harness;

namespace {

std::string file(const char* name)
{
    return expected("dormeur", name);
}

TEST(Dormeur, UsrOneWakesItAndItEndsWith0)
{
    Process p(bin("dormeur"));
    ASSERT_TRUE(p.waitCaught(SIGUSR1));
    // Its only sleep is the pause.
    ASSERT_TRUE(p.waitSleeping());
    p.kill(SIGUSR1);
    Result r = p.wait(seconds(30));

    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, file("woken.out"));
    EXPECT_EQ(r.err, "");
}

TEST(Dormeur, SignalIgnoredByDefaultNeitherWakesNorEndsIt)
{
    Process p(bin("dormeur"));
    ASSERT_TRUE(p.waitCaught(SIGUSR1));
    ASSERT_TRUE(p.waitSleeping());
    std::string switches = p.procStatus("voluntary_ctxt_switches");
    ASSERT_NE(switches, "");

    // A window resize. Had it woken the process, the process would have run
    // and gone back to sleep (one more switch) or ended (no status at all).
    p.kill(SIGWINCH);
    EXPECT_FALSE(waitUntil([&] { return p.procStatus("voluntary_ctxt_switches") != switches; },
                           milliseconds(500)))
        << "SIGWINCH woke it";

    p.kill(SIGUSR1);
    Result r = p.wait(seconds(30));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, file("woken.out"));
    EXPECT_EQ(r.err, "");
}

TEST(Dormeur, InterruptKeyEndsItByDefault)
{
    Options o;
    o.input = Input::Pty;
    Process p(bin("dormeur"), o);
    ASSERT_TRUE(p.waitOutput("(attente passive)\n"));
    ASSERT_TRUE(p.waitSleeping());
    p.write("\x03");
    Result r = p.wait(seconds(30));

    EXPECT_EQ(r.signal, SIGINT) << describe(r);
    EXPECT_EQ(r.out, file("asleep.out"));
    EXPECT_EQ(r.err, "");
}

TEST(Dormeur, PauseFailureIsReportedAndEndsWith1)
{
    NEED_SHIM();
    Options o;
    o.faults = {{"pause", 1, 0}};
    Result r = run(bin("dormeur"), o, seconds(30));

    EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.out, file("asleep.out"));
    EXPECT_EQ(r.err, file("pause_failed.err"));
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

TEST(Dormeur, StormOfIgnoredSignalsLeavesItAsleep)
{
    // On a terminal its first line shows at once.
    Options o;
    o.input = Input::Pty;
    Process p(bin("dormeur"), o);
    ASSERT_TRUE(p.waitCaught(SIGUSR1));
    ASSERT_TRUE(p.waitSleeping());
    std::string switches = p.procStatus("voluntary_ctxt_switches");

    ignoredStorm(p);  // a thousand signals
    // Still in its pause: never woken (no switch), nothing printed.
    EXPECT_FALSE(waitUntil([&] { return p.procStatus("voluntary_ctxt_switches") != switches; },
                           milliseconds(500)))
        << "the storm woke it";
    EXPECT_EQ(p.out(), file("asleep.out"));

    p.kill(SIGUSR1);
    Result r = p.wait(seconds(30));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, file("woken.out"));
    EXPECT_EQ(r.err, "");
}

}  // namespace
