// neant: no output, no input taken, status 0.

#include "harness.h"

#include <gtest/gtest.h>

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
    o.input_bytes = "rien\n";
    o.args = {"-c", "\"$0\"; s=$?; cat; exit $s", bin("neant")};
    Result r = run("/bin/sh", o, seconds(30));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, "rien\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
