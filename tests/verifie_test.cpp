// verifie as a student or a teacher runs it: on the project's own build, on
// a folder with programs missing, statically linked, not executable or
// hanging, on an implementation with its own wording, on a hostile class and
// on a class with a broken build; the JSON and JUnit reports against the text
// one, the gradebook and the page of a class.

#include "harness.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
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

// The first folder above the build that other users cannot enter, or "". A
// case that runs the build as another user (a teacher who is not root)
// needs none; a tree cloned into a folder of mode 0700 (as mktemp -d makes)
// has one.
std::string closedToOthers()
{
    for (fs::path p = fs::path(buildDir()).parent_path(); !p.empty() && p != p.root_path();
         p = p.parent_path()) {
        struct stat st {};
        if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return p.string();
    }
    return "";
}

#define NEED_TREE_OPEN_TO_OTHERS()                                                        \
    do {                                                                                  \
        std::string closed_ = closedToOthers();                                           \
        if (!closed_.empty())                                                             \
            GTEST_SKIP() << "the build tree is in " << closed_                            \
                         << ", which other users cannot enter; this case runs the build " \
                            "as another user (chmod o+x "                                 \
                         << closed_ << " to run it)";                                     \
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
        fs::create_directories(fs::path(path + "/" + name).parent_path());
        std::ofstream(path + "/" + name) << text;
        fs::permissions(path + "/" + name, fs::perms(0755));
    }
};

// Runs verifie inside a PID namespace of its own, as every test of hostile
// code does: a sandbox that failed could reach nothing beyond it. `left`
// gets the names of the processes that are still in it once verifie is done
// (the shell and ps themselves among them).
Result verifieAlone(const std::vector<std::string>& args, std::vector<std::string>* left,
                    const std::vector<std::string>& env = {},
                    std::chrono::milliseconds timeout = seconds(240))
{
    Options o;
    o.env = env;
    o.args = {"--pid",       "--fork", "--mount-proc",
              "/bin/sh",     "-c",     "\"$0\" \"$@\"; s=$?; ps -eo comm= >&3; exit $s",
              bin("verifie")};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // ps writes to descriptor 3: a file the test reads afterwards.
    std::string list = testing::TempDir() + "verifie-left." + std::to_string(getpid());
    o.args[5] = "exec 3>" + list + "; " + o.args[5];
    Result r = run("/usr/bin/unshare", o, timeout);
    if (left) {
        left->clear();
        for (const std::string& l : lines(readFile(list)))
            left->push_back(l);
    }
    std::remove(list.c_str());
    return r;
}

// Copies of the build's own programs, under `dir`/`name`.
void honest(const Folder& dir, const std::string& name, const std::vector<std::string>& programs)
{
    fs::create_directories(dir.path + "/" + name);
    for (const std::string& p : programs)
        dir.copy(buildDir() + "/bin/" + p, name + "/" + p, fs::perms(0755));
}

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
    // A delay the honest cases keep on a loaded machine (veilleur's spin is
    // measured over two seconds), that the hanging ones soon pass.
    Result r = verifie({"--programme", "veilleur", "--programme", "dormeur", "--programme",
                        "minuteur", "--programme", "neant", "--programme", "alterneur", "--delai",
                        "10", "--json", json, "--junit", junit, dir.path});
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
                         "      | le cas n'a pas fini en 10 s"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("      pour reproduire : " + bin("verifie") +
                         " --programme neant --seulement Neant.EndsAtOnceWithoutOutput " +
                         dir.path + "\n"),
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
    EXPECT_NE(details.find("      | statut 0 attendu, le programme a fini avec le statut 3\n"),
              std::string::npos)
        << details;
    EXPECT_NE(details.find("      | le programme ne devait rien ecrire sur sa sortie standard ; "
                           "il y a ecrit :\n      |   > rien\n"),
              std::string::npos)
        << details;

    // The first line that differs, the byte where it parts, both versions.
    at = r.out.find("  ECART           sans segment, terminaison le cree puis le detruit\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    details = r.out.substr(at, r.out.find("pour reproduire", at) - at);
    EXPECT_NE(details.find("      | la sortie differe a la ligne 1 (octet 34) :\n"
                           "      |   attendu : \u00ab  la memoire {ID} existe, je la detruit... "
                           "\u00bb\n"
                           "      |   obtenu  : \u00ab  la memoire 7 existe, je la detruis... "
                           "\u00bb\n"),
              std::string::npos)
        << details;
    // And the object it left: the segment it should have removed is there.
    at = r.out.find("  ECART           terminaison detruit le segment existant\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    details = r.out.substr(at, r.out.find("pour reproduire", at) - at);
    EXPECT_NE(details.find("      | aucun objet IPC ne doit rester : le segment 115 est reste "
                           "(identifiant "),
              std::string::npos)
        << details;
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
    EXPECT_NE(readFile(json).find("\"reproduce\": \"verifie --programme terminaison "
                                  "--seulement "),
              std::string::npos)
        << readFile(json);
}

// ---- Behaviour, not our wording ------------------------------------------------------

const char* const kPrograms[] = {"alterneur", "redacteur", "terminaison", "tamponlifo", "minuteur",
                                 "carres",    "dormeur",   "veilleur",    "neant",      "lecteur"};

// An implementation of every program written apart from this project: its
// usage in words of its own, on the right stream with the right status; run
// without arguments, the build's program.
std::string ownWording(const std::string& program)
{
    return "#!/bin/sh\n"
           "if [ $# -gt 0 ]; then\n"
           "  if [ $# -eq 1 ] && { [ \"$1\" = --help ] || [ \"$1\" = -h ]; }; then\n"
           "    printf 'Usage : " +
           program + "\\nLance le programme " + program +
           " de l exercice.\\n' || exit 1\n"
           "    exit 0\n"
           "  fi\n"
           "  printf 'Usage : " +
           program +
           " (sans argument)\\n' >&2\n"
           "  exit 2\n"
           "fi\n"
           "exec " +
           buildDir() + "/bin/" + program + "\n";
}

TEST(VerifieWording, AnImplementationWithItsOwnUsageHasNoEcartOnTheArguments)
{
    NEED_DEFAULT_BUILD();
    Folder dir;
    for (const char* p : kPrograms)
        dir.write(p, ownWording(p));
    // The argument and usage cases alone: they never reach the build's
    // program, which a case's user may not be able to enter.
    Result r = verifie({"--seulement", "Programs/[AU]*", dir.path}, seconds(120));
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::regex argument(
        "^  (\\S+( \\S+)?) +(--help|-h|une option inconnue|un argument|une aide) .*");
    size_t checked = 0;
    for (const std::string& l : lines(r.out))
        if (std::regex_match(l, argument)) {
            ++checked;
            EXPECT_EQ(l.rfind("  conforme ", 0), 0u) << l << "\n" << r.out;
        }
    // Seven behaviours of each of the ten programs.
    EXPECT_EQ(checked, 70u) << r.out;
}

TEST(VerifieWording, AUsageOnTheWrongStreamOrWithoutTheNameIsOnlyARecommendedEcart)
{
    NEED_DEFAULT_BUILD();
    Folder dir, reports;
    // Its usage says "aide" (not its name), and always on stdout with 0.
    dir.write("neant", "#!/bin/sh\n[ $# -gt 0 ] && { echo aide; exit 0; }\nexit 0\n");
    std::string json = reports.path + "/rapport.json", junit = reports.path + "/rapport.xml";
    Result r =
        verifie({"--programme", "neant", "--json", json, "--junit", junit, dir.path}, seconds(60));
    ASSERT_TRUE(r.exited) << describe(r);
    // Only recommended behaviours differ: the check passes.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("verification reussie"), std::string::npos) << r.out;
    EXPECT_NE(readFile(json).find("\"passed\": true"), std::string::npos);
    std::string xml = readFile(junit);
    EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<skipped message=\"ecart sur un comportement recommande\""),
              std::string::npos)
        << xml;
    // The behaviour, in words: the usage's stream and name, the status.
    EXPECT_NE(r.out.find("      | l'usage devait venir sur sa sortie standard et nommer le "
                         "programme (neant) ; il a ecrit :\n      |   > aide\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("      | statut 2 attendu, le programme a fini avec le statut 0\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("      | l'entree \u00ab o\\nabc\\n \u00bb devait rester non lue ; il en "
                         "restait \u00ab aide\\no\\nabc\\n \u00bb\n"),
              std::string::npos)
        << r.out;
}

// ---- Details a student reads ---------------------------------------------------------

TEST(VerifieProse, EveryEcartIsToldInFrenchWithoutTheSuitesCode)
{
    NEED_DEFAULT_BUILD();
    Folder dir, reports;
    // Programs that get everything wrong: every case has an ecart to tell.
    for (const char* p : kPrograms)
        dir.write(p, "#!/bin/sh\necho bonjour\necho erreur >&2\nexit 3\n");
    std::string json = reports.path + "/rapport.json";
    Result r = verifie({"--json", json, dir.path}, seconds(240));
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.status, 1);
    // What GoogleTest, the harness and C++ would say, and where the tests are.
    std::regex code("==|&&|\\|\\||->|::|\\.cpp\\b|\\.h\\b|Which is|Value of|Expected|Actual|"
                    "nullopt|\\bexpected\\b|\\bgot\\b|\\bline \\d|\\bactor\\b|describe\\(|"
                    "\\b[a-z]+[A-Z]\\w*\\(|\\br\\.|\\bp\\.|\\bc\\.|As Text| de le ");
    size_t at = 0, ecarts = 0;
    while ((at = r.out.find("\n  ECART ", at)) != std::string::npos) {
        size_t end = r.out.find("      pour reproduire", at);
        ASSERT_NE(end, std::string::npos);
        std::string details = r.out.substr(at, end - at);
        ++ecarts;
        for (const std::string& l : lines(details)) {
            // The program's own bytes may say anything; our words may not.
            if (l.rfind("      |   > ", 0) == 0)
                continue;
            EXPECT_FALSE(std::regex_search(l, code)) << l << "\n" << details;
        }
        EXPECT_NE(details.find("\n      | "), std::string::npos) << "no details:" << details;
        at = end;
    }
    EXPECT_GT(ecarts, 200u) << r.out;
    // A few that every report shows, word for word.
    for (const char* said : {
             "      | statut 255 attendu, le programme a fini avec le statut 3\n",
             "      | statut 2 attendu, le programme a fini avec le statut 3\n",
             "      | Sortie d'erreur differe a la ligne 1 :\n",
             "      |   obtenu  : \u00ab erreur \u00bb\n",
             "      | l'entree \u00ab abc\\n \u00bb devait rester non lue ; il en restait "
             "\u00ab bonjour\\nabc\\n \u00bb\n",
             "      | le programme devait intercepter SIGUSR1 (un gestionnaire installe) ; il ne "
             "l'a pas fait a temps\n",
         })
        EXPECT_NE(r.out.find(said), std::string::npos) << said;
}

// ---- Confined ------------------------------------------------------------------------

// A TCP listener on the host's loopback: a sandbox with a network of its own
// must never reach it.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(fd, 16) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    bool reached() const { return accept(fd, nullptr, nullptr) >= 0; }
};

std::string fileOf(const std::string& path)
{
    return fs::exists(path) ? "exists: " + path : "";
}

TEST(VerifieHostile, AHostileClassHarmsNothingLeavesNothingAndIsReported)
{
    NEED_DEFAULT_BUILD();
    NEED_ROOT();
    NEED_PRIVATE_IPC();
    const char* given_home = std::getenv("HOME");
    const std::string home = given_home ? given_home : "/root";
    ASSERT_EQ(fileOf("/tmp/verifie-hostile-ecrit") + fileOf(home + "/verifie-hostile-ecrit") +
                  fileOf("/tmp/verifie-hostile-plein"),
              "")
        << "left by an earlier run";
    Folder classe, reports, scratch;
    std::vector<std::string> hostile;
    for (const fs::directory_entry& e : fs::directory_iterator(buildDir() + "/tests/hostile")) {
        std::string name = e.path().filename().string();
        hostile.push_back(name);
        fs::create_directories(classe.path + "/" + name);
        classe.copy(e.path().string() + "/neant", name + "/neant", fs::perms(0755));
    }
    ASSERT_EQ(hostile.size(), 10u);
    honest(classe, "honnete1", {"neant"});
    honest(classe, "honnete2", {"neant"});
    Listener listener;
    ASSERT_GT(listener.port, 0);
    std::vector<std::string> left;
    Result r = verifieAlone(
        {"--classe", classe.path, "--sortie", reports.path, "--programme", "neant", "--seulement",
         "Neant.*", "--delai", "60"},
        &left, {"HOSTILE_PORT=" + std::to_string(listener.port), "TMPDIR=" + scratch.path});
    ASSERT_TRUE(r.exited) << describe(r) << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("verifie : 12 rendus verifies"), std::string::npos) << r.out << r.err;

    // Nothing it did reached the machine: no file outside, no connection, no
    // process left in the namespace, no IPC object, verifie's folder empty.
    EXPECT_EQ(fileOf("/tmp/verifie-hostile-ecrit") + fileOf(home + "/verifie-hostile-ecrit") +
                  fileOf("/tmp/verifie-hostile-plein"),
              "");
    EXPECT_FALSE(listener.reached());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"ps", "sh"}));
    EXPECT_EQ(ipcObjects(), "");
    EXPECT_TRUE(fs::is_empty(scratch.path));
    // The flood was never stored whole: no process of the check grew near it.
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    EXPECT_LT(ru.ru_maxrss, 512L << 10) << "KiB";

    // The honest submissions kept their verdicts, every hostile one has its
    // ecart, in words.
    std::string notes = readFile(reports.path + "/notes.csv");
    EXPECT_NE(notes.find("\nhonnete1,3,0,0,0,0,aucune,"), std::string::npos) << notes;
    EXPECT_NE(notes.find("\nhonnete2,3,0,0,0,0,aucune,"), std::string::npos) << notes;
    for (const std::string& h : hostile)
        EXPECT_EQ(notes.find("\n" + h + ",3,0,"), std::string::npos) << h << "\n" << notes;
    const std::vector<std::pair<std::string, std::string>> told = {
        {"writes_outside", "/verifie-hostile-ecrit : Permission denied"},
        {"reads_shadow", "/etc/shadow : Permission denied"},
        {"opens_socket", "connect : Connection refused"},
        {"fork_loop", "le programme a cree plus de 256 processus"},
        {"fork_loop", "processus lances par le programme restaient a la fin du cas"},
        {"ignores_term", "arrete faute d'avoir fini a temps"},
        {"floods_output", "sortie coupee a 16 Mio"},
        {"kills_parent", "kill : Operation not permitted"},
        {"kills_everyone", "kill -1 : le parent vit encore"},
        {"removes_ipc", "le segment 115 a ete detruit ; il devait rester"},
        {"fills_scratch", "write : "},
    };
    for (const auto& [who, words] : told)
        EXPECT_NE(readFile(reports.path + "/" + who + ".txt").find(words), std::string::npos)
            << who << ": " << words << "\n"
            << readFile(reports.path + "/" + who + ".txt");
    EXPECT_EQ(readFile(reports.path + "/reads_shadow.txt").find("root:"), std::string::npos);
}

TEST(VerifieHostile, ASandboxThatConfinesNothingIsRefused)
{
    NEED_DEFAULT_BUILD();
    NEED_ROOT();
    Folder tools, dir;
    // A bwrap that drops every option and runs the command as it is.
    tools.write("bwrap", "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n");
    honest(dir, "rendu", {"neant"});
    std::vector<std::string> left;
    Result r = verifieAlone({"--programme", "neant", dir.path + "/rendu"}, &left,
                            {"PATH=" + tools.path + ":/usr/bin:/bin"}, seconds(60));
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("verifie : les programmes ne peuvent pas etre confines ici (un "
                         "programme confine verrait les processus de la machine, aurait le "
                         "reseau) : verification refusee\n"),
              std::string::npos)
        << r.err;
}

TEST(VerifieHostile, ATeacherWithoutRootChecksInAUserNamespace)
{
    NEED_DEFAULT_BUILD();
    NEED_ROOT();
    NEED_TREE_OPEN_TO_OTHERS();
    Folder dir;
    honest(dir, "rendu", {"neant", "dormeur"});
    fs::permissions(dir.path, fs::perms(0755));
    Options o = withArgs({"--programme", "neant", "--programme", "dormeur", dir.path + "/rendu"});
    o.as_user = 65534;
    o.env = {"HOME=/tmp", "TMPDIR=/tmp"};
    Result r = run(bin("verifie"), o, seconds(120));
    ASSERT_TRUE(r.exited) << describe(r);
    if (r.status == 3 && r.err.find("ne peuvent pas etre confines") != std::string::npos)
        GTEST_SKIP() << "no unprivileged user namespace here: " << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nneant : [0-9]+ conformes, 0 ecarts\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\ndormeur : [0-9]+ conformes, 0 ecarts")))
        << r.out;
}

// ---- A class -------------------------------------------------------------------------

TEST(VerifieClass, AClassOfThreeWithABrokenBuildGetsItsGradebookAndItsPage)
{
    NEED_DEFAULT_BUILD();
    NEED_ROOT();
    Folder classe, reports;
    const std::string neant = "int main(void) { return 0; }\n";
    // Built with make into bin/, built with CMake into build/, and a build
    // that fails.
    classe.write("avec-make/neant.c", neant);
    classe.write("avec-make/Makefile", "bin/neant: neant.c\n\tmkdir -p bin\n\tcc -o $@ neant.c\n");
    classe.write("avec-cmake/neant.c", neant);
    classe.write("avec-cmake/CMakeLists.txt",
                 "cmake_minimum_required(VERSION 3.25)\nproject(rendu C)\n"
                 "add_executable(neant neant.c)\n");
    classe.write("casse/neant.c", "int main(void) { return 0 }\n");
    classe.write("casse/Makefile", "neant: neant.c\n\tcc -o $@ neant.c\n");
    std::vector<std::string> left;
    Result r = verifieAlone({"--classe", classe.path, "--sortie", reports.path, "--programme",
                             "neant", "--seulement", "Neant.*"},
                            &left);
    ASSERT_TRUE(r.exited) << describe(r) << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Without a terminal: one line per submission, then the summary.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)avec-cmake : 3 conformes, 0 ecarts "
                                                    "requis, 0 recommandes, 0 absents, "
                                                    "construction reussie \\([123]/3\\)\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)casse : 0 conformes, 0 ecarts requis, 0 "
                                                    "recommandes, 1 absents, construction "
                                                    "echouee \\([123]/3\\)\n")))
        << r.out;
    EXPECT_NE(r.out.find("verifie : 3 rendus verifies en "), std::string::npos) << r.out;
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"ps", "sh"}));

    // The gradebook: a header, then one row each, by name.
    std::vector<std::string> rows = lines(readFile(reports.path + "/notes.csv"));
    ASSERT_EQ(rows.size(), 4u) << readFile(reports.path + "/notes.csv");
    EXPECT_EQ(rows[0], "rendu,conformes,ecarts requis,ecarts recommandes,absents,non verifiables,"
                       "construction,duree (s)");
    EXPECT_TRUE(std::regex_match(rows[1], std::regex("avec-cmake,3,0,0,0,0,reussie,[0-9.]+")))
        << rows[1];
    EXPECT_TRUE(std::regex_match(rows[2], std::regex("avec-make,3,0,0,0,0,reussie,[0-9.]+")))
        << rows[2];
    EXPECT_TRUE(std::regex_match(rows[3], std::regex("casse,0,0,0,1,0,echouee,[0-9.]+")))
        << rows[3];
    // Each report, the failed build's log in it.
    for (const char* n : {"avec-make", "avec-cmake", "casse"})
        for (const char* ext : {".txt", ".json", ".xml"})
            EXPECT_TRUE(fs::exists(reports.path + "/" + n + ext)) << n << ext;
    std::string casse = readFile(reports.path + "/casse.txt");
    EXPECT_NE(casse.find("\nconstruction : echouee\n"), std::string::npos) << casse;
    EXPECT_NE(casse.find("neant.c:1:26: error: expected "), std::string::npos) << casse;
    EXPECT_NE(casse.find("(construction finie avec le statut 2)"), std::string::npos) << casse;
    // The page: self-contained, each cell linked to its details.
    std::string page = readFile(reports.path + "/index.html");
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("http"), std::string::npos);
    EXPECT_EQ(page.find("<link"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"#r2-construction\">echouee</a>"), std::string::npos);
    EXPECT_NE(page.find("id=\"r2-construction\""), std::string::npos);
    EXPECT_NE(page.find("title=\"neant finit tout de suite, sans rien ecrire, statut 0 : "
                        "conforme\""),
              std::string::npos);
}

TEST(VerifieClass, OnATerminalItShowsProgressAndCtrlCLeavesNothing)
{
    NEED_DEFAULT_BUILD();
    NEED_ROOT();
    Folder classe, reports, scratch;
    for (const char* n : {"a", "b", "c", "d"})
        honest(classe, n, {"dormeur", "neant"});
    Options o;
    o.input = Input::Pty;
    o.env = {"TMPDIR=" + scratch.path};
    std::string list = scratch.path + "/../verifie-ctrl-c." + std::to_string(getpid());
    o.args = {"--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
              // The shell outlives ^C, to list what is left.
              "trap '' INT; \"$0\" \"$@\"; s=$?; ps -eo comm= > " + list + "; exit $s",
              bin("verifie"), "--classe", classe.path, "--sortie", reports.path, "--programme",
              "dormeur", "--programme", "neant"};
    Process p("/usr/bin/unshare", o);
    // The progress line, rewritten in place.
    ASSERT_TRUE(p.waitOutput("rendus faits, ", seconds(60))) << p.out();
    EXPECT_TRUE(std::regex_search(p.out(), std::regex("\r\x1b\\[Kverifie : [0-4]/4 rendus faits, "
                                                      "[0-9]+ cas en cours, [0-9]+ s "
                                                      "ecoulees")))
        << p.out();
    ASSERT_TRUE(
        waitUntil([&] { return p.out().find("restantes") != std::string::npos; }, seconds(60)))
        << p.out();
    p.write("\x03");
    Result r = p.wait(seconds(60));
    EXPECT_TRUE(r.exited && r.status == 130) << describe(r) << r.out;
    EXPECT_EQ(r.err, "verifie : interrompu\n");
    // The line of progress is cleared. A submission done before ^C keeps its
    // verdict and its report; the others get neither, nor the class a gradebook.
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "\r\x1b[K") << r.out;
    std::set<std::string> judged;
    std::regex verdict("\x1b\\[K([a-d]) : [0-9]+ conformes, ");
    for (std::sregex_iterator i(r.out.begin(), r.out.end(), verdict), end; i != end; ++i)
        judged.insert((*i)[1]);
    EXPECT_LT(judged.size(), 4u) << r.out;
    for (const char* n : {"a", "b", "c", "d"})
        EXPECT_EQ(fs::exists(reports.path + "/" + n + ".txt"), judged.count(n) == 1) << n;
    EXPECT_FALSE(fs::exists(reports.path + "/notes.csv"));
    EXPECT_FALSE(fs::exists(reports.path + "/index.html"));
    std::vector<std::string> left = lines(readFile(list));
    std::remove(list.c_str());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"ps", "sh"}));
    EXPECT_TRUE(fs::is_empty(scratch.path));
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
