// Each program's main path with a standard output that refuses every byte:
// a pipe nobody reads any more (EPIPE, and SIGPIPE at its default action)
// and a full device (ENOSPC). The program must still end, without hanging,
// report nothing on standard error, and leave the IPC objects as a normal
// run would (or, ended by SIGPIPE, in a state the next run copes with).

#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

using namespace harness;

namespace {

constexpr key_t TOKEN = 414;
constexpr key_t QUEUE = 417;
constexpr key_t SEGMENT = 115;

enum class Sink { ClosedPipe, Full };

struct Path {
    const char* program;
    Input input;
    std::string bytes;
    std::function<void()> before;
    std::function<void(Process&)> drive;
    int status;  // exit status when not ended by SIGPIPE
    // The IPC objects afterwards; `piped` tells whether SIGPIPE ended it.
    std::function<void(bool piped)> after;
};

void nothing(bool)
{
}

// SIGUSR1 once the handler is installed and the process waits.
void usr1(Process& p)
{
    ASSERT_TRUE(p.waitCaught(SIGUSR1));
    ASSERT_TRUE(p.waitSleeping());
    p.kill(SIGUSR1);
}

std::vector<Path> paths()
{
    std::vector<Path> v;
    v.push_back({"alterneur", Input::Null, "", nullptr, nullptr, 0, [](bool piped) {
                     if (piped) {
                         // Ended at its first flush, before the fork: the set
                         // stays at 1, as after any other signal.
                         EXPECT_EQ(semValue(TOKEN), 1);
                     } else {
                         EXPECT_EQ(semId(TOKEN), -1);
                     }
                 }});
    v.push_back({"redacteur", Input::Null, "",
                 [] {
                     semSet(TOKEN, 1);
                     semSet(QUEUE, 1);
                 },
                 nullptr, 0,
                 [](bool) {
                     // Output leaves at the end: both units are back by then.
                     EXPECT_EQ(semValue(TOKEN), 1);
                     EXPECT_EQ(semValue(QUEUE), 1);
                     EXPECT_EQ(shmAttaches(SEGMENT), 0);
                 }});
    v.push_back({"lecteur", Input::Null, "",
                 [] {
                     semSet(TOKEN, 1);
                     semSet(QUEUE, 1);
                 },
                 nullptr, 0,
                 [](bool) {
                     // Output leaves at the end: the scheme is back at rest.
                     EXPECT_EQ(semValue(TOKEN), 1);
                     EXPECT_EQ(semValue(QUEUE), 1);
                     EXPECT_EQ(semValue(416), 1);
                     EXPECT_EQ(shmAttaches(SEGMENT), 0);
                 }});
    v.push_back({"terminaison", Input::Null, "", nullptr, nullptr, 0,
                 [](bool) { EXPECT_EQ(shmId(SEGMENT), -1); }});
    v.push_back({"tamponlifo", Input::Null, "", nullptr, nullptr, 0, nothing});
    v.push_back({"minuteur", Input::Bytes, "o\n", nullptr, nullptr, 0, nothing});
    v.push_back({"carres", Input::Pipe, "", nullptr,
                 [](Process& p) {
                     usr1(p);
                     p.write("ab");
                     p.closeInput();
                 },
                 0, nothing});
    v.push_back({"dormeur", Input::Null, "", nullptr, usr1, 0, nothing});
    v.push_back({"veilleur", Input::Null, "", nullptr,
                 [](Process& p) {
                     ASSERT_TRUE(p.waitCaught(SIGUSR1));
                     p.kill(SIGUSR1);
                 },
                 0, nothing});
    v.push_back({"neant", Input::Null, "", nullptr, nullptr, 0, nothing});
    return v;
}

class RefusedOutput : public testing::TestWithParam<std::tuple<Path, Sink>> {};

TEST_P(RefusedOutput, EndsWithoutHangingAndLeavesTheObjectsSound)
{
    NEED_PRIVATE_IPC();
    const Path& c = std::get<0>(GetParam());
    Sink sink = std::get<1>(GetParam());
    std::string name = c.program;
    if (name == "veilleur")
        SKIP_UNDER_TSAN(
            "a handler runs only at the next intercepted call, and the loop makes none");
    if (name == "carres")
        SKIP_UNDER_TSAN("its signal() installs the handler without SA_RESTART");
    if (c.before)
        c.before();
    Options o;
    o.input = c.input;
    o.input_bytes = c.bytes;
    if (sink == Sink::ClosedPipe)
        o.stdout_broken = true;
    else
        o.stdout_file = "/dev/full";
    Process p(bin(c.program), o);
    if (c.drive)
        c.drive(p);
    // The longest main path, alterneur's, takes 31 seconds.
    Result r = p.wait(seconds(60));

    ASSERT_FALSE(r.timed_out) << describe(r);
    bool piped = !r.exited && r.signal == SIGPIPE;
    // Into a closed pipe, SIGPIPE's default end is as sound as the status.
    if (sink == Sink::Full || !piped) {
        EXPECT_EQ(describe(r), "exited " + std::to_string(c.status));
    }
    EXPECT_EQ(r.err, "");
    c.after(piped);
}

INSTANTIATE_TEST_SUITE_P(Programs, RefusedOutput,
                         testing::Combine(testing::ValuesIn(paths()),
                                          testing::Values(Sink::ClosedPipe, Sink::Full)),
                         [](const testing::TestParamInfo<std::tuple<Path, Sink>>& i) {
                             return std::string(std::get<0>(i.param).program) +
                                    (std::get<1>(i.param) == Sink::ClosedPipe ? "_closed_pipe"
                                                                              : "_full_device");
                         });

}  // namespace
