// The programs take no argument: --help or -h prints the usage on standard
// output (status 0), anything else prints it on standard error (status 2),
// and in both cases the program does nothing else: no IPC object created,
// opened for use or removed, no byte of its input read. Where verifie judges
// another implementation (exactWording() false), the usage is that
// implementation's own: any text that names the program, on the right stream.

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstring>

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

// The usage an implementation of its own may print: some text naming the
// program, then what the shell's cat found left of the input.
void expectOwnUsage(const std::string& prog, const char* stream, const std::string& text)
{
    if (text.find(prog) == std::string::npos)
        ADD_FAILURE() << "usage expected on " << stream << ", naming " << prog << "; got "
                      << testing::PrintToString(text);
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
        const std::string before = ipcObjects();

        Options o;
        o.input = Input::Bytes;
        o.input_bytes = input;
        o.args = {"-c", "\"$0\" \"$@\"; s=$?; cat; exit $s", bin(prog)};
        o.args.insert(o.args.end(), c.args.begin(), c.args.end());
        Result r = run("/bin/sh", o, seconds(30));

        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.status, c.help ? 0 : 2);
        if (exactWording()) {
            EXPECT_EQ(r.out, (c.help ? usage : std::string()) + input);
            EXPECT_EQ(r.err, c.help ? std::string() : usage);
        } else if (c.help) {
            size_t end = r.out.size() >= std::strlen(input) ? r.out.size() - std::strlen(input) : 0;
            expectOwnUsage(prog, "stdout", r.out.substr(0, end));
            expectInputLeft(r.out, end, input);
            EXPECT_EQ(r.err, "");
        } else {
            expectOwnUsage(prog, "stderr", r.err);
            expectInputLeft(r.out, 0, input);
        }
        EXPECT_EQ(ipcChanges(before, ipcObjects()), "");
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
    const std::string before = ipcObjects();
    Result r = run(bin(prog), o, seconds(30));
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.status, 1);
    if (exactWording())
        EXPECT_EQ(r.err, prog + " : impossible d ecrire l aide : " + std::strerror(ENOSPC) + "\n");
    else if (r.err.empty())
        ADD_FAILURE() << "an error message expected on stderr; got nothing";
    EXPECT_EQ(ipcChanges(before, ipcObjects()), "");
}

INSTANTIATE_TEST_SUITE_P(Programs, Usage, testing::ValuesIn(programs),
                         [](const testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param);
                         });

}  // namespace
