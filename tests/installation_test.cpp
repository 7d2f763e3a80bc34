// What an installation holds: a manual page per program and tool, clean under
// mandoc's lint, and the install rules that put them and the executables in place.

#include "harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

using namespace harness;
namespace fs = std::filesystem;

namespace {

// The executables: one folder each under programs/ and tools/.
std::vector<std::string> executables()
{
    std::vector<std::string> names;
    for (const char* d : {"programs", "tools"})
        for (const fs::directory_entry& e : fs::directory_iterator(sourceDir() + "/" + d))
            if (e.is_directory() && fs::exists(e.path() / "CMakeLists.txt"))
                names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string manDir()
{
    return sourceDir() + "/man/man1";
}

TEST(Man, EveryExecutableHasAPage)
{
    std::vector<std::string> names = executables();
    for (const char* expected :
         {"alterneur", "redacteur", "terminaison", "tamponlifo", "minuteur", "carres", "dormeur",
          "veilleur", "neant", "lecteur", "ipcetat", "chronogramme"})
        EXPECT_TRUE(fs::exists(manDir() + "/" + expected + ".1")) << expected;
    for (const std::string& n : names)
        EXPECT_TRUE(fs::exists(manDir() + "/" + n + ".1")) << n << " has no page";
}

class Lint : public testing::TestWithParam<std::string> {};

// A reference to a page that this machine does not have installed (ipcs,
// semctl...) is not the page's fault; a reference to one of the project's
// own pages must resolve, and mandoc finds those from the page's folder.
TEST_P(Lint, PageIsCleanUnderMandocLint)
{
    std::string m = onPath("mandoc");
    if (m.empty())
        GTEST_SKIP() << "mandoc is not installed (apt-get install mandoc)";
    const std::string& page = GetParam();
    Options o;
    o.args = {"-c", "cd '" + manDir() + "' && exec '" + m + "' -Tlint " + page};
    Result r = run("/bin/sh", o, seconds(30));
    ASSERT_TRUE(r.exited) << describe(r);
    std::vector<std::string> own = executables();
    std::string remarks;
    for (const std::string& l : lines(r.out + r.err)) {
        if (l.find("outdated mandoc.db") != std::string::npos)
            continue;
        size_t p = l.find("referenced manual not found: Xr ");
        if (p != std::string::npos) {
            std::istringstream ref(l.substr(p + 32));
            std::string name;
            ref >> name;
            if (std::find(own.begin(), own.end(), name) == own.end())
                continue;
        }
        remarks += l + "\n";
    }
    EXPECT_EQ(remarks, "");
    EXPECT_LE(r.status, 1) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Man, Lint,
                         testing::Values("alterneur.1", "redacteur.1", "terminaison.1",
                                         "tamponlifo.1", "minuteur.1", "carres.1", "dormeur.1",
                                         "veilleur.1", "neant.1", "lecteur.1", "ipcetat.1",
                                         "chronogramme.1", "microscope.1", "verifie.1"),
                         [](const testing::TestParamInfo<std::string>& i) {
                             return i.param.substr(0, i.param.size() - 2);
                         });

TEST(Install, PutsExecutablesInBinAndPagesInShareMan)
{
    std::string prefix = testing::TempDir() + "install-" + std::to_string(getpid());
    fs::remove_all(prefix);
    Options o;
    o.args = {"--install", buildDir(), "--prefix", prefix};
    Result r = run(cmakeCommand(), o, seconds(60));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.out << r.err;

    std::vector<std::string> names = executables();
    ASSERT_GE(names.size(), 3u);
    std::vector<std::string> bins, pages;
    for (const fs::directory_entry& e : fs::directory_iterator(prefix + "/bin"))
        bins.push_back(e.path().filename().string());
    for (const fs::directory_entry& e : fs::directory_iterator(prefix + "/share/man/man1"))
        pages.push_back(e.path().filename().string());
    std::sort(bins.begin(), bins.end());
    std::sort(pages.begin(), pages.end());
    std::vector<std::string> expected_pages;
    for (const fs::directory_entry& e : fs::directory_iterator(manDir()))
        expected_pages.push_back(e.path().filename().string());
    std::sort(expected_pages.begin(), expected_pages.end());
    EXPECT_EQ(bins, names);
    EXPECT_EQ(pages, expected_pages);
    for (const std::string& n : names)
        EXPECT_EQ(access((prefix + "/bin/" + n).c_str(), X_OK), 0) << n;
    fs::remove_all(prefix);
}

}  // namespace
