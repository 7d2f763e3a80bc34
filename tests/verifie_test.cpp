// verifie as a student or a teacher runs it: on the project's own build, on
// a folder with programs missing, statically linked, not executable or
// hanging, and the JSON and JUnit reports against the text one.

#include "harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using namespace harness;
namespace fs = std::filesystem;

namespace {

#define NEED_DEFAULT_BUILD()                                                         \
    do {                                                                             \
        if (::harness::sanitized())                                                  \
            GTEST_SKIP() << "verifie runs the suite of the default build (its shim " \
                            "and timings)";                                          \
    } while (0)

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A folder of its own under the test's temporary directory, removed at the end.
struct Folder {
    std::string path;
    Folder()
    {
        std::string tmpl = testing::TempDir() + "verifie.XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        if (mkdtemp(name.data()))
            path = name.data();
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    void copy(const std::string& from, const std::string& name, fs::perms perms) const
    {
        fs::copy_file(from, path + "/" + name);
        fs::permissions(path + "/" + name, perms);
    }
    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(path + "/" + name) << text;
        fs::permissions(path + "/" + name, fs::perms(0755));
    }
};

Result verifie(std::vector<std::string> args, std::chrono::milliseconds timeout = seconds(240))
{
    return run(bin("verifie"), withArgs(std::move(args)), timeout);
}

// The (program, status, behaviour) of every case, as one report shows them.
using Cases = std::multiset<std::string>;

std::string entry(const std::string& program, const std::string& status,
                  const std::string& behaviour)
{
    return program + " | " + status + " | " + behaviour;
}

// The text report: "prog : ..." headings, then "  <mark>  <behaviour>".
Cases fromText(const std::string& out)
{
    Cases c;
    std::string program;
    std::regex heading("^([a-z]+) : .*");
    std::regex line("^  (conforme|ECART|non verifiable) +(.*)$");
    std::smatch m;
    for (const std::string& l : lines(out)) {
        if (std::regex_match(l, m, heading))
            program = m[1];
        else if (std::regex_match(l, m, line))
            c.insert(entry(program, m[1] == "ECART" ? "ecart" : std::string(m[1]), m[2]));
    }
    return c;
}

// The JSON and JUnit reports, read by Python's own parsers (verifie needs
// Python already): one "json|junit<TAB>program<TAB>status<TAB>behaviour"
// line per case, then "summary<TAB>conformes<TAB>ecarts<TAB>absents".
const char* const kReadReports = R"(
import json, sys, xml.etree.ElementTree as ET
r = json.load(open(sys.argv[1], encoding="utf-8"))
for c in r["cases"]:
    if c["status"] != "absent":
        print("json", c["program"], c["status"], c["behaviour"], sep="\t")
s = r["summary"]
print("summary", s["conformes"], s["ecarts"], s["absents"], sep="\t")
statuses = {"ecart sur un comportement recommande": "ecart", "non verifiable": "non verifiable",
            "programme absent": "absent"}
for suite in ET.parse(sys.argv[2]).getroot().findall("testsuite"):
    for t in suite.findall("testcase"):
        status = "conforme"
        if t.find("failure") is not None:
            status = "ecart"
        elif t.find("skipped") is not None:
            status = statuses[t.find("skipped").get("message")]
        if status != "absent":
            print("junit", suite.get("name"), status, t.get("name"), sep="\t")
)";

struct Reports {
    Cases json, junit;
    std::string summary;
};

Reports readReports(const std::string& json, const std::string& junit)
{
    Reports r;
    Result p = run("/usr/bin/env", withArgs({"python3", "-c", kReadReports, json, junit}));
    EXPECT_TRUE(p.exited && p.status == 0) << describe(p) << p.err;
    for (const std::string& l : lines(p.out)) {
        std::vector<std::string> f;
        std::stringstream s(l);
        for (std::string col; std::getline(s, col, '\t');)
            f.push_back(col);
        if (f.size() == 4 && f[0] == "summary")
            r.summary = f[1] + " conformes, " + f[2] + " ecarts, " + f[3] + " absents";
        else if (f.size() == 4)
            (f[0] == "json" ? r.json : r.junit).insert(entry(f[1], f[2], f[3]));
    }
    return r;
}

std::string summaryLine(const std::string& out)
{
    std::regex summary("^[0-9]+ conformes, [0-9]+ ecarts, [0-9]+ absents$");
    for (const std::string& l : lines(out))
        if (std::regex_match(l, summary))
            return l;
    return "";
}

void expectReportsAgree(const std::string& out, const std::string& json, const std::string& junit)
{
    Reports r = readReports(json, junit);
    Cases text = fromText(out);
    EXPECT_FALSE(text.empty()) << out;
    EXPECT_EQ(r.json, text);
    EXPECT_EQ(r.junit, text);
    EXPECT_EQ(r.summary, summaryLine(out)) << out;
}

// Processes whose command line names `text`: what a check may have left.
std::vector<std::string> processesNaming(const std::string& text)
{
    std::vector<std::string> found;
    for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
        std::string cmdline = readFile(e.path().string() + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(text) != std::string::npos)
            found.push_back(e.path().filename().string() + ": " + cmdline);
    }
    return found;
}

// ---- The table of French names -------------------------------------------------

TEST(VerifieTable, EveryCaseThatVerifieRunsHasAFrenchName)
{
    NEED_DEFAULT_BUILD();
    Result r = verifie({"--cas"}, seconds(60));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    std::string unnamed;
    size_t cases = 0;
    for (const std::string& l : lines(r.out)) {
        ++cases;
        if (l.size() >= 10 && l.compare(l.size() - 10, 10, "(sans nom)") == 0)
            unnamed += "  " + l + "\n";
    }
    EXPECT_GT(cases, 100u) << r.out;
    EXPECT_EQ(unnamed, "") << "cases without a line in tools/verifie/comportements.tsv:\n"
                           << unnamed;
    // Unit tests of the project's own code are not for an arbitrary program.
    EXPECT_EQ(r.out.find("TamponlifoStack."), std::string::npos);
}

TEST(VerifieTable, EveryTestFileIsRunOrLeftOutOnPurpose)
{
    std::set<std::string> listed;
    std::istringstream table(readFile(sourceDir() + "/tools/verifie/comportements.tsv"));
    for (std::string line; std::getline(table, line);) {
        size_t tab = line.find('\t');
        std::string kind = line.substr(0, tab);
        if (tab != std::string::npos && (kind == "executable" || kind == "autre"))
            listed.insert(line.substr(tab + 1));
    }
    const std::set<std::string> programs = {"alterneur", "redacteur", "terminaison", "tamponlifo",
                                            "minuteur",  "carres",    "dormeur",     "veilleur",
                                            "neant",     "lecteur"};
    std::string missing;
    for (const fs::directory_entry& e : fs::directory_iterator(sourceDir() + "/tests")) {
        std::string name = e.path().stem().string();
        if (e.path().extension() != ".cpp" || name.size() < 5 ||
            name.compare(name.size() - 5, 5, "_test") != 0)
            continue;
        if (!programs.count(name.substr(0, name.size() - 5)) && !listed.count(name))
            missing += "  " + name + "\n";
    }
    EXPECT_EQ(missing, "") << "test files that tools/verifie/comportements.tsv neither runs "
                              "(executable) nor leaves out (autre):\n"
                           << missing;
}

// ---- Command line ------------------------------------------------------------------

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int status;
};

class Usage : public testing::TestWithParam<UsageCase> {};

TEST_P(Usage, IsPrintedWithItsStatus)
{
    const UsageCase& c = GetParam();
    Result r = verifie(c.args, seconds(30));
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string& where = c.status == 0 ? r.out : r.err;
    EXPECT_NE(where.find("usage : verifie "), std::string::npos) << where;
    EXPECT_EQ(c.status == 0 ? r.err : r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Verifie, Usage,
    testing::Values(UsageCase{"help", {"--help"}, 0}, UsageCase{"no_folder", {}, 2},
                    UsageCase{"unknown_option", {"--vite", "/tmp"}, 2},
                    UsageCase{"unknown_program", {"--programme", "pingpong", "/tmp"}, 2},
                    UsageCase{"not_a_folder", {"/nonexistent/programs"}, 2},
                    UsageCase{"two_folders", {"/tmp", "/tmp"}, 2},
                    UsageCase{"bad_delay", {"--delai", "zero", "/tmp"}, 2}),
    [](const testing::TestParamInfo<UsageCase>& i) { return i.param.name; });

// ---- Whole checks --------------------------------------------------------------------

TEST(Verifie, OwnBuildIsConformeInEveryBehaviour)
{
    NEED_DEFAULT_BUILD();
    Folder reports;
    std::string json = reports.path + "/rapport.json", junit = reports.path + "/rapport.xml";
    // Within the suite's own time limit for one case.
    Result r = verifie({"--delai", "120", "--json", json, "--junit", junit, buildDir() + "/bin"});
    ASSERT_TRUE(r.exited) << describe(r) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::string summary = summaryLine(r.out);
    EXPECT_TRUE(std::regex_match(summary, std::regex("[0-9]+ conformes, 0 ecarts, 0 absents")))
        << r.out;
    EXPECT_EQ(r.out.find("ECART"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("verification reussie"), std::string::npos) << r.out;
    expectReportsAgree(r.out, json, junit);
}

TEST(Verifie, FolderWithMissingStaticUnrunnableAndHangingPrograms)
{
    NEED_DEFAULT_BUILD();
    Folder dir, reports;
    // veilleur as built; dormeur linked statically; minuteur without the
    // right to run; neant hangs for ever, and starts a process that leaves
    // its session; alterneur and the others are missing.
    dir.copy(buildDir() + "/bin/veilleur", "veilleur", fs::perms(0755));
    dir.copy(buildDir() + "/tests/fixtures/dormeur", "dormeur", fs::perms(0755));
    dir.copy(buildDir() + "/bin/minuteur", "minuteur", fs::perms(0644));
    dir.write("neant", "#!/bin/sh\nsetsid sleep 3600 &\nexec sleep 3600\n");
    std::string json = reports.path + "/rapport.json", junit = reports.path + "/rapport.xml";
    auto started = Clock::now();
    Result r = verifie({"--programme", "veilleur", "--programme", "dormeur", "--programme",
                        "minuteur", "--programme", "neant", "--programme", "alterneur", "--delai",
                        "5", "--json", json, "--junit", junit, dir.path});
    double took = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_TRUE(r.exited) << describe(r) << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;

    // Only the programs asked for, the missing one absent and not failed.
    EXPECT_NE(r.out.find("\nalterneur : absent"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\nredacteur :"), std::string::npos) << r.out;
    EXPECT_EQ(summaryLine(r.out).substr(summaryLine(r.out).find(" ecarts, ")), " ecarts, 1 absents")
        << r.out;
    // Not executable: one ecart that says how to mend it, nothing run.
    EXPECT_NE(r.out.find("\nminuteur : ECART, " + dir.path +
                         "/minuteur n'est pas un fichier "
                         "executable (-rw-r--r--) : chmod +x"),
              std::string::npos)
        << r.out;
    // Statically linked: the cases that need the shim cannot be checked; the
    // others pass.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\ndormeur : [0-9]+ conformes, 0 ecarts, [0-9]+ non verifiables "
                          "\\(lie statiquement\\)\n")))
        << r.out;
    EXPECT_NE(r.out.find("  non verifiable  une pause qui echoue est signalee, statut 1\n"
                         "      (le programme est lie statiquement"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nveilleur : [0-9]+ conformes, 0 ecarts\n")))
        << r.out;
    // Hanging: its cases time out and say so; nothing of it is left.
    EXPECT_NE(r.out.find("  ECART           neant finit tout de suite, sans rien ecrire, statut 0\n"
                         "      | le cas n'a pas fini en 5 s"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("      pour reproduire : VERIFIE_DOSSIER=" + dir.path +
                         " VERIFIE_PROGRAMME=neant "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(processesNaming("sleep 3600"), std::vector<std::string>{});
    // Side by side: the hanging cases did not add up.
    EXPECT_LT(took, 60.0);
    expectReportsAgree(r.out, json, junit);
}

TEST(Verifie, EcartShowsWhatWasExpectedAndWhatWasSeen)
{
    NEED_DEFAULT_BUILD();
    Folder dir;
    // A neant that speaks and fails; a terminaison that spells its line
    // wrong near the end and removes nothing.
    dir.write("neant", "#!/bin/sh\nprintf 'rien\\n'\nexit 3\n");
    dir.write("terminaison", "#!/bin/sh\necho ' la memoire 7 existe, je la detruis...'\n");
    Result r =
        verifie({"--programme", "neant", "--programme", "terminaison", dir.path}, seconds(60));
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("verification echouee"), std::string::npos) << r.out;

    // The status it ended with, and the bytes it wrote where none were due.
    size_t at = r.out.find("  ECART           neant finit tout de suite, sans rien ecrire, "
                           "statut 0\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string details = r.out.substr(at, r.out.find("pour reproduire", at) - at);
    EXPECT_NE(details.find("      | obtenu  : fini avec le statut 3\n"), std::string::npos)
        << details;
    EXPECT_NE(details.find("\"rien\\n\""), std::string::npos) << details;

    // The first line that differs, the byte where it parts, both versions.
    at = r.out.find("  ECART           sans segment, terminaison le cree puis le detruit\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    details = r.out.substr(at, r.out.find("pour reproduire", at) - at);
    EXPECT_NE(details.find("      | ligne 1, octet 34 de la sortie :\n"
                           "      |   attendu : \" la memoire {ID} existe, je la detruit...\"\n"
                           "      |   obtenu  : \" la memoire 7 existe, je la detruis...\"\n"),
              std::string::npos)
        << details;
    // And the object it left: the segment it should have removed is there.
    at = r.out.find("  ECART           terminaison detruit le segment existant\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    details = r.out.substr(at, r.out.find("pour reproduire", at) - at);
    EXPECT_NE(details.find("      | attendu : -1\n      | obtenu  : "), std::string::npos)
        << details;
    EXPECT_NE(details.find("      |   (shmId(SEGMENT))\n"), std::string::npos) << details;
}

TEST(Verifie, InstalledCopyChecksWithItsOwnSuite)
{
    NEED_DEFAULT_BUILD();
    Folder prefix;
    Result inst = run(cmakeCommand(), withArgs({"--install", buildDir(), "--prefix", prefix.path}),
                      seconds(60));
    ASSERT_TRUE(inst.exited && inst.status == 0) << describe(inst) << inst.out << inst.err;
    // The installed programs, checked by the installed tool, whose expected
    // files, shim and probes come from the installation.
    std::string json = prefix.path + "/rapport.json";
    Result r = run(prefix.path + "/bin/verifie",
                   withArgs({"--programme", "terminaison", "--programme", "dormeur", "--json", json,
                             prefix.path + "/bin"}),
                   seconds(60));
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(
        std::regex_match(summaryLine(r.out), std::regex("[0-9]+ conformes, 0 ecarts, 0 absents")))
        << r.out;
    EXPECT_NE(readFile(json).find("VERIFIE_SUITE=" + prefix.path + "/libexec/synchro/verifie " +
                                  "VERIFIE_OUTILS=" + prefix.path + "/bin " + prefix.path +
                                  "/libexec/synchro/verifie/terminaison_test"),
              std::string::npos)
        << readFile(json);
}

// ---- Planted faults ----------------------------------------------------------------

// A few of tests/mutants, each built in a copy of the tree: verifie must
// find an ecart for that program on a fitting behaviour. The whole set is
// tools/verifie/mutants, run by hand.
class PlantedFault : public testing::TestWithParam<std::string> {};

TEST_P(PlantedFault, IsAnEcartOfItsProgram)
{
    NEED_DEFAULT_BUILD();
    const std::string& name = GetParam();
    if (!fs::exists(sourceDir() + "/tests/mutants/" + name + ".patch"))
        GTEST_SKIP() << "no planted fault " << name;
    if (!fs::exists(sourceDir() + "/.git"))
        GTEST_SKIP() << "the tree is copied from git's list of files";
    Options o = withArgs({name});
    o.env = {"VERIFIE=" + bin("verifie")};
    Result r = run(sourceDir() + "/tools/verifie/mutants", o, seconds(140));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r) << "\n" << r.out << r.err;
    std::string program = name.substr(0, name.find('-'));
    EXPECT_NE(r.out.find(name + "\tcaught: " + program + " ("), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Verifie, PlantedFault,
                         testing::Values("carres-carre-faux", "minuteur-sa-restart",
                                         "redacteur-operations-inversees",
                                         "tamponlifo-section-courte"),
                         [](const testing::TestParamInfo<std::string>& i) {
                             std::string n = i.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

}  // namespace
