// The set-up on a fresh machine: without GoogleTest or Google Benchmark the
// programs still build (./demo needs neither) and the test command fails
// naming the packages; a skipped case says why in the summary ctest prints.

#include "harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace harness;
namespace fs = std::filesystem;

namespace {

// Checks the project's set-up from outside, by running CMake, ninja, ctest and a shell script as
// child processes and reading their exit statuses and printed lines. Each case works in its own
// directory under the temporary directory, with the process id in its name so that parallel runs
// do not meet. Where a case configures a tree, that step must succeed first, since building,
// listing commands and running programs use what it wrote. The directory is removed as the last
// step, so a failed ASSERT leaves the tree in place for inspection.
std::string ctestCommand()
{
    // Taking ctest from the directory of cmake keeps both from one installation. cmakeCommand()
    // must include a directory: a bare "cmake" has an empty parent and would give "/ctest".
    return fs::path(cmakeCommand()).parent_path().string() + "/ctest";
}

// Lines of `text` that contain `part`.
int countLines(const std::string& text, const std::string& part)
{
    // Counts lines, not occurrences: the comparison adds 0 or 1, so a line holding `part` twice
    // still counts once.
    int n = 0;
    for (const std::string& l : lines(text))
        n += l.find(part) != std::string::npos;
    return n;
}

TEST(Setup, WithoutTheTestLibrariesTheProgramsBuildAndTheTestCommandSaysWhatToInstall)
{
    std::string dir = testing::TempDir() + "sans-bibliotheques-" + std::to_string(getpid());
    // A leftover tree would bring its CMakeCache.txt, and cached results could hide what a first
    // configuration prints. Removing a path that does not exist is not an error.
    fs::remove_all(dir);

    Options configure;
    // CMAKE_DISABLE_FIND_PACKAGE_<name> makes an optional find_package() behave as if the package
    // were absent, so the case gives the same result on a machine that has all three.
    configure.args = {"-S",
                      sourceDir(),
                      "-B",
                      dir,
                      "-G",
                      "Ninja",
                      "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                      "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON",
                      "-DCMAKE_DISABLE_FIND_PACKAGE_Curses=ON"};
    Result c = run(cmakeCommand(), configure, seconds(120));
    ASSERT_TRUE(c.exited && c.status == 0) << describe(c) << c.out << c.err;
    // The total over both streams is checked first; with the three exact messages below, one each,
    // it leaves no room for a fourth or repeated notice.
    EXPECT_EQ(countLines(c.out + c.err, "left out"), 3) << c.out << c.err;
    EXPECT_EQ(
        countLines(c.out, "-- Tests left out: GoogleTest not found (apt-get install libgtest-dev)"),
        1)
        << c.out;
    EXPECT_EQ(countLines(c.out, "-- Benchmarks left out: Google Benchmark not found (apt-get "
                                "install libbenchmark-dev)"),
              1)
        << c.out;
    EXPECT_EQ(countLines(c.out, "-- Microscope left out: ncurses not found (apt-get install "
                                "libncurses-dev)"),
              1)
        << c.out;

    Options build;
    // Only these two targets are built, so the case shows that they need none of the disabled
    // packages.
    build.args = {"--build", dir, "--target", "neant", "chronogramme"};
    Result b = run(cmakeCommand(), build, seconds(120));
    ASSERT_TRUE(b.exited && b.status == 0) << describe(b) << b.out << b.err;
    EXPECT_EQ(run(dir + "/bin/neant").status, 0);

    Options test;
    // Without --output-on-failure ctest would keep a failing test's text in its log, and the
    // message looked for below would not reach t.out.
    test.args = {"--test-dir", dir, "--output-on-failure"};
    Result t = run(ctestCommand(), test, seconds(60));
    // Only a normal exit is required here: a non-zero status is the expected result, but a ctest
    // that was killed or timed out must not pass for it.
    ASSERT_TRUE(t.exited) << describe(t);
    EXPECT_NE(t.status, 0) << t.out;
    // The two literals join into one string, so the whole message must stand on a single line of
    // the output for countLines to find it.
    EXPECT_EQ(countLines(t.out, "The test suite needs packages that are not installed: apt-get "
                                "install libgtest-dev libbenchmark-dev libncurses-dev"),
              1)
        << t.out;
    fs::remove_all(dir);
}

// Warnings are errors where the project chooses it (its presets and CI set
// CMAKE_COMPILE_WARNING_AS_ERROR), never in a user's own configuration:
// a newer compiler's new warning must not break a student's build.
struct WarningsCase {
    // Used both in the directory name and as the GoogleTest parameter name, so it must be unique
    // and hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string> options;  // beyond -S, -B and -G
    // Whether -Werror is expected in the compile commands.
    bool errors;
};

class Warnings : public testing::TestWithParam<WarningsCase> {};

TEST_P(Warnings, AreErrorsOnlyWhereChosen)
{
    const WarningsCase& c = GetParam();
    std::string dir =
        testing::TempDir() + "avertissements-" + c.name + "-" + std::to_string(getpid());
    fs::remove_all(dir);
    Options configure;
    configure.args = {"-S", sourceDir(), "-B", dir, "-G", "Ninja"};
    // The case's options follow the common ones and are passed as separate arguments, so none of
    // them needs shell quoting.
    configure.args.insert(configure.args.end(), c.options.begin(), c.options.end());
    Result r = run(cmakeCommand(), configure, seconds(120));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.out << r.err;

    // The commands that would build a program, without building it.
    Options commands;
    // The single quotes keep a directory with spaces as one word for the shell. ninja's commands
    // tool prints the command lines that lead to the target.
    commands.args = {"-c", "ninja -C '" + dir + "' -t commands neant"};
    Result n = run("/bin/sh", commands, seconds(60));
    ASSERT_TRUE(n.exited && n.status == 0) << describe(n) << n.err;
    // Finding the warning flags first proves that real compile commands were printed; otherwise an
    // empty output would satisfy the cases that expect no -Werror. The three flags must be
    // adjacent and in this order.
    EXPECT_NE(n.out.find(" -Wall -Wextra -Wpedantic"), std::string::npos) << n.out;
    // Compares two truth values, so one line covers both directions: "chosen" needs the flag
    // present, the other two need it absent.
    EXPECT_EQ(n.out.find("-Werror") != std::string::npos, c.errors) << n.out;
    fs::remove_all(dir);
}

// In the third case the variable is ON, yet --compile-no-warning-as-error makes CMake ignore it,
// which is how a user can decline a choice made by a preset.
INSTANTIATE_TEST_SUITE_P(
    Setup, Warnings,
    testing::Values(WarningsCase{"release_of_a_user", {"-DCMAKE_BUILD_TYPE=Release"}, false},
                    WarningsCase{"chosen", {"-DCMAKE_COMPILE_WARNING_AS_ERROR=ON"}, true},
                    WarningsCase{
                        "chosen_then_declined",
                        {"-DCMAKE_COMPILE_WARNING_AS_ERROR=ON", "--compile-no-warning-as-error"},
                        false}),
    [](const testing::TestParamInfo<WarningsCase>& i) { return std::string(i.param.name); });

// A ctest log as the test command leaves it while it runs: two cases
// skipped for one reason, one for another, one passed.
const char* const log_of_a_run = R"(Start testing: Dec 22 10:26 UTC
----------------------------------------------------------
1/4 Testing: Man/Lint.PageIsCleanUnderMandocLint/neant
1/4 Test: Man/Lint.PageIsCleanUnderMandocLint/neant
Output:
----------------------------------------------------------
[ RUN      ] Man/Lint.PageIsCleanUnderMandocLint/neant
/src/tests/installation_test.cpp:68: Skipped
mandoc is not installed (apt-get install mandoc)

[  SKIPPED ] Man/Lint.PageIsCleanUnderMandocLint/neant (0 ms)
<end of output>
Test time =   0.01 sec
----------------------------------------------------------
Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]
----------------------------------------------------------
2/4 Test: Man/Lint.PageIsCleanUnderMandocLint/carres
Output:
----------------------------------------------------------
/src/tests/installation_test.cpp:68: Skipped
mandoc is not installed (apt-get install mandoc)

[  SKIPPED ] Man/Lint.PageIsCleanUnderMandocLint/carres (0 ms)
<end of output>
Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]
----------------------------------------------------------
3/4 Test: Neant.EndsAtOnceWithoutOutput
Output:
----------------------------------------------------------
[       OK ] Neant.EndsAtOnceWithoutOutput (1 ms)
<end of output>
Test Passed.
----------------------------------------------------------
4/4 Test: Terminaison.RefusedRemoval
Output:
----------------------------------------------------------
/src/tests/terminaison_test.cpp:60: Skipped
needs root
[  SKIPPED ] Terminaison.RefusedRemoval (0 ms)
<end of output>
Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]
)";

TEST(Setup, TheTestSummaryListsTheSkippedCasesByReason)
{
    std::string dir = testing::TempDir() + "resume-" + std::to_string(getpid());
    fs::create_directories(dir);
    // While ctest runs, the current log is the .tmp; the other is older.
    std::ofstream(dir + "/LastTest.log") << "Start testing: old run\n";
    // The stream is a temporary, destroyed at the end of the statement, so the log is flushed and
    // closed before the script reads it.
    std::ofstream(dir + "/LastTest.log.tmp") << log_of_a_run;

    Options o;
    // The script receives the path of the finished log and has to find the .tmp beside it by
    // itself; reading the older file would list no skipped case.
    o.args = {sourceDir() + "/tests/summary/skipped", dir + "/LastTest.log"};
    Result r = run("/bin/sh", o, seconds(30));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    // The two mandoc cases share one reason and form the group of 2, the root case forms a group
    // of 1, and the passed Neant case does not appear.
    EXPECT_EQ(r.out, "\n"
                     "Skipped cases, by reason:\n"
                     "  2 skipped: mandoc is not installed (apt-get install mandoc)\n"
                     "      (Man/Lint.PageIsCleanUnderMandocLint/neant, "
                     "Man/Lint.PageIsCleanUnderMandocLint/carres)\n"
                     "  1 skipped: needs root\n"
                     "      (Terminaison.RefusedRemoval)\n");
    EXPECT_EQ(r.err, "");

    // A run that skipped nothing adds nothing to the summary.
    std::ofstream(dir + "/LastTest.log.tmp") << "Start testing: now\n";
    // Opening the .tmp again truncated it, so the earlier skips are gone; even the blank line and
    // the heading must be absent.
    EXPECT_EQ(run("/bin/sh", o, seconds(30)).out, "");
    fs::remove_all(dir);
}

// Built without the kernel's events (no libbpf, bpftool or clang, or turned
// off): configure says so once, and the microscope says so when asked.
TEST(Setup, WithoutTheKernelEventsTheMicroscopeSaysHowToGetThem)
{
    std::string dir = testing::TempDir() + "sans-bpf-" + std::to_string(getpid());
    fs::remove_all(dir);
    Options configure;
    // Turning the option off by hand gives the same result whether or not libbpf, bpftool and
    // clang are installed.
    configure.args = {"-S",
                      sourceDir(),
                      "-B",
                      dir,
                      "-G",
                      "Ninja",
                      "-DSYNCHRO_BPF=OFF",
                      "-DSYNCHRO_TESTS=OFF",
                      "-DSYNCHRO_BENCH=OFF"};
    Result c = run(cmakeCommand(), configure, seconds(120));
    ASSERT_TRUE(c.exited && c.status == 0) << describe(c) << c.out << c.err;
    // ncurses is not disabled here, so its presence depends on the machine. Without it the
    // microscope is left out and the build below would have nothing to make, hence a skip and not
    // a failure.
    if (countLines(c.out, "-- Microscope left out") == 1)
        GTEST_SKIP() << "ncurses is not installed (apt-get install libncurses-dev)";
    // One mention in all, and the next check fixes its wording, so a second notice giving another
    // reason would fail.
    EXPECT_EQ(countLines(c.out, "kernel events"), 1) << c.out;
    EXPECT_EQ(
        countLines(c.out, "-- Microscope without kernel events: turned off by -DSYNCHRO_BPF=OFF"),
        1)
        << c.out;

    Options build;
    build.args = {"--build", dir, "--target", "microscope"};
    Result b = run(cmakeCommand(), build, seconds(300));
    ASSERT_TRUE(b.exited && b.status == 0) << describe(b) << b.out << b.err;
    Options o;
    o.args = {"--journal", "--evenements"};
    Result r = run(dir + "/bin/microscope", o, seconds(20));
    EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
    // The comparison is exact: this one line is all that may reach the error stream.
    EXPECT_EQ(r.err, "microscope: pas d evenements du noyau : construit sans eBPF ; pour les "
                     "avoir : apt-get install libbpf-dev bpftool clang, puis reconstruire\n");
    fs::remove_all(dir);
}

}  // namespace
