// The programs take no argument: --help or -h prints the usage on standard
// output (status 0), anything else prints it on standard error (status 2),
// and in both cases the program does nothing else: no IPC object created,
// opened for use or removed, no byte of its input read.

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace harness;

namespace {

const char* const programs[] = {"alterneur", "redacteur", "terminaison", "lecteur",  "tamponlifo",
                                "minuteur",  "carres",    "dormeur",     "veilleur", "neant"};

// Bytes a program that reads would take; they must reach the shell intact.
const char* const input = "o\nabc\n";

struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
    bool help;  // usage on stdout, status 0; otherwise on stderr, status 2
};

const ArgumentCase cases[] = {
    {"long_help", {"--help"}, true},
    {"short_help", {"-h"}, true},
    {"unknown_option", {"--aide"}, false},
    {"operand", {"414"}, false},
    {"help_and_more", {"--help", "-h"}, false},
    {"empty_argument", {""}, false},
};

// Every System V object of the namespace, with its times, values and attach
// counts: a program that opened and used one, created or removed one, would
// change this.
std::string ipcSnapshot()
{
    std::string all;
    for (const char* f : {"/proc/sysvipc/sem", "/proc/sysvipc/shm", "/proc/sysvipc/msg"}) {
        std::ifstream in(f);
        std::ostringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

// The four keys removed, as in a fresh namespace (the cases of one test
// process share theirs).
void clear()
{
    for (key_t k : {414, 416, 417}) {
        if (semId(k) >= 0) {
            ASSERT_EQ(semctl(semId(k), 0, IPC_RMID), 0);
        }
    }
    if (shmId(115) >= 0) {
        ASSERT_EQ(shmctl(shmId(115), IPC_RMID, nullptr), 0);
    }
}

void populate()
{
    ASSERT_GE(semSet(414, 3), 0);
    ASSERT_GE(semSet(416, 1), 0);
    ASSERT_GE(semSet(417, 2), 0);
    int id = shmget(115, sizeof(int32_t), IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    void* at = shmat(id, nullptr, 0);
    ASSERT_NE(at, reinterpret_cast<void*>(-1));
    int32_t count = 7;
    std::memcpy(at, &count, sizeof count);
    shmdt(at);
}

using Param = std::tuple<const char*, ArgumentCase>;

class Argument : public testing::TestWithParam<Param> {};

TEST_P(Argument, PrintsTheUsageAndDoesNothingElse)
{
    NEED_PRIVATE_IPC();
    const std::string prog = std::get<0>(GetParam());
    const ArgumentCase& c = std::get<1>(GetParam());
    const std::string usage = expected(prog, "usage.out");

    // On a namespace without objects (nothing may be created), then on one
    // holding all four (nothing may be removed, set or attached).
    for (bool populated : {false, true}) {
        SCOPED_TRACE(populated ? "objects present" : "no object");
        if (populated)
            populate();
        else
            clear();
        const std::string before = ipcSnapshot();

        Options o;
        o.input = Input::Bytes;
        o.input_bytes = input;
        o.args = {"-c", "\"$0\" \"$@\"; s=$?; cat; exit $s", bin(prog)};
        o.args.insert(o.args.end(), c.args.begin(), c.args.end());
        Result r = run("/bin/sh", o, seconds(30));

        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.status, c.help ? 0 : 2);
        EXPECT_EQ(r.out, (c.help ? usage : std::string()) + input);
        EXPECT_EQ(r.err, c.help ? std::string() : usage);
        EXPECT_EQ(ipcSnapshot(), before);
    }
    EXPECT_EQ(semValue(414), 3);
    EXPECT_EQ(semValue(416), 1);
    EXPECT_EQ(semValue(417), 2);
    EXPECT_GE(shmId(115), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, Argument,
                         testing::Combine(testing::ValuesIn(programs), testing::ValuesIn(cases)),
                         [](const testing::TestParamInfo<Param>& i) {
                             return std::string(std::get<0>(i.param)) + "_" +
                                    std::get<1>(i.param).name;
                         });

class Usage : public testing::TestWithParam<const char*> {};

// A help that cannot be written is an error, not a silent success.
TEST_P(Usage, ThatCannotBeWrittenEndsWithStatus1)
{
    NEED_PRIVATE_IPC();
    const std::string prog = GetParam();
    Options o;
    o.args = {"--help"};
    o.stdout_file = "/dev/full";
    const std::string before = ipcSnapshot();
    Result r = run(bin(prog), o, seconds(30));
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prog + " : impossible d ecrire l aide : " + std::strerror(ENOSPC) + "\n");
    EXPECT_EQ(ipcSnapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Programs, Usage, testing::ValuesIn(programs),
                         [](const testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param);
                         });

}  // namespace
