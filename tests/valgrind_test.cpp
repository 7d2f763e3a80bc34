// Each program's main path, and each tool's, under valgrind's memcheck: no invalid read or
// write, no use of an uninitialised value, no leak, in the program and in
// every process it forks; the run itself ends as it does without valgrind.
// Skipped where valgrind is missing, and in sanitizer builds (valgrind does
// not run a program built with a sanitizer runtime).

#include "harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace harness;

namespace {

std::string valgrindPath()
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/valgrind").c_str(), X_OK) == 0)
            return dir + "/valgrind";
    return "";
}

// What memcheck wrote, one log per process; empty when it found nothing.
std::string logs(const std::string& dir)
{
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        std::ostringstream s;
        s << in.rdbuf();
        if (!s.str().empty())
            all += "== " + entry.path().filename().string() + "\n" + s.str();
    }
    std::filesystem::remove_all(dir);
    return all;
}

struct MainPath {
    const char* name;
    const char* program;
    Input input;
    std::string input_bytes;
    // Run before the program starts (IPC objects it expects).
    std::function<void()> before;
    // Drives the running program (signals, keys); may be empty.
    std::function<void(Process&)> drive;
    bool exited;  // ends by exit (else by the signal below)
    int status;   // exit status or terminating signal
    // A text of the last step of the path: the run went all the way.
    std::string shows;
    std::vector<std::string> args = {};
};

class Memcheck : public testing::TestWithParam<MainPath> {};

TEST_P(Memcheck, FindsNoError)
{
    NEED_PRIVATE_IPC();
    if (sanitized())
        GTEST_SKIP() << "valgrind does not run programs built with a sanitizer";
    std::string valgrind = valgrindPath();
    if (valgrind.empty())
        GTEST_SKIP() << "valgrind is not installed";
    const MainPath& c = GetParam();

    char tmpl[] = "/tmp/memcheck.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    if (c.before)
        c.before();

    Options o;
    o.input = c.input;
    o.input_bytes = c.input_bytes;
    o.args = {"--quiet",
              "--error-exitcode=99",
              "--leak-check=full",
              "--errors-for-leak-kinds=definite,indirect,possible",
              "--log-file=" + dir + "/vg.%p",
              bin(c.program)};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    Process p(valgrind, o);
    if (c.drive)
        c.drive(p);
    // Memcheck runs a program some tens of times slower; the programs here
    // mostly sleep, so the margin is for start-up.
    Result r = p.wait(seconds(120));
    std::string found = logs(dir);
    EXPECT_EQ(found, "");
    ASSERT_FALSE(r.timed_out) << describe(r) << "\n" << r.out << r.err;
    if (c.exited)
        EXPECT_TRUE(r.exited && r.status == c.status) << describe(r) << "\n" << r.err;
    else
        EXPECT_EQ(r.signal, c.status) << describe(r) << "\n" << r.err;
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out.substr(0, 2000);
}

// Waits for `text` on the terminal and for the process to sleep (in a read
// or in pause), then sends SIGUSR1. Under valgrind every signal shows as
// caught from the start, so the output is what tells the handler is there.
void usr1After(Process& p, const std::string& text)
{
    ASSERT_TRUE(p.waitOutput(text, seconds(60))) << p.out();
    ASSERT_TRUE(p.waitSleeping(seconds(60)));
    p.kill(SIGUSR1);
}

std::vector<MainPath> mainPaths()
{
    std::vector<MainPath> v;
    // The whole 31-second run, father and child.
    v.push_back({"alterneur", "alterneur", Input::Null, "", nullptr, nullptr, true, 0,
                 "existe, je le detruit...\n"});
    // One write with both semaphores at 1, on a new segment.
    v.push_back({"redacteur", "redacteur", Input::Null, "",
                 [] {
                     semSet(414, 1);
                     semSet(417, 1);
                 },
                 nullptr, true, 0,
                 "a fini d\x92"
                 "ecrire...\n"});
    // One read with the queue and the token at 1, creating the mutex.
    v.push_back({"lecteur", "lecteur", Input::Null, "",
                 [] {
                     semSet(414, 1);
                     semSet(417, 1);
                 },
                 nullptr, true, 0, "dernier lecteur, rend le jeton\n"});
    v.push_back({"terminaison", "terminaison", Input::Null, "", nullptr, nullptr, true, 0,
                 "existe, je la detruit...\n"});
    // Eight threads, one critical section each.
    v.push_back({"tamponlifo", "tamponlifo", Input::Null, "", nullptr, nullptr, true, 0,
                 "obtient V(mutex)"});
    // An answer in time, then the alarm's own path.
    v.push_back(
        {"minuteur_answer", "minuteur", Input::Bytes, "o\n", nullptr, nullptr, true, 0, "par o\n"});
    v.push_back({"minuteur_alarm", "minuteur", Input::Pipe, "", nullptr, nullptr, true, 0,
                 "signal 14 (Alarm clock)\nVous avez repondu a la question par o\n"});
    // Three keys, the handler's half-million prints while waiting for the
    // fourth, then end of input.
    v.push_back({"carres", "carres", Input::Pty, "", nullptr,
                 [](Process& p) {
                     p.write("ab\n");
                     usr1After(p, "16 \n");
                     ASSERT_TRUE(p.waitOutput("et fin\n", seconds(60)));
                     ASSERT_TRUE(p.waitSleeping(seconds(120)));
                     p.write("\n\x04");
                 },
                 true, 0, "lol65536 \n"});
    v.push_back({"dormeur", "dormeur", Input::Pty, "", nullptr,
                 [](Process& p) { usr1After(p, "(attente passive)\n"); }, true, 0,
                 "Poursuite... \net fin\n"});
    v.push_back({"veilleur", "veilleur", Input::Pty, "", nullptr,
                 [](Process& p) {
                     ASSERT_TRUE(p.waitOutput("Attente active\n", seconds(60)));
                     p.kill(SIGUSR1);
                 },
                 true, 0, "Poursuite... \net fin\n"});
    v.push_back({"neant", "neant", Input::Null, "", nullptr, nullptr, true, 0, ""});
    // The tools: ipcetat showing what it prepared, chronogramme drawing a
    // short run of alterneur.
    v.push_back({"ipcetat", "ipcetat", Input::Null, "",
                 [] {
                     semSet(414, 1);
                     semSet(417, 0);
                 },
                 nullptr, true, 0, "417"});
    v.push_back({"chronogramme", "chronogramme", Input::Bytes,
                 "s : 10: ms : 0: (0) Semaphore pris par le Processus fils (12) \n"
                 "s : 14: ms : 0: (0) Semaphore rendu par le Processus fils (12) \n"
                 "s : 14: ms : 1000: (0) Semaphore pris par le Processus pere (11) \n"
                 "s : 18: ms : 0: (0) Semaphore rendu par le Processus pere (11) \n",
                 nullptr, nullptr, true, 0, "fils"});
    // microscope without a terminal: its journal, a few samples, SIGTERM.
    // Sampled: memcheck does not model the bpf() calls that load the
    // kernel's events (it takes the unused bytes of their attributes for
    // uninitialised ones); that path runs under the sanitizers.
    v.push_back({"microscope",
                 "microscope",
                 Input::Null,
                 "",
                 [] { semSet(417, 1); },
                 [](Process& p) {
                     ASSERT_TRUE(p.waitOutput("segment 115 absent\n", seconds(60)));
                     ASSERT_TRUE(p.waitCaught(SIGTERM, seconds(60)));
                     semSet(417, 0);  // a change, seen by a later sample
                     ASSERT_TRUE(p.waitOutput("valeur 1 -> 0", seconds(60)));
                     p.kill(SIGTERM);
                 },
                 true,
                 0,
                 "semaphore 417 : valeur 1 -> 0",
                 {"--echantillons"}});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Programs, Memcheck, testing::ValuesIn(mainPaths()),
                         [](const testing::TestParamInfo<MainPath>& i) { return i.param.name; });

}  // namespace
