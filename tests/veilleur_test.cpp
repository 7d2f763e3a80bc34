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

TEST(Veilleur, UsrOneEndsItFromItsHandlerWith0)
{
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
    EXPECT_GE((v1 - v0) / hz, 0.25 * wall) << "veilleur used " << (v1 - v0) << " ticks";
    EXPECT_EQ(d1, d0) << "dormeur used processor time while asleep";

    veilleur.kill(SIGUSR1);
    dormeur.kill(SIGUSR1);
    Result rv = veilleur.wait(seconds(30)), rd = dormeur.wait(seconds(30));
    EXPECT_TRUE(rv.exited && rv.status == 0) << describe(rv);
    EXPECT_TRUE(rd.exited && rd.status == 0) << describe(rd);
}

}  // namespace
