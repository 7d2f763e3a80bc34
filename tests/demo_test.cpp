// ./demo: each scenario runs to its end and leaves no IPC object. These
// runs last as long as the programs do (up to half a minute each).

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

using namespace harness;

namespace {

Result demo(std::vector<std::string> args)
{
    Options o;
    o.args = std::move(args);
    // Wide enough for each summary of the diagram to stay on one line.
    o.env = {"DEMO_BIN=" + buildDir() + "/bin", "COLUMNS=200"};
    return run(sourceDir() + "/demo", o, seconds(120));
}

void expectNoObjectLeft()
{
    EXPECT_EQ(semId(414), -1);
    EXPECT_EQ(semId(416), -1);
    EXPECT_EQ(semId(417), -1);
    EXPECT_EQ(shmId(115), -1);
}

bool has(const std::string& out, const std::string& text)
{
    return out.find(text) != std::string::npos;
}

// The stamps of the trace lines the demo shows, in the order shown; a
// writer's lines carry a "  redacteur N | " prefix before their stamp.
std::vector<double> shownStamps(const std::string& out)
{
    std::vector<double> stamps;
    for (std::string l : lines(out)) {
        size_t bar = l.find(" | s : ");
        if (l.rfind("  redacteur ", 0) == 0 && bar != std::string::npos)
            l = l.substr(bar + 3);
        std::vector<Line> t = parseToolkit(l);
        if (t.empty() || !t[0].trace)
            t = parseThreads(l);
        if (!t.empty() && t[0].trace)
            stamps.push_back(t[0].time());
    }
    return stamps;
}

void expectStampOrder(const std::string& out)
{
    std::vector<double> stamps = shownStamps(out);
    EXPECT_FALSE(stamps.empty()) << out;
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end())) << out;
}

TEST(Demo, HelpListsTheScenarios)
{
    Result r = demo({"--help"});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    for (const char* s : {"alternance", "lecteurs-redacteurs", "pile", "signaux", "--ici"})
        EXPECT_TRUE(has(r.out, s)) << s;
}

TEST(Demo, RefusesAnUnknownScenario)
{
    Result r = demo({"partage"});
    ASSERT_TRUE(r.exited && r.status == 2) << describe(r);
    EXPECT_EQ(r.err, "demo: scenario inconnu : partage (alternance lecteurs-redacteurs pile "
                     "signaux)\n");
}

// In the current namespace, objects someone else may be using are left
// alone: any one of the four is enough for the demo to refuse, as its help
// says.
class DemoHere : public testing::TestWithParam<int> {};

TEST_P(DemoHere, RefusesToStartOverAnExistingObject)
{
    NEED_PRIVATE_IPC();
    const key_t key = GetParam();
    int id = key == 115 ? shmget(115, 4, IPC_CREAT | 0666) : semSet(key, 1);
    ASSERT_GE(id, 0);
    Result r = demo({"--ici", "lecteurs-redacteurs"});
    ASSERT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_TRUE(has(r.err, "demo: des objets des cles 414, 416, 417 ou 115 existent deja ici"))
        << r.err;
    EXPECT_EQ(key == 115 ? shmId(115) : semId(key), id);
    for (key_t other : {414, 416, 417}) {
        if (other != key) {
            EXPECT_EQ(semId(other), -1) << other;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoHere, testing::Values(414, 416, 417, 115),
                         [](const testing::TestParamInfo<int>& i) {
                             return "key_" + std::to_string(i.param);
                         });

TEST(Demo, HelpSaysWhenHereRefuses)
{
    Result r = demo({"--help"});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_TRUE(has(r.out, "refuse de partir si l un des objets\n"
                           "                     des cles 414, 416, 417 ou 115 existe deja"))
        << r.out;
}

// The two scenarios with IPC objects run here in the test's own namespace,
// so that what they leave behind can be seen.
TEST(Demo, AlternationShowsSixTurnsAndLeavesNoObject)
{
    NEED_PRIVATE_IPC();
    Result r = demo({"--ici", "alternance"});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.out << r.err;
    EXPECT_FALSE(parseToolkit(r.out).empty());
    std::smatch m;
    std::regex tours("semaphore 414 : 6 prises, dans l ordre fils (\\d+), pere (\\d+), fils \\1, "
                     "pere \\2, fils \\1, pere \\2 ; jamais deux a la fois");
    EXPECT_TRUE(std::regex_search(r.out, m, tours)) << r.out;
    EXPECT_TRUE(has(r.out, "(alterneur fini, code de retour 0)")) << r.out;
    expectStampOrder(r.out);
    // The lines without a stamp keep their place: the two opening lines
    // come before the first take.
    EXPECT_TRUE(has(r.out, "$ alterneur | tee alterneur.log\n14 Etat initial du semaphore : \n"
                           "etat : \ns : "))
        << r.out;
    expectNoObjectLeft();
}

// The trace lines of one program of the scenario, by the label the demo
// puts before them ("lecteur 3", "redacteur 1").
std::vector<Line> linesOf(const std::string& out, const std::string& label)
{
    std::string mine;
    const std::string prefix = "  " + label + " | ";
    for (const std::string& l : lines(out))
        if (l.rfind(prefix, 0) == 0)
            mine += l.substr(prefix.size()) + "\n";
    return parseToolkit(mine);
}

// From a reader's "lit..." to its "a fini de lire", from a writer's token
// taken to its last line.
std::pair<double, double> interval(const std::vector<Line>& l, const char* from, const char* to)
{
    double a = -1, b = -1;
    for (const Line& x : l) {
        if (has(x.text, from))
            a = x.time();
        if (has(x.text, to))
            b = x.time();
    }
    return {a, b};
}

TEST(Demo, ReadersWritersMixesReadersTogetherAndWritersAloneAndLeavesNoObject)
{
    NEED_PRIVATE_IPC();
    Result r = demo({"--ici", "lecteurs-redacteurs"});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.out << r.err;
    for (const char* s :
         {"(lecteur 1 fini, code de retour 0)", "(lecteur 2 fini, code de retour 0)",
          "(redacteur 1 fini, code de retour 0)", "(lecteur 3 fini, code de retour 0)",
          "(lecteur 4 fini, code de retour 0)", "(redacteur 2 fini, code de retour 0)",
          "(chaque redacteur a trouve nbLecteurs=0", " la memoire ",
          "(terminaison fini, code de retour 0)", "chronogramme : "})
        EXPECT_TRUE(has(r.out, s)) << s << "\n" << r.out;
    std::pair<double, double> reading[4], writing[2];
    for (int i = 0; i < 4; ++i) {
        reading[i] = interval(linesOf(r.out, "lecteur " + std::to_string(i + 1)), " lit... ",
                              "a fini de lire");
        ASSERT_GT(reading[i].first, 0) << i;
    }
    for (int i = 0; i < 2; ++i) {
        writing[i] =
            interval(linesOf(r.out, "redacteur " + std::to_string(i + 1)), "jai pris", "ecrire...");
        ASSERT_GT(writing[i].first, 0) << i;
    }
    // Readers 1 and 2 together, writer 1, readers 3 and 4 together, writer 2.
    EXPECT_LT(reading[1].first, reading[0].second);
    EXPECT_GE(writing[0].first, std::max(reading[0].second, reading[1].second));
    EXPECT_GE(std::min(reading[2].first, reading[3].first), writing[0].second);
    EXPECT_LT(reading[3].first, reading[2].second);
    EXPECT_GE(writing[1].first, std::max(reading[2].second, reading[3].second));
    expectStampOrder(r.out);
    expectNoObjectLeft();
}

// These two touch no IPC object: they run in the namespace the demo makes.
TEST(Demo, StackRunsInAPrivateNamespaceAndDrawsEightCriticalSections)
{
    Result r = demo({"pile"});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "(espace de noms IPC prive ")) << r.out;
    EXPECT_TRUE(has(r.out, "mutex : 8 prises, dans l ordre")) << r.out;
    EXPECT_TRUE(has(r.out, "jamais deux a la fois")) << r.out;
    EXPECT_TRUE(has(r.out, "(tamponlifo fini, code de retour 0)")) << r.out;
    expectStampOrder(r.out);
}

// Threads (and processes) may write their lines in another order than they
// stamped them, as in this recorded run of tamponlifo: the demo shows them in
// the order of their stamps. A stand-in replays the run, stamped from now, or
// stamped two seconds before it writes them all at once (what a reader that
// started late on a loaded machine finds waiting in the pipe).
class MergedLines : public testing::TestWithParam<long> {};

TEST_P(MergedLines, ShowInTheOrderOfTheirStamps)
{
    std::vector<Line> recorded = parseThreads(expected("chronogramme", "traces/tamponlifo.log"));
    ASSERT_FALSE(recorded.empty());
    ASSERT_FALSE(std::is_sorted(recorded.begin(), recorded.end(), [](const Line& a, const Line& b) {
        return a.time() < b.time();
    })) << "the recorded run should hold lines written out of their stamps' order";

    timeval now = {};
    gettimeofday(&now, nullptr);
    long shift =
        (now.tv_sec - recorded[0].sec) * 1000000L + (now.tv_usec - recorded[0].usec) - GetParam();
    std::string replay;
    std::vector<std::pair<long, std::string>> by_stamp;
    for (const Line& l : recorded) {
        long t = l.sec * 1000000L + l.usec + shift;
        std::string line =
            std::to_string(t / 1000000) + ":" + std::to_string(t % 1000000) + ": " + l.text;
        replay += line + "\n";
        by_stamp.emplace_back(t, line);
    }
    std::stable_sort(by_stamp.begin(), by_stamp.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    namespace fs = std::filesystem;
    std::string dir = testing::TempDir() + "demo-bin-" + std::to_string(getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir + "/run.log") << replay;
    std::ofstream(dir + "/tamponlifo") << "#!/bin/sh\nexec cat '" << dir << "/run.log'\n";
    ASSERT_EQ(chmod((dir + "/tamponlifo").c_str(), 0755), 0);
    fs::create_symlink(buildDir() + "/bin/chronogramme", dir + "/chronogramme");

    Options o;
    o.args = {"pile"};
    o.env = {"DEMO_BIN=" + dir, "COLUMNS=200"};
    Result r = run(sourceDir() + "/demo", o, seconds(60));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.out << r.err;

    std::string shown;
    bool inside = false;
    for (const std::string& l : lines(r.out)) {
        if (l == "$ tamponlifo | tee tamponlifo.log") {
            inside = true;
        } else if (l.rfind("(tamponlifo fini", 0) == 0) {
            inside = false;
        } else if (inside) {
            shown += l + "\n";
        }
    }
    std::string sorted;
    for (const auto& p : by_stamp)
        sorted += p.second + "\n";
    EXPECT_EQ(shown, sorted);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Demo, MergedLines, testing::Values(0L, 2000000L),
                         [](const testing::TestParamInfo<long>& i) {
                             return i.param == 0 ? std::string("stamped_now")
                                                 : std::string("stamped_two_seconds_before");
                         });

TEST(Demo, SignalsWakeEachProgramAndCondenseTheLols)
{
    // ThreadSanitizer runs a handler only at the program's next intercepted
    // call, which veilleur's empty loop never makes; the programs' own tests
    // cover their signals in each build.
    if (sanitized())
        GTEST_SKIP() << "signal delivery differs in sanitizer builds";
    Result r = demo({"signaux"});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.out << r.err;
    for (const char* s :
         {"Je m endors (attente passive)", "J ai ete reveille par le signal 10",
          "(dormeur fini, code de retour 0)", "Attente active", "(veilleur fini, code de retour 0)",
          "--J ai ete interrompu par un signal 14", "Vous avez repondu a la question par o",
          "(minuteur fini, code de retour 0)", "J'ai ete reveille par le signal 10",
          "lollollol... [500000 fois \"lol\" sur une ligne]65536 ",
          "(carres fini, code de retour 0)"})
        EXPECT_TRUE(has(r.out, s)) << s << "\n" << r.out;
    // The squares before the signal, one per key.
    EXPECT_TRUE(has(r.out, "2 \n(touche a)\n4 \n(touche b)\n16 \n(touche c)\n256 \n")) << r.out;
    // The half-million lols are not on the terminal.
    EXPECT_LT(r.out.size(), 20000u);
}

// With tmux and a terminal, the scenario and the microscope side by side in
// a tmux of the demo's own; once the scenario's pane is closed, the demo ends
// with the scenario's status, whatever tmux says of its own end.
struct BesideCase {
    const char* name;
    int tamponlifo_status;  // the stand-in's; the real program's when 0
    int status;
};

class DemoMicroscope : public testing::TestWithParam<BesideCase> {};

TEST_P(DemoMicroscope, EndsWithTheScenariosStatus)
{
    if (onPath("tmux").empty())
        GTEST_SKIP() << "tmux is not installed (apt-get install tmux)";
    const BesideCase& c = GetParam();
    namespace fs = std::filesystem;
    std::string dir = testing::TempDir() + "demo-volet-" + c.name + "-" + std::to_string(getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char* p : {"tamponlifo", "chronogramme", "microscope"})
        fs::create_symlink(buildDir() + "/bin/" + p, dir + "/" + p);
    if (c.tamponlifo_status != 0) {
        fs::remove(dir + "/tamponlifo");
        std::ofstream(dir + "/tamponlifo")
            << "#!/bin/sh\necho '1766372000:1: debut du thread consommateur c1 '\nexit "
            << c.tamponlifo_status << "\n";
        ASSERT_EQ(chmod((dir + "/tamponlifo").c_str(), 0755), 0);
    }
    Options o;
    o.input = Input::Pty;
    o.args = {"--microscope", "pile"};
    o.env = {"DEMO_BIN=" + dir, "TERM=xterm", "COLUMNS=120", "LINES=40"};
    Process p(sourceDir() + "/demo", o);
    p.resize(40, 120);
    ASSERT_TRUE(p.waitOutput("(Entree pour fermer)", seconds(60))) << p.out();
    p.write("\r");
    Result r = p.wait(seconds(30));
    EXPECT_TRUE(r.exited && r.status == c.status) << describe(r) << "\n" << r.out;
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoMicroscope,
                         testing::Values(BesideCase{"scenario_succeeds", 0, 0},
                                         BesideCase{"scenario_fails", 3, 1}),
                         [](const testing::TestParamInfo<BesideCase>& i) {
                             return std::string(i.param.name);
                         });

// --traces keeps the traces of a scenario, and nothing else: no FIFO, no
// status file, not the long output of carres.
struct KeptTraces {
    const char* name;
    const char* scenario;
    std::set<std::string> files;
    bool threadStamps;  // tamponlifo's stamp rather than the toolkit's
};

class DemoTraces : public testing::TestWithParam<KeptTraces> {};

TEST_P(DemoTraces, FolderHoldsOnlyTheTraceFiles)
{
    const KeptTraces& c = GetParam();
    if (std::string(c.scenario) == "signaux" && sanitized())
        GTEST_SKIP() << "signal delivery differs in sanitizer builds";
    std::string dir = testing::TempDir() + "demo-traces-" + c.name + "-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    Result r = demo({"--traces", dir, c.scenario});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "(traces gardees dans " + dir + ")")) << r.out;

    std::set<std::string> found;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        found.insert(f.path().filename().string());
        EXPECT_TRUE(f.is_regular_file()) << f.path();
        // Each is a trace that the diagram can be drawn from again.
        std::ifstream in(f.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t stamped = 0;
        for (const Line& l : c.threadStamps ? parseThreads(text) : parseToolkit(text))
            stamped += l.trace;
        EXPECT_GT(stamped, 0u) << f.path();
    }
    EXPECT_EQ(found, c.files);
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoTraces,
    testing::Values(KeptTraces{"pile", "pile", {"tamponlifo.log"}, true},
                    KeptTraces{"lecteurs_redacteurs",
                               "lecteurs-redacteurs",
                               {"lecteur1.log", "lecteur2.log", "redacteur1.log", "lecteur3.log",
                                "lecteur4.log", "redacteur2.log"},
                               false},
                    KeptTraces{"signaux", "signaux", {}, false}),
    [](const testing::TestParamInfo<KeptTraces>& i) { return std::string(i.param.name); });

}  // namespace
