// neant: no output, no input taken, no IPC object touched, status 0.

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

using namespace harness;

namespace {

TEST(Neant, EndsAtOnceWithoutOutput)
{
    Result r = run(bin("neant"), {}, seconds(30));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, expected("neant", "silent.out"));
    EXPECT_EQ(r.err, expected("neant", "silent.err"));
}

TEST(Neant, LeavesItsInputUnread)
{
    // What follows in the same shell still finds every byte.
    Options o;
    o.input = Input::Bytes;
    o.input_bytes = "abc\n";
    o.args = {"-c", "\"$0\"; s=$?; cat; exit $s", bin("neant")};
    Result r = run("/bin/sh", o, seconds(30));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    expectInputLeft(r.out, 0, "abc\n");
    EXPECT_EQ(r.err, "");
}

TEST(Neant, TouchesNoIpcObject)
{
    NEED_PRIVATE_IPC();
    semSet(414, 1);
    semSet(417, 1);
    ASSERT_GE(shmget(115, 4, IPC_CREAT | 0666), 0);
    const std::string before = ipcObjects();
    Result r = run(bin("neant"), {}, seconds(30));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(ipcChanges(before, ipcObjects()), "");
}

}  // namespace
