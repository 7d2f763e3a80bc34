// microscope: what it shows of real programs in a private IPC namespace,
// through --json, --une-fois and --journal; that it changes nothing it
// shows; its full screen on a pseudo-terminal; its errors; and its /proc
// parsers on recorded /proc files.

#include "enregistrement.h"
#include "evenements.h"
#include "harness.h"
#include "modele.h"
#include "proc.h"
#include "suivi.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace harness;

namespace {

using Liste = JsonList;

// ---- Running the tool ------------------------------------------------------

Result microscope(std::vector<std::string> args, Options o = {})
{
    // The `args` parameter replaces whatever `o.args` held, so a caller fills `o` only with the
    // rest: the user to run as, the faults to inject, the file standard output goes to. The result
    // covers a run that has ended; a tool that must stay alive during the test is started as a
    // `Process` instead.
    o.args = std::move(args);
    return run(bin("microscope"), o, seconds(20));
}

// One --json run turned into a tree. The checks are EXPECT and not ASSERT because gtest's ASSERT
// macros return void, which a function with a result cannot do; on a bad status the failure is
// recorded and the parse is still tried on whatever was printed.
Json instantane()
{
    Result r = microscope({"--json"});
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_EQ(r.err, "");
    return parseJson(r.out);
}

// Looks a key up in the snapshot's objects and returns a reference into `j`, so the snapshot must
// be a named variable that outlives the result. It throws on an unknown key rather than return
// null: the tests read an object even when it does not exist in the namespace, where the tool
// still lists it with `present` false.
const Json& objet(const Json& j, int cle)
{
    for (const Json& o : j["objets"].l())
        if (o["cle"].n() == cle)
            return o;
    throw std::runtime_error("no object of key " + std::to_string(cle));
}

// Unlike an object, a process may rightly be missing from the snapshot, hence a pointer that is
// null in that case. The pointer leads into `j` and dies with it. Callers that dereference it at
// once do so after a wait or an assertion that established the process is there.
const Json* processus(const Json& j, pid_t pid)
{
    for (const Json& p : j["processus"].l())
        if (p["pid"].n() == pid)
            return &p;
    return nullptr;
}

// A linear search by exact string, meant for the signal lists ("interceptes", "bloques",
// "en_attente"), whose elements are names such as SIGUSR1.
bool contient(const Liste& l, const std::string& s)
{
    for (const Json& x : l)
        if (x.s() == s)
            return true;
    return false;
}

// The call the main thread of `pid` waits in, or "" (running, or absent).
std::string appel(const Json& j, pid_t pid)
{
    // A process that is not in the snapshot, or has no thread in it, gives "?" and not an empty
    // string. A poll for a running process, which tests for the empty string, therefore cannot
    // succeed merely because the tool does not show the process yet.
    const Json* p = processus(j, pid);
    if (!p || p->operator[]("threads").l().empty())
        return "?";
    // The first entry of `threads` is taken for the main thread; the tamponlifo test checks that
    // order by comparing its tid with the pid. `attend` is JSON null for a thread that waits for
    // nothing, and has to be tested before "appel" is read from it.
    const Json& a = p->operator[]("threads").l().front()["attend"];
    return a.nul() ? "" : a["appel"].s();
}

// Polls the tool until `pred` holds of its snapshot: a state, not a time.
Json attendsQue(const std::function<bool(const Json&)>& pred)
{
    // The snapshot returned is the very one the predicate accepted, so the checks that follow look
    // at one consistent sample and not at a later one. The outcome of the wait is dropped: if the
    // predicate never held, the last snapshot comes back, and the caller's own assertions must
    // catch it.
    Json j;
    waitUntil([&] {
        j = instantane();
        return pred(j);
    });
    return j;
}

// IPC_STAT reads the kernel's record without attaching, so this check leaves the attach count,
// last pid and attach time as they are, which lets the tests compare them before and after a look.
// With no segment the call fails and the structure stays all zeros.
shmid_ds etatSegment()
{
    shmid_ds ds{};
    shmctl(shmId(115), IPC_STAT, &ds);
    return ds;
}

// ---- What it shows ---------------------------------------------------------

TEST(Microscope, EmptyNamespaceShowsNothingAndCreatesNothing)
{
    NEED_PRIVATE_IPC();
    Result r = microscope({"--une-fois"});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    Bindings b;
    // matchTemplate gives a description of the first difference, or nothing when the text fits the
    // template. `*diff` in the message is safe to write here because gtest evaluates the streamed
    // part only when the expectation fails, that is, when there is a difference to print.
    std::optional<std::string> diff = matchTemplate(expected("microscope", "vide.out"), r.out, b);
    EXPECT_FALSE(diff) << *diff;
    EXPECT_EQ(r.err, "");

    Json j = instantane();
    // The four keys are listed even though none exists, each with its type; 115 is the one segment
    // among them. This is what allows `objet` to treat a missing key as an error.
    for (int cle : {414, 417, 416, 115}) {
        EXPECT_FALSE(objet(j, cle)["present"].b()) << cle;
        EXPECT_EQ(objet(j, cle)["type"].s(), cle == 115 ? "segment" : "semaphore");
    }
    EXPECT_TRUE(j["processus"].l().empty());
    // Checked after two runs of the tool, in text and in JSON: the lookups still find no
    // identifier, so neither run created the objects it was asked to show.
    for (int cle : {414, 417, 416})
        EXPECT_EQ(semId(cle), -1) << cle;
    EXPECT_EQ(shmId(115), -1);
}

TEST(Microscope, ThreeWritersOneWritingOneOnTheTokenOneInTheQueue)
{
    NEED_PRIVATE_IPC();
    // Token and queue both start free. The first writer takes the queue, then the token, and gives
    // the queue back: 417 goes 1, 0, 1 and 414 goes 1, 0. The second takes the queue and blocks on
    // the token, which leaves 417 at 0 with its pid as last operator. The third blocks on the
    // queue.
    semSet(414, 1);
    semSet(417, 1);
    Process ecrit(bin("redacteur"));
    // Writing is its six-second sleep, the token taken and the queue given back.
    ASSERT_TRUE(waitUntil([&] {
        return ecrit.syscall() == SYS_clock_nanosleep || ecrit.syscall() == SYS_nanosleep;
    }));
    // Each writer is started only once the one before has reached its place. Started together they
    // would race for the queue, and the roles that the three variables are named after would fall
    // at random.
    Process jeton(bin("redacteur"));
    ASSERT_TRUE(waitUntil([] { return semWaiting(414) == 1; })) << jeton.out();
    Process file(bin("redacteur"));
    ASSERT_TRUE(waitUntil([] { return semWaiting(417) == 1; })) << file.out();

    // The segment's state is taken on both sides of the single look, so any difference between the
    // two can come only from that look: the three writers are all asleep or blocked at this point.
    shmid_ds avant = etatSegment();
    Json j = instantane();
    shmid_ds apres = etatSegment();

    EXPECT_EQ(appel(j, ecrit.pid()), "sommeil");
    EXPECT_EQ(appel(j, jeton.pid()), "semop");
    EXPECT_EQ(appel(j, file.pid()), "semop");
    EXPECT_EQ((*processus(j, jeton.pid()))["threads"].l().front()["attend"]["cle"].n(), 414);
    EXPECT_EQ((*processus(j, file.pid()))["threads"].l().front()["attend"]["cle"].n(), 417);
    EXPECT_EQ((*processus(j, file.pid()))["programme"].s(), "redacteur");
    EXPECT_EQ((*processus(j, file.pid()))["ppid"].n(), getpid());

    const Json& t = objet(j, 414);
    EXPECT_EQ(t["valeur"].n(), 0);
    EXPECT_EQ(t["en_attente"].n(), 1);
    EXPECT_EQ(t["attente_zero"].n(), 0);
    // The kernel records a pid on a semaphore only when its operation succeeds. The second writer
    // is blocked on 414 but has taken nothing, so the last operator is still the first writer; on
    // 417 it is the second writer, the last to have taken the queue, and not the third, which
    // waits there.
    EXPECT_EQ(t["dernier_pid"].n(), ecrit.pid());
    EXPECT_EQ(t["dernier_programme"].s(), "redacteur");
    // A value of 0 alone does not make a lost unit: the writer that took the token is alive and
    // may still give it back.
    EXPECT_FALSE(t["unite_perdue"].b());
    const Json& q = objet(j, 417);
    EXPECT_EQ(q["valeur"].n(), 0);
    EXPECT_EQ(q["en_attente"].n(), 1);
    EXPECT_EQ(q["dernier_pid"].n(), jeton.pid());

    // The segment as the writers left it: three attached, and neither the
    // count nor the last pid moved by the look.
    const Json& s = objet(j, 115);
    EXPECT_EQ(s["attachements"].n(), 3);
    EXPECT_EQ(s["nbLecteurs"].n(), 0);
    EXPECT_EQ(s["dernier_pid"].n(), avant.shm_lpid);
    EXPECT_EQ(apres.shm_nattch, avant.shm_nattch);
    EXPECT_EQ(apres.shm_lpid, avant.shm_lpid);
    EXPECT_EQ(apres.shm_atime, avant.shm_atime);
    EXPECT_EQ(semValue(414), 0);
    EXPECT_EQ(semValue(417), 0);
}

TEST(Microscope, ReadsTheReaderCountOfAnUnattachedSegmentWithoutShowingItself)
{
    NEED_PRIVATE_IPC();
    // Leaves a segment whose reader count is 3 and that no process is attached to, since ipcetat
    // has ended by the time `run` returns.
    ASSERT_EQ(run(bin("ipcetat"), withArgs({"nbLecteurs=3"})).status, 0);
    shmid_ds avant = etatSegment();
    Json j = instantane();
    // Reading the count requires attaching the segment, which makes the kernel count one
    // attachment and record the tool's pid as the last. The snapshot has to give the state from
    // before that attach: 0 attachments, and ipcetat as the last operator.
    EXPECT_EQ(objet(j, 115)["attachements"].n(), 0);
    EXPECT_EQ(objet(j, 115)["nbLecteurs"].n(), 3);
    EXPECT_EQ(objet(j, 115)["dernier_pid"].n(), avant.shm_lpid);
    EXPECT_EQ(etatSegment().shm_nattch, 0u);

    // Sample after sample, its own attach to read the count is never shown
    // as a change nor as the last operator.
    // The sampler's own attach; with events, ipcetat's attach is seen too.
    Options o;
    o.args = {"--journal", "--echantillons", "--periode", "20"};
    Process m(bin("microscope"), o);
    ASSERT_TRUE(m.waitOutput("segment 115 : 0 attachements, nbLecteurs 3\n")) << m.out();
    // Until the handler is installed, SIGTERM would kill the tool outright and the status checked
    // at the end would not be 0. The journal tests therefore wait for the signal to be caught
    // before they go on to anything that ends with that kill.
    ASSERT_TRUE(m.waitCaught(SIGTERM));
    long vu = 0;
    // The condition holds on the sixth poll that finds the tool's own pid as the segment's last
    // operator. That shows the tool has really attached, so the absence of its pid from the
    // journal, checked below, means something. It counts polls, not attaches: the pid stays
    // recorded between two samples.
    ASSERT_TRUE(waitUntil([&] { return etatSegment().shm_lpid == m.pid() && ++vu > 5; }));
    ASSERT_EQ(run(bin("ipcetat"), withArgs({"nbLecteurs=4"})).status, 0);
    ASSERT_TRUE(m.waitOutput("segment 115 : nbLecteurs 3 -> 4\n")) << m.out();
    m.kill(SIGTERM);
    Result r = m.wait(seconds(10));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    // Two traces its own attach could leave: a rise of the attach count from 0, and a line naming
    // the tool's pid as the operator.
    EXPECT_EQ(r.out.find("attachements 0 ->"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("pid " + std::to_string(m.pid())), std::string::npos) << r.out;
}

TEST(Microscope, AlterneurSemaphoreGoesOneZeroOneWithTheRightPids)
{
    NEED_PRIVATE_IPC();
    Options o;
    o.args = {"--journal", "--echantillons"};
    Process m(bin("microscope"), o);
    // The first sample describes what is there and later ones report only changes. Starting
    // alterneur after this line has been printed makes the creation of 414 a change, so that it
    // appears as a "cree" line.
    ASSERT_TRUE(m.waitOutput("segment 115 absent\n")) << m.out();
    ASSERT_TRUE(m.waitCaught(SIGTERM));
    Options terminal;
    terminal.input = Input::Pty;  // its trace lines come as they are written
    Process a(bin("alterneur"), terminal);
    // The father gives at 8 s, the child takes again at 9 s.
    ASSERT_TRUE(m.waitOutput("semaphore 414 : valeur 0 -> 1", seconds(20))) << m.out();
    ASSERT_TRUE(m.waitOutput("semaphore 414 : valeur 1 -> 0", seconds(5))) << m.out();
    ASSERT_TRUE(a.waitOutput("(1) Semaphore pris par le Processus fils")) << a.out();
    m.kill(SIGTERM);
    Result r = m.wait(seconds(10));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;

    std::string pere, fils;
    for (const Line& l : parseToolkit(a.out())) {
        // The text searched for is 16 characters long, so the pid starts at p + 16 and runs to the
        // next parenthesis. In "Processus pere (123)" at p = 0 the closing one is at 19, which
        // gives 19 - 0 - 16 = 3 characters: 123.
        size_t p = l.text.find("Processus pere (");
        size_t f = l.text.find("Processus fils (");
        if (p != std::string::npos)
            pere = l.text.substr(p + 16, l.text.find(')', p) - p - 16);
        if (f != std::string::npos)
            fils = l.text.substr(f + 16, l.text.find(')', f) - f - 16);
    }
    ASSERT_FALSE(pere.empty() || fils.empty()) << a.out();

    // The journal's lines on 414, in order, each with its time column.
    std::vector<std::string> vus;
    // Below any real time, so the first line passes the comparison; after that each line must be
    // no earlier than the one before.
    double avant = -1;
    for (const std::string& l : lines(r.out)) {
        // With samples the time fills the first 8 columns, and two blanks separate it from the
        // text, which is why the text is cut at column 10 below.
        double t = std::stod(l.substr(0, 8));
        EXPECT_GE(t, avant) << l;
        avant = t;
        if (l.find("semaphore 414 :") != std::string::npos)
            vus.push_back(l.substr(10));
    }
    std::string donne = "semaphore 414 : valeur 0 -> 1 (pid " + pere + " alterneur)";
    std::string prend = "semaphore 414 : valeur 1 -> 0 (pid " + fils + " alterneur)";
    // The father's give is searched for rather than expected at a fixed place, because 414 has
    // earlier lines of its own from its setting up. What is required is that the very next line on
    // 414 be the child's take. `i + 1` is compared with the end before it is read.
    auto i = std::find(vus.begin(), vus.end(), donne);
    ASSERT_NE(i, vus.end()) << r.out;
    ASSERT_NE(i + 1, vus.end()) << r.out;
    EXPECT_EQ(*(i + 1), prend) << r.out;
    EXPECT_NE(r.out.find("semaphore 414 cree (id "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pid " + fils + " alterneur apparait (pere " + pere + ")"),
              std::string::npos)
        << r.out;
}

TEST(Microscope, DormeurInPauseVeilleurRunning)
{
    NEED_PRIVATE_IPC();
    Process d(bin("dormeur")), v(bin("veilleur"));
    // Both have their handler in place before they are looked at; otherwise SIGUSR1 could still be
    // missing from the caught signals checked below.
    ASSERT_TRUE(d.waitCaught(SIGUSR1) && v.waitCaught(SIGUSR1));
    ASSERT_TRUE(waitUntil([&] { return d.syscall() == SYS_pause; }));
    // veilleur never waits for an event, but a single look might still fall on a moment when it is
    // not seen running. The poll asks for a snapshot in which its call is empty; a veilleur not
    // listed yet gives "?" and does not pass.
    Json j = attendsQue([&](const Json& x) { return appel(x, v.pid()).empty(); });
    EXPECT_EQ(appel(j, d.pid()), "pause");
    EXPECT_EQ((*processus(j, d.pid()))["threads"].l().front()["etat"].s(), "S");
    EXPECT_EQ((*processus(j, v.pid()))["threads"].l().front()["etat"].s(), "R");
    for (pid_t p : {d.pid(), v.pid()}) {
        const Json& sig = (*processus(j, p))["signaux"];
        EXPECT_TRUE(contient(sig["interceptes"].l(), "SIGUSR1")) << p;
        EXPECT_TRUE(sig["bloques"].l().empty()) << p;
        EXPECT_TRUE(sig["en_attente"].l().empty()) << p;
    }

    // The same facts in text: a signal left at its default is "-", a caught one "intercepte". The
    // match covers the process line and the line of its main thread together, so their order and
    // indentation are checked too.
    Result t = microscope({"--une-fois"});
    EXPECT_NE(t.out.find("pid " + std::to_string(d.pid()) + " dormeur (pere " +
                         std::to_string(getpid()) +
                         ") signaux SIGINT=- SIGUSR1=intercepte "
                         "SIGALRM=- SIGTERM=-\n"
                         "    thread principal S endormi, attend un signal (pause)\n"),
              std::string::npos)
        << t.out;
}

TEST(Microscope, CarresHandlerStuckOnAFullPipeKeepsTheSecondSignalPending)
{
    NEED_PRIVATE_IPC();
    Options o;
    // Standard input is a pipe that stays open, which keeps carres asleep in its read, and its
    // standard output goes to a pipe that is not drained. The handler's output then fills that
    // pipe and its write blocks, which holds the process inside the handler for as long as the
    // test needs.
    o.input = Input::Pipe;
    o.stdout_stalled = true;
    Process c(bin("carres"), o);
    ASSERT_TRUE(c.waitCaught(SIGUSR1));
    // The signal must interrupt a process that has reached its read, so that what follows starts
    // from a known point.
    ASSERT_TRUE(c.waitSleeping());
    c.kill(SIGUSR1);
    // The handler's half-million "lol" fill the pipe nobody reads.
    ASSERT_TRUE(waitUntil([&] { return c.syscall() == SYS_write; }));
    Json j = instantane();
    // While a handler runs the kernel blocks its own signal, hence SIGUSR1 in the blocked set.
    // Nothing is pending yet: the one signal sent was delivered, and it is the one being handled.
    const Json& sig = (*processus(j, c.pid()))["signaux"];
    EXPECT_TRUE(contient(sig["bloques"].l(), "SIGUSR1"));
    EXPECT_TRUE(sig["en_attente"].l().empty());
    EXPECT_EQ(appel(j, c.pid()), "write");

    Options o2;
    o2.args = {"--journal"};
    Process m(bin("microscope"), o2);
    // The journal is up before the second signal is sent, so that the pending signal is reported
    // as a change.
    ASSERT_TRUE(m.waitCaught(SIGTERM));
    c.kill(SIGUSR1);
    EXPECT_TRUE(
        m.waitOutput("pid " + std::to_string(c.pid()) + " carres : SIGUSR1 en attente (bloque)\n"))
        << m.out();
    // The journal line comes from another process than this snapshot, so the JSON is polled
    // separately until it shows a pending signal as well.
    j = attendsQue([&](const Json& x) {
        const Json* p = processus(x, c.pid());
        return p && !(*p)["signaux"]["en_attente"].l().empty();
    });
    const Json& apres = (*processus(j, c.pid()))["signaux"];
    EXPECT_TRUE(contient(apres["en_attente"].l(), "SIGUSR1"));
    EXPECT_TRUE(contient(apres["bloques"].l(), "SIGUSR1"));
    Result t = microscope({"--une-fois"});
    EXPECT_NE(t.out.find("SIGUSR1=intercepte,bloque,EN ATTENTE"), std::string::npos) << t.out;
}

// The recipe of the live view's page: carres stopped inside its handler
// waits for nothing, SIGUSR1 blocked; one more is pending, a third merges.
TEST(Microscope, CarresStoppedInsideItsHandlerShowsTheSignalBlockedThenPending)
{
    NEED_PRIVATE_IPC();
    SKIP_UNDER_TSAN("its runtime blocks every signal while it holds one back for the program");
    Options o;
    o.input = Input::Pipe;
    Process c(bin("carres"), o);
    ASSERT_TRUE(c.waitCaught(SIGUSR1));
    ASSERT_TRUE(c.waitSleeping());
    // Sent in this order so that the handler is entered first and the stop then freezes it.
    // SIGUSR1 is in the blocked mask only while its handler runs, so the wait on that mask proves
    // that carres stopped inside the handler and not before it.
    c.kill(SIGUSR1);
    c.kill(SIGSTOP);
    ASSERT_TRUE(c.waitStopped());
    ASSERT_TRUE(c.waitBlocked(SIGUSR1, true));
    Result t = microscope({"--une-fois"});
    const std::string pid = std::to_string(c.pid());
    // Its syscall file still names the interrupted read: not a wait.
    EXPECT_NE(t.out.find("pid " + pid + " carres (pere " + std::to_string(getpid()) +
                         ") signaux SIGINT=- SIGUSR1=intercepte,bloque SIGALRM=- SIGTERM=-\n"
                         "    thread principal T arrete\n"),
              std::string::npos)
        << t.out;
    // Standard signals do not queue: with SIGUSR1 blocked, the first of these becomes pending and
    // the second adds nothing to it. The count of handler runs at the end of the test rests on
    // this.
    c.kill(SIGUSR1);
    c.kill(SIGUSR1);
    Json j = attendsQue([&](const Json& x) {
        const Json* p = processus(x, c.pid());
        return p && !(*p)["signaux"]["en_attente"].l().empty();
    });
    // A stopped thread waits for nothing even though the kernel still reports a system call for
    // it: its state is T and `attend` is null.
    const Json& th = (*processus(j, c.pid()))["threads"].l().front();
    EXPECT_EQ(th["etat"].s(), "T");
    EXPECT_TRUE(th["attend"].nul());
    EXPECT_NE(microscope({"--une-fois"}).out.find("SIGUSR1=intercepte,bloque,EN ATTENTE"),
              std::string::npos);
    // In 80 columns the screen gives the signals a row of their own rather
    // than cutting their states.
    Options ecran;
    ecran.input = Input::Pty;
    ecran.env = {"TERM=xterm", "LINES=24", "COLUMNS=80", "NO_COLOR=1"};
    Process m(bin("microscope"), ecran);
    EXPECT_TRUE(m.waitOutput("signaux SIGINT=- SIGUSR1=intercepte,bloque,EN ATTENTE SIGALRM=- "
                             "SIGTERM=-"))
        << m.out();
    m.write("q");
    EXPECT_EQ(m.wait(seconds(10)).status, 0);
    // Once continued, the handler finishes, SIGUSR1 is unblocked and the pending one is delivered,
    // which makes the second run. Closing the input then ends the read that carres would otherwise
    // return to, so that the program finishes by itself.
    c.kill(SIGCONT);
    c.closeInput();
    Result r = c.wait(seconds(20));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    size_t runs = 0;
    // Each pass finds the next "reveille" and steps one character past its start, so that the same
    // occurrence is not counted again. Three signals were sent and two runs are expected.
    for (size_t at = 0; (at = r.out.find("reveille", at)) != std::string::npos; ++at)
        ++runs;
    EXPECT_EQ(runs, 2u) << "the running one, then one for the two that merged";
}

TEST(Microscope, TamponlifoSevenThreadsOnTheMutexAtTheStart)
{
    NEED_PRIVATE_IPC();
    SKIP_UNDER_TSAN("its runtime adds a sleeping thread of its own to every process");
    Process t(bin("tamponlifo"));
    // Counts the threads that wait on the mutex, by the description and not by the call: a join or
    // a condition is a futex call too and must be left out. A process not listed yet counts as 0.
    auto surLeMutex = [&](const Json& j) {
        const Json* p = processus(j, t.pid());
        int n = 0;
        if (p)
            for (const Json& th : (*p)["threads"].l())
                n += !th["attend"].nul() && th["attend"]["description"].s() == "le mutex (futex)";
        return n;
    };
    // Seven on the mutex is a state that has to build up: the eight workers are created one after
    // the other, the first to lock sleeps in its critical section and the others queue behind it.
    // The assertion after it is needed because the poll returns its last snapshot even when it
    // never got there.
    Json j = attendsQue([&](const Json& x) { return surLeMutex(x) == 7; });
    ASSERT_EQ(surLeMutex(j), 7) << "the threads never all met the mutex";
    const Liste& th = (*processus(j, t.pid()))["threads"].l();
    // The main thread and eight workers: seven on the mutex, one asleep in its critical section,
    // and the main thread in a join.
    ASSERT_EQ(th.size(), 9u);
    EXPECT_EQ(th.front()["tid"].n(), t.pid());
    EXPECT_EQ(th.front()["attend"]["appel"].s(), "futex");  // joining c1
    // A join is a futex wait too, but not on the mutex.
    EXPECT_EQ(th.front()["attend"]["description"].s(),
              "un autre thread (futex : join ou condition)");
    EXPECT_EQ(th.front()["nom"].s(), "tamponlifo");
    int sommeil = 0;
    std::vector<std::string> noms;
    for (const Json& x : th) {
        sommeil += !x["attend"].nul() && x["attend"]["appel"].s() == "sommeil";
        // The main thread bears the program's name and is left out, so that the list holds the
        // workers alone.
        if (x["tid"].n() == t.pid())
            continue;
        noms.push_back(x["nom"].s());
    }
    EXPECT_EQ(sommeil, 1);  // the one in its critical section
    // Each by its own name, in the order of creation.
    EXPECT_EQ(noms, (std::vector<std::string>{"c1", "p1", "p2", "p3", "p4", "c2", "c3", "c4"}));

    // The screen's line gathers the seven by name: whichever holds the
    // mutex by then, seven of the eight names, each once.
    Options o;
    o.input = Input::Pty;
    o.env = {"TERM=xterm", "LINES=40", "COLUMNS=120", "NO_COLOR=1"};
    Process m(bin("microscope"), o);
    // The capture is exactly seven names, each a c or a p followed by a digit from 1 to 4, all on
    // one line of the screen. The pattern does not stop a name from coming twice; the set built
    // below does that.
    const std::regex groupe(
        "7 threads S endormi, attend le mutex \\(futex\\) :((?: [cp][1-4]){7})");
    std::smatch vu;
    std::string ecran;
    // The match results hold iterators into the searched string, so the output is stored in
    // `ecran`, which outlives the call, rather than searched as a temporary. `ecran` must not
    // change between the match and the reading of `vu`.
    EXPECT_TRUE(waitUntil([&] { return std::regex_search(ecran = m.out(), vu, groupe); })) << ecran;
    std::set<std::string> distincts;
    // Without a match `vu` has no first group, and the empty text makes the count of distinct
    // names 0: the test then fails on its expectations and not by reading a group that is not
    // there.
    std::istringstream mots(vu.size() > 1 ? vu[1].str() : "");
    for (std::string n; mots >> n;)
        distincts.insert(n);
    EXPECT_EQ(distincts.size(), 7u) << vu[0];
    m.write("q");
    EXPECT_EQ(m.wait(seconds(10)).status, 0);
}

TEST(Microscope, WriterKilledHoldingTheQueueUnitIsFlaggedWithItsRecovery)
{
    NEED_PRIVATE_IPC();
    // With the token at 0 and the queue at 1, the first writer takes the queue, 417 going from 1
    // to 0, and blocks on the token. Killed at that point it leaves 417 at 0 with nobody to give
    // the unit back, which is the jam to be found.
    semSet(414, 0);
    semSet(417, 1);
    Options o;
    o.args = {"--journal"};
    Process m(bin("microscope"), o);
    ASSERT_TRUE(m.waitCaught(SIGTERM));
    auto tient = std::make_unique<Process>(bin("redacteur"));
    ASSERT_TRUE(waitUntil([] { return semWaiting(414) == 1; }));
    pid_t mort = tient->pid();
    // The journal must have seen this writer alive. That is where it learns the name it still
    // prints after the kill, "(redacteur, fini)", while a run started later can only print
    // "(fini)".
    ASSERT_TRUE(m.waitOutput("pid " + std::to_string(mort) +
                             " redacteur : attend une unite du semaphore 414 (semop)\n"))
        << m.out();
    // A second writer queues behind the unit that is about to be lost; it is the "1 en attente" of
    // the messages below.
    Process suivant(bin("redacteur"));
    ASSERT_TRUE(waitUntil([] { return semWaiting(417) == 1; }));
    tient->kill(SIGKILL);
    Result fin = tient->wait();
    ASSERT_EQ(fin.signal, SIGKILL);

    Json j = instantane();
    // The object itself carries the verdict and the command that mends it. The last operator is
    // the killed writer, known to the kernel by pid only, and marked as no longer alive.
    const Json& q = objet(j, 417);
    EXPECT_TRUE(q["unite_perdue"].b());
    EXPECT_EQ(q["conseil"].s(), "ipcetat --rends 417");
    EXPECT_EQ(q["dernier_pid"].n(), mort);
    EXPECT_FALSE(q["dernier_vivant"].b());
    // Seen only once it had ended, by a one-shot run: no name to give.
    EXPECT_TRUE(q["dernier_programme"].nul());
    EXPECT_FALSE(objet(j, 414)["unite_perdue"].b());  // never taken: nobody lost it
    // The tool proposes the mend and does not make it: the queue is still at 0 after the look.
    EXPECT_EQ(semValue(417), 0);

    std::string ligne = "semaphore 417 : UNITE PERDUE : l unite de la file a ete prise par pid " +
                        std::to_string(mort) +
                        " (redacteur, fini), qui ne la rendra plus, 1 en attente ; pour reparer : "
                        "ipcetat --rends 417\n";
    EXPECT_TRUE(m.waitOutput(ligne)) << m.out();

    // The same in the one-shot text and on the full screen, the mend on a
    // line of its own.
    std::string mots = "semaphore 417 : UNITE PERDUE : l unite de la file a ete prise par pid " +
                       std::to_string(mort) + " (fini), qui ne la rendra plus, 1 en attente";
    Result t = microscope({"--une-fois"});
    EXPECT_NE(t.out.find("\nDiagnostic\n  " + mots + "\n    pour reparer : ipcetat --rends 417\n"),
              std::string::npos)
        << t.out;
    EXPECT_NE(t.out.find("  417 semaphore valeur 0  attente 1  zero 0  dernier " +
                         std::to_string(mort) + " (fini)"),
              std::string::npos)
        << t.out;
    Options terminal;
    terminal.input = Input::Pty;
    // The pane is 200 columns wide so that the line is not wrapped and can be searched for in one
    // piece.
    terminal.env = {"TERM=xterm", "LINES=24", "COLUMNS=200", "NO_COLOR=1"};
    Process ecran(bin("microscope"), terminal);
    EXPECT_TRUE(ecran.waitOutput("pour reparer : ipcetat --rends 417")) << ecran.out();
    EXPECT_NE(ecran.out().find("Diagnostic"), std::string::npos);
    ecran.write("q");
    EXPECT_TRUE(ecran.wait(seconds(10)).exited);

    m.kill(SIGTERM);
    Result r = m.wait(seconds(10));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    // The jam lasts through many samples of the journal, so the words are counted over its whole
    // output: one line in all is expected.
    size_t n = 0;
    for (size_t p = 0; (p = r.out.find("UNITE PERDUE", p)) != std::string::npos; ++p)
        ++n;
    EXPECT_EQ(n, 1u) << "flagged once, not at every sample\n" << r.out;
}

// Any program waiting on one of the keys is shown, not only the project's.
TEST(Microscope, AnyProcessBlockedOnAKnownSemaphoreIsShown)
{
    NEED_PRIVATE_IPC();
    // At 0 the probe's request for one unit blocks at once, and the probe becomes the only process
    // of interest in the namespace. The final check on the size of the list shows that this test,
    // which also uses the semaphore, is not listed.
    semSet(417, 0);
    Process bloque(probe("ipc_probe"), withArgs({"sem", "417", "wait", "1"}));
    ASSERT_TRUE(waitUntil([] { return semWaiting(417) == 1; }));
    Json j = instantane();
    const Json* p = processus(j, bloque.pid());
    ASSERT_TRUE(p) << "not shown";
    EXPECT_EQ((*p)["programme"].s(), "ipc_probe");
    EXPECT_EQ((*p)["threads"].l().front()["attend"]["cle"].n(), 417);
    EXPECT_EQ(j["processus"].l().size(), 1u);
}

// No object moves: a program that touches none is found all the same when
// it starts, and followed to its end.
TEST(Microscope, JournalFindsAProgramThatTouchesNoObjectAndSeesItEnd)
{
    NEED_PRIVATE_IPC();
    Process m(bin("microscope"), withArgs({"--journal", "--echantillons"}));
    // The first sample has been written, so the program started later can only be reported as an
    // arrival.
    ASSERT_TRUE(m.waitOutput("segment 115 absent\n")) << m.out();
    // At the default period of 100 ms this leaves room for several samples in which nothing moves.
    // The program started next must then be found during a quiet stretch, and not thanks to
    // activity from the tool's own start.
    std::this_thread::sleep_for(milliseconds(500));
    Process d(bin("dormeur"));
    ASSERT_TRUE(d.waitCaught(SIGUSR1));
    std::string pid = "pid " + std::to_string(d.pid()) + " dormeur";
    ASSERT_TRUE(m.waitOutput(pid + " apparait (pere " + std::to_string(getpid()) + ")", seconds(3)))
        << m.out();
    ASSERT_TRUE(m.waitOutput(pid + " : attend un signal (pause)", seconds(3))) << m.out();
    // The signal ends the pause and the program finishes with status 0; its end must then be
    // reported although no semaphore or segment changed.
    d.kill(SIGUSR1);
    Result r = d.wait(seconds(5));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_TRUE(m.waitOutput(pid + " a fini", seconds(3))) << m.out();
}

// The files of the processes shown are kept open between samples; those of
// a process that ended are closed with it.
TEST(Microscope, KeepsNoFileOfAProcessThatEnded)
{
    NEED_PRIVATE_IPC();
    Process m(bin("microscope"), withArgs({"--journal", "--echantillons", "--periode", "20"}));
    ASSERT_TRUE(m.waitOutput("segment 115 absent\n")) << m.out();
    // /proc/<pid>/fd holds one symbolic link for each open descriptor, so counting the links
    // counts the files the tool has open at that moment.
    auto ouverts = [&] {
        size_t n = 0;
        for (auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(m.pid()) + "/fd"))
            n += e.is_symlink();
        return n;
    };
    // Taken before any sleeper exists: the level the count must come back to once they have all
    // ended.
    size_t avant = ouverts();
    std::vector<std::unique_ptr<Process>> d;
    for (int i = 0; i < 20; ++i)
        d.push_back(std::make_unique<Process>(bin("dormeur")));
    // Each sleeper must have been sampled in its pause before the files are counted, or the count
    // could be taken too early.
    for (auto& p : d)
        ASSERT_TRUE(m.waitOutput("pid " + std::to_string(p->pid()) + " dormeur : attend un signal",
                                 seconds(5)))
            << m.out();
    // Its own status and syscall files, and its end watched, for each.
    EXPECT_TRUE(waitUntil([&] { return ouverts() >= avant + 40; }, seconds(2))) << ouverts();
    // All are killed and waited for first, and only then are their last lines looked for, so the
    // tool has twenty ends to deal with at about the same time.
    for (auto& p : d) {
        p->kill(SIGKILL);
        p->wait(seconds(5));
    }
    for (auto& p : d)
        ASSERT_TRUE(m.waitOutput("pid " + std::to_string(p->pid()) + " dormeur a fini", seconds(5)))
            << m.out();
    // Polled, since the files may be closed slightly after the line is written. One file kept for
    // each of the twenty processes would leave the count 20 above its start.
    EXPECT_TRUE(waitUntil([&] { return ouverts() <= avant; }, seconds(2)))
        << avant << " then " << ouverts();
}

// A shell's child, looked at and passed over, that execs a program which
// gives the token without waiting on it or attaching the segment: it shows
// as the token's last operator, not tens of seconds later.
TEST(Microscope, AProgramExecdByAProcessPassedOverShowsOnceItTouchesAKey)
{
    NEED_PRIVATE_IPC();
    semSet(414, 0);
    // The kernel names a process after the file it execs.
    std::string dir = testing::TempDir() + "passe-" + std::to_string(getpid());
    std::string nom = dir + "/alterneur";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    // A link to the probe under the name alterneur: once exec'd through it, the process is called
    // alterneur while it runs the probe's code.
    ASSERT_EQ(symlink(probe("ipc_probe").c_str(), nom.c_str()), 0);
    // Used as a scope guard: its deleter removes the directory when the test returns, including
    // through a failed ASSERT. It points at `dir`, which is declared before it and so is destroyed
    // after it.
    std::unique_ptr<const std::string, void (*)(const std::string*)> range(
        &dir, [](const std::string* d) { std::filesystem::remove_all(*d); });
    Process m(bin("microscope"), withArgs({"--journal", "--echantillons"}));
    ASSERT_TRUE(m.waitOutput("segment 115")) << m.out() << m.err();
    // In a `sh -c` script, "$0" is the first argument after the script, here the path of the link.
    // The shell waits for a line of input, then exec replaces it without changing the pid, so
    // `sh.pid()` designates the shell first and alterneur afterwards.
    Options so = withArgs({"-c", "read x; exec \"$0\" sem 414 signal 1 sleep 30", nom});
    so.input = Input::Pipe;
    Process sh("/bin/sh", so);
    // Listed within four samples, and passed over: a shell waiting on its input.
    ASSERT_TRUE(waitUntil([&] { return sh.syscall() == SYS_read; }));
    std::this_thread::sleep_for(milliseconds(1000));
    // The wait above leaves time for several samples at the default period, and the shell must
    // still not be in the journal. Otherwise the arrival checked below would not be that of a
    // process first passed over.
    EXPECT_EQ(m.out().find("pid " + std::to_string(sh.pid())), std::string::npos) << m.out();
    sh.write("\n");
    ASSERT_TRUE(waitUntil([] { return semValue(414) == 1; }));
    EXPECT_TRUE(m.waitOutput("pid " + std::to_string(sh.pid()) + " alterneur apparait", seconds(3)))
        << m.out();
}

TEST(Microscope, AnotherUsersProcessIsShownAsSuch)
{
    NEED_PRIVATE_IPC();
    // Changing to another user takes root. The sleeper is started as root, hence the uid of 0
    // expected below, and the tool alone runs as 65534.
    NEED_ROOT();
    Process d(bin("dormeur"));
    ASSERT_TRUE(d.waitCaught(SIGUSR1));
    Options o;
    o.as_user = 65534;
    Result r = microscope({"--json"}, o);
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    Json j = parseJson(r.out);
    const Json* p = processus(j, d.pid());
    ASSERT_TRUE(p) << r.out;
    // What any user may read of a process, its name and its owner, is still given. What it waits
    // in comes from a file the kernel keeps from other users, and `lisible` says that this part
    // could not be read.
    EXPECT_FALSE((*p)["lisible"].b());
    EXPECT_EQ((*p)["uid"].n(), 0);
    EXPECT_EQ((*p)["programme"].s(), "dormeur");
}

// Without a terminal (or tmux), the demo says what to run beside it and
// still runs its scenario; the microscope then sees its objects.
TEST(Microscope, DemoWithoutATerminalSaysWhatToRunBesideIt)
{
    NEED_PRIVATE_IPC();
    Options o;
    // Run without a terminal, the demo script has to print the path of the microscope to start
    // elsewhere and then go on with its scenario, whose end is checked by the last line.
    o.args = {"--ici", "--microscope", "pile"};
    o.env = {"DEMO_BIN=" + buildDir() + "/bin", "COLUMNS=200"};
    Result r = run(sourceDir() + "/demo", o, seconds(120));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.out << r.err;
    EXPECT_NE(r.out.find(" Dans l autre terminal :\n   " + buildDir() + "/bin/microscope)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("(tamponlifo fini, code de retour 0)"), std::string::npos) << r.out;
}

// ---- Full screen -------------------------------------------------------------

struct Sortie {
    // Names the instance in the test's full name, so it holds only letters, digits and
    // underscores.
    const char* name;
    std::string touche;  // written to the terminal; "" sends `signal`
    int signal = 0;
    bool mort = false;  // ends by that signal (a crash) rather than status 0
};

// Runs the same drawing and restoring checks for each way out of the full screen: a key, a signal,
// a crash.
class PleinEcran : public testing::TestWithParam<Sortie> {};

TEST_P(PleinEcran, DrawsTheThreePartsAndRestoresTheTerminal)
{
    NEED_PRIVATE_IPC();
    semSet(417, 1);
    Options o;
    o.input = Input::Pty;
    o.env = {"TERM=xterm", "LINES=24", "COLUMNS=80", "NO_COLOR=1"};
    o.args = {"--echantillons"};  // on events: FullScreenOnEventsSaysSoAndShowsThem
    Process m(bin("microscope"), o);
    // Both the frame and the row of 417 must have been drawn before the tool is told to leave, so
    // that the checks at the end bear on a complete screen.
    ASSERT_TRUE(m.waitOutput("Journal")) << m.out();
    ASSERT_TRUE(m.waitOutput("semaphore 417 : valeur 1")) << m.out();
    ASSERT_TRUE(m.waitCaught(SIGTERM));
    if (GetParam().touche.empty())
        m.kill(GetParam().signal);
    else
        m.write(GetParam().touche);
    Result r = m.wait(seconds(10));
    // After a crash the process must still end by the signal itself, so that whoever started it
    // sees the real cause, and the terminal must be restored all the same: the checks below are
    // made in both cases.
    if (GetParam().mort)
        ASSERT_EQ(r.signal, GetParam().signal) << describe(r);
    else
        ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_EQ(r.err, "");
    // The alternate screen entered, then left at the end; no colour asked.
    EXPECT_NE(r.out.find("\x1b[?1049h"), std::string::npos);
    // The last departure from the alternate screen is the one that counts. Past it there must be
    // no sequence beginning with "[3", whether a colour or a move to a row in the thirties, since
    // the terminal then belongs to the shell again.
    size_t quitte = r.out.rfind("\x1b[?1049l");
    ASSERT_NE(quitte, std::string::npos);
    EXPECT_EQ(r.out.find("\x1b[3", quitte), std::string::npos);
    EXPECT_EQ(r.out.find("\x1b[33m"), std::string::npos) << "NO_COLOR is set";
    for (const char* partie : {"Objets", "Processus et threads", "Journal"})
        EXPECT_NE(r.out.find(partie), std::string::npos) << partie;
    // The object shown through the whole session has kept its value.
    EXPECT_EQ(semValue(417), 1);
}

// "\x03" is the byte a terminal sends for Ctrl-C. The cases with an empty key send the signal of
// the third member instead, and the last one expects to end by that signal.
INSTANTIATE_TEST_SUITE_P(Microscope, PleinEcran,
                         testing::Values(Sortie{"q", "q"}, Sortie{"ctrl_c", "\x03"},
                                         Sortie{"sigterm", "", SIGTERM},
                                         Sortie{"crash", "", SIGSEGV, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// However narrow the pane, the mend of a lost unit is drawn whole, in the
// diagnosis and in the journal: such a line wraps rather than losing its end.
class PaneWidth : public testing::TestWithParam<int> {};

TEST_P(PaneWidth, KeepsTheMendOfALostUnitWhole)
{
    NEED_PRIVATE_IPC();
    // The jam is made before the tool starts: the writer takes the queue, blocks on the token and
    // is killed, which leaves 417 at 0. The first sample therefore already has something to
    // diagnose.
    semSet(414, 0);
    semSet(417, 1);
    Process tient(bin("redacteur"));
    ASSERT_TRUE(waitUntil([] { return semWaiting(414) == 1; }));
    tient.kill(SIGKILL);
    ASSERT_EQ(tient.wait().signal, SIGKILL);
    ASSERT_EQ(semValue(417), 0);

    Options o;
    o.input = Input::Pty;
    o.env = {"TERM=xterm", "LINES=24", "COLUMNS=" + std::to_string(GetParam()), "NO_COLOR=1"};
    Process m(bin("microscope"), o);
    // The last argument asks for the text twice: once in the diagnosis and once in the journal.
    // The command has to come out unbroken in each, even at 30 columns.
    EXPECT_TRUE(m.waitOutput("ipcetat --rends 417", seconds(10), 2)) << m.out();
    m.write("q");
    Result r = m.wait(seconds(10));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Microscope, PaneWidth, testing::Values(30, 50, 80),
                         [](const testing::TestParamInfo<int>& i) {
                             return std::to_string(i.param) + "_columns";
                         });

TEST(Microscope, FullScreenFollowsAResize)
{
    NEED_PRIVATE_IPC();
    Options o;
    o.input = Input::Pty;
    // LINES and COLUMNS are left out on purpose: ncurses prefers them to the size of the terminal,
    // and the screen would then not follow the resize.
    o.env = {"TERM=xterm", "NO_COLOR=1"};
    o.args = {"--echantillons"};  // a refusal of the events would take a line
    Process m(bin("microscope"), o);
    ASSERT_TRUE(m.resize(24, 80));
    ASSERT_TRUE(m.waitOutput("Journal")) << m.out();
    ASSERT_TRUE(m.waitCaught(SIGWINCH));
    // Marks how much was written before the resize, so that only what follows it is searched.
    size_t avant = m.out().size();
    ASSERT_TRUE(m.resize(40, 100));
    // Cleared and drawn again, the journal's title on line 30 of 40 (it was
    // on line 19 of 24): a third of the lines below the objects.
    std::string apres;
    size_t efface = std::string::npos;
    // A redraw starts by moving home and clearing the screen. The output is copied at each poll,
    // and the condition is met only when the journal's title comes after the clearing, so a title
    // drawn at the old size cannot satisfy it.
    ASSERT_TRUE(waitUntil([&] {
        apres = m.out().substr(avant);
        efface = apres.find("\x1b[H\x1b[2J");
        return efface != std::string::npos && apres.find("Journal", efface) != std::string::npos;
    })) << apres;
    // The sequence moves the cursor to a row counted from 1. The title is looked for in the 24
    // characters from the start of that sequence, which ties it to this row and to no other.
    size_t ligne = apres.find("\x1b[30d", efface);
    ASSERT_NE(ligne, std::string::npos) << apres;
    EXPECT_NE(apres.substr(ligne, 24).find("Journal"), std::string::npos) << apres;
    // The same check for the first drawing, made on the whole output: before the resize the title
    // was on row 19 of 24.
    size_t debut = m.out().find("\x1b[19d");
    ASSERT_NE(debut, std::string::npos);
    EXPECT_NE(m.out().substr(debut, 24).find("Journal"), std::string::npos);
    m.write("q");
    Result r = m.wait(seconds(10));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
}

// ---- Errors ------------------------------------------------------------------

struct Mauvais {
    // Also names the instance, after its hyphens have been turned into underscores.
    const char* name;  // also the expected file argument-<name>.err
    std::vector<std::string> args;
};

class MauvaisArgument : public testing::TestWithParam<Mauvais> {};

// A bad command line is told apart from a failure at work by its status, 2 here and 1 in the tests
// of errors below. Standard output stays empty, and the message is compared in full with the
// recorded file.
TEST_P(MauvaisArgument, OneFrenchLineStatusTwo)
{
    NEED_PRIVATE_IPC();
    Result r = microscope(GetParam().args);
    ASSERT_TRUE(r.exited && r.status == 2) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected("microscope", std::string("argument-") + GetParam().name + ".err"));
}

// The period is tried missing, not a number, 0 (in its "=" form) and 60001. The last cases are
// options that are each valid but exclude one another: two modes, two sources, and a recording
// asked of a single snapshot.
INSTANTIATE_TEST_SUITE_P(
    Microscope, MauvaisArgument,
    testing::Values(Mauvais{"inconnu", {"--vite"}}, Mauvais{"periode-manque", {"--periode"}},
                    Mauvais{"periode-texte", {"--periode", "dix"}},
                    Mauvais{"periode-zero", {"--periode=0"}},
                    Mauvais{"periode-trop-grande", {"--periode", "60001"}},
                    Mauvais{"deux-modes", {"--json", "--une-fois"}},
                    Mauvais{"deux-sources", {"--evenements", "--echantillons"}},
                    Mauvais{"enregistre-manque", {"--enregistre"}},
                    Mauvais{"enregistre-instantane", {"--json", "--enregistre", "f.jsonl"}}),
    [](const auto& i) {
        // gtest accepts only letters, digits and underscores in an instance name. The change is
        // made on a copy, so the file of the expected message keeps its hyphens.
        std::string n = i.param.name;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

// A wait on no key (a pause, a sleep) has a key of null, not a number.
TEST(Microscope, AWaitOnNoKeyHasANullKey)
{
    NEED_PRIVATE_IPC();
    Process d(bin("dormeur"));
    ASSERT_TRUE(d.waitCaught(SIGUSR1));
    ASSERT_TRUE(waitUntil([&] { return d.syscall() == SYS_pause; }));
    Result r = microscope({"--json"});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    Json j = parseJson(r.out);
    const Json& a = (*processus(j, d.pid()))["threads"].l().front()["attend"];
    EXPECT_EQ(a["appel"].s(), "pause");
    // The member must exist and be null; a missing member would not do. The comparison with the
    // raw text after it also fixes the order of the members and the spacing, which the parsed form
    // does not show.
    EXPECT_TRUE(a.has("cle") && a["cle"].nul());
    EXPECT_NE(r.out.find("{\"appel\": \"pause\", \"cle\": null, "), std::string::npos) << r.out;
}

// A name is UTF-8 in the JSON as it is in /proc; bytes that are not UTF-8
// (a name the kernel cut inside a character) become U+FFFD.
TEST(Microscope, JsonWritesUtf8NamesAsUtf8)
{
    NEED_PRIVATE_IPC();
    // At 0, so that each copy of the probe blocks on it and is therefore listed by the tool.
    semSet(417, 0);
    namespace fs = std::filesystem;
    const fs::path dossier = fs::path(testing::TempDir()) / ("noms." + std::to_string(getpid()));
    fs::create_directories(dossier);
    // Named after their file: "éprouvette", and nine é that the kernel cuts
    // at 15 bytes, inside the eighth.
    const std::string eprouvette = "\xc3\xa9prouvette";
    std::string coupe;
    // Nine times two bytes make 18. The kernel keeps 15 bytes of a name: seven whole characters,
    // 14 bytes, and the first byte of the eighth, which is not valid UTF-8 by itself.
    for (int i = 0; i < 9; ++i)
        coupe += "\xc3\xa9";
    std::vector<std::unique_ptr<Process>> p;
    for (const std::string& nom : {eprouvette, coupe}) {
        fs::path chemin = dossier / nom;
        // A copy and not a link, made under each of the two names, since the name of the process
        // comes from the file it was started from.
        fs::copy_file(probe("ipc_probe"), chemin, fs::copy_options::overwrite_existing);
        p.push_back(
            std::make_unique<Process>(chemin.string(), withArgs({"sem", "417", "wait", "1"})));
    }
    ASSERT_TRUE(waitUntil([] { return semWaiting(417) == 2; }));
    Result r = microscope({"--json"});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_NE(r.out.find("\"programme\": \"\xc3\xa9prouvette\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"programme\": \"" + coupe.substr(0, 14) + "\\ufffd\""),
              std::string::npos)
        << r.out;
    Json j = parseJson(r.out);
    EXPECT_EQ((*processus(j, p[0]->pid()))["programme"].s(), eprouvette);
    EXPECT_EQ((*processus(j, p[1]->pid()))["threads"].l().front()["nom"].s(),
              coupe.substr(0, 14) + "\xef\xbf\xbd");
    // One unit for each of the two probes, which then end and let the directory be removed.
    semSet(417, 2);
    for (auto& x : p)
        EXPECT_TRUE(x->wait(seconds(10)).exited);
    fs::remove_all(dossier);
}

// ---- Output that cannot be written ---------------------------------------------------

class SortieRefusee : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(SortieRefusee, IsOneLineAndStatusOne)
{
    NEED_PRIVATE_IPC();
    Options o;
    // /dev/full accepts being opened but fails each write with ENOSPC, so the output is lost at
    // the write or at the flush and not at the start. The tool must notice it in each of its ways
    // of printing.
    o.stdout_file = "/dev/full";
    Result r = microscope(GetParam(), o);
    ASSERT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.err, std::string("microscope: sortie standard: ") + strerror(ENOSPC) + "\n");
}

// The instance is named after its first argument without the two leading hyphens. Only "une-fois"
// keeps a hyphen after that, and it is spelt with an underscore for gtest.
INSTANTIATE_TEST_SUITE_P(Microscope, SortieRefusee,
                         testing::Values(std::vector<std::string>{"--help"},
                                         std::vector<std::string>{"--journal", "--echantillons"},
                                         std::vector<std::string>{"--une-fois"},
                                         std::vector<std::string>{"--json"}),
                         [](const auto& i) {
                             return i.param.front().substr(2) == "une-fois"
                                        ? std::string("une_fois")
                                        : i.param.front().substr(2);
                         });

// A terminal that refuses what the full screen writes (hung up, gone): ncurses
// drops it, the tool says so.
TEST(Microscope, FullScreenThatCannotBeWrittenSaysSo)
{
    NEED_PRIVATE_IPC();
    NEED_SHIM();
    Options o;
    o.input = Input::Pty;
    o.env = {"TERM=xterm", "LINES=24", "COLUMNS=80", "NO_COLOR=1"};
    // The harness makes write fail with EIO, as a terminal that has gone away does. Since the
    // screen library reports nothing, the tool has to find the error by itself and name it once
    // the screen is closed.
    o.faults = {{"write", 0, EIO}};
    o.args = {"--echantillons"};  // else a refusal of the events is a second line
    Result r = run(bin("microscope"), o, seconds(20));
    ASSERT_TRUE(r.exited && r.status == 1) << describe(r) << r.err;
    EXPECT_EQ(r.err, std::string("microscope: sortie standard: ") + strerror(EIO) + "\n");
}

// Five rows: the title, the objects' title and the first three objects, one
// on each line; the journal, which would need four more, is left out rather
// than written over them.
TEST(Microscope, AFiveRowTerminalShowsATitleOrARowNeverBoth)
{
    NEED_PRIVATE_IPC();
    // Gives the first row a value to show. The keys are drawn in the order 414, 417, 416, 115, so
    // in five rows the segment is the object left without a row.
    semSet(414, 1);
    Options o;
    o.input = Input::Pty;
    o.env = {"TERM=xterm", "LINES=5", "COLUMNS=80", "NO_COLOR=1"};
    Process ecran(bin("microscope"), [&] {
        Options x = o;
        x.args = {"--echantillons", "--periode", "20"};  // no line for a refusal
        return x;
    }());
    // 417 is the second object; the rows checked on either side of it, 414 and 416, are looked for
    // in the whole output once the tool has ended.
    ASSERT_TRUE(ecran.waitOutput("417 semaphore absent")) << ecran.out();
    ecran.write("q");
    Result r = ecran.wait(seconds(10));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    for (const char* l : {"Objets", "414 semaphore valeur 1", "416 semaphore absent"})
        EXPECT_NE(r.out.find(l), std::string::npos) << l;
    for (const char* l : {"115 segment", "Journal", "Processus et threads"})
        EXPECT_EQ(r.out.find(l), std::string::npos) << l << " has no room in 5 rows";
}

TEST(Microscope, HelpOnStandardOutput)
{
    Result r = microscope({"--help"});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    // rfind with a position of 0 can match only at the very start of the text, so this reads
    // "begins with".
    EXPECT_EQ(r.out.rfind("usage : microscope", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
}

struct Panne {
    // Names the instance; the call made to fail is described by `fault`, and `err` is the whole of
    // what standard error must hold.
    const char* name;
    Fault fault;
    // Text, not a std::string: GCC 12 at -O3 takes a second string member of
    // these temporaries for uninitialised.
    const char* err;
};

class Illisible : public testing::TestWithParam<Panne> {};

// A failure to read /proc or an object must end the run with the name of what failed and the
// system's reason, and not give a snapshot with a part missing.
TEST_P(Illisible, ReportsInPerrorFormStatusOne)
{
    NEED_PRIVATE_IPC();
    NEED_SHIM();
    semSet(414, 1);
    Options o;
    o.faults = {GetParam().fault};
    Result r = microscope({"--json"}, o);
    ASSERT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_EQ(semValue(414), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Microscope, Illisible,
    testing::Values(Panne{"proc", {"opendir", 1, EACCES}, "microscope: /proc: Permission denied\n"},
                    Panne{"semaphore",
                          {"semctl", 1, EACCES},
                          "microscope: semctl(IPC_STAT) sur la cle 414: Permission denied\n"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- The recording ---------------------------------------------------------

std::vector<Json> litLignes(const std::string& chemin)
{
    std::ifstream in(chemin);
    std::vector<Json> v;
    for (std::string l; std::getline(in, l);)
        v.push_back(parseJson(l));
    return v;
}

// Microseconds since the epoch, the unit and origin of the "us" stamps, so that the two can be
// compared directly: 5 s and 20 us give 5000020.
int64_t horloge()
{
    timeval t{};
    gettimeofday(&t, nullptr);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

// The first record of `quoi` for `pid` that `pred` accepts, or nullptr.
const Json* enregistrement(const std::vector<Json>& v, const std::string& quoi, pid_t pid,
                           const std::function<bool(const Json&)>& pred = nullptr)
{
    // The header has no "quoi" and is passed over by the test for it. A `pid` of 0 stands for any,
    // as needed for objects, whose records bear a key and no pid. The pointer returned leads into
    // `v`, which has to outlive it.
    for (const Json& r : v)
        if (r.has("quoi") && r["quoi"].s() == quoi &&
            (pid == 0 || (r.has("pid") && r["pid"].n() == pid)) && (!pred || pred(r)))
            return &r;
    return nullptr;
}

// A writer blocked on the token, then let through: the recording holds the
// wait, the unit and the end, each in its window of the trace lines' clock.
TEST(Microscope, RecordsAWriterBlockedOnTheTokenInTheTraceClock)
{
    NEED_PRIVATE_IPC();
    // The token is at 0 and the queue at 1, so the writer gets through the queue and stops at the
    // token, where it stays until the test gives the unit.
    semSet(414, 0);
    semSet(417, 1);
    std::string f = testing::TempDir() + "enregistrement-" + std::to_string(getpid()) + ".jsonl";
    int64_t avant = horloge();
    Options o;
    o.args = {"--journal", "--echantillons", "--periode", "20", "--enregistre", f};
    Process m(bin("microscope"), o);
    ASSERT_TRUE(m.waitOutput("segment 115")) << m.out() << m.err();
    ASSERT_TRUE(m.waitCaught(SIGTERM));
    Process r(bin("redacteur"));
    ASSERT_TRUE(waitUntil([] { return semWaiting(414) == 1; })) << r.out();
    // The recording is made from samples, so the wait must have been seen by one of them before
    // the token is given. The kernel's own count, polled just above, does not prove that.
    ASSERT_TRUE(m.waitOutput("attend une unite du semaphore 414")) << m.out();
    // Read just before the unit is given, it splits the recording in two: the wait must be stamped
    // no later, and the sleep that follows the take no earlier.
    int64_t donne = horloge();
    semSet(414, 1);
    ASSERT_TRUE(waitUntil(
        [&] { return r.syscall() == SYS_clock_nanosleep || r.syscall() == SYS_nanosleep; }));
    // Again the sample is waited for, and not only the state of the writer, so that the recording
    // holds the sleep before the tool is stopped.
    ASSERT_TRUE(m.waitOutput("redacteur : attend la fin d un sommeil")) << m.out();
    m.kill(SIGTERM);
    Result fin = m.wait(seconds(10));
    int64_t apres = horloge();
    ASSERT_TRUE(fin.exited && fin.status == 0) << describe(fin) << fin.err;

    std::vector<Json> v = litLignes(f);
    std::remove(f.c_str());
    ASSERT_GE(v.size(), 3u);
    EXPECT_EQ(v.front()["format"].s(), "microscope-enregistrement");
    EXPECT_EQ(v.front()["version"].n(), 1);
    EXPECT_EQ(v.front()["source"].s(), "echantillons");
    EXPECT_EQ(v.front()["periode_ms"].n(), 20);
    EXPECT_EQ(v.back()["quoi"].s(), "fin_enregistrement");
    // Every stamp on the test's own clock, in order; a window before its stamp.
    double precedent = 0;
    // Starts after the header. The stamps must lie between the two times taken around the whole
    // run and never go back. A window, where there is one, must open strictly before the stamp
    // that closes it.
    for (size_t i = 1; i < v.size(); ++i) {
        EXPECT_GE(v[i]["us"].n(), avant);
        EXPECT_LE(v[i]["us"].n(), apres);
        EXPECT_GE(v[i]["us"].n(), precedent);
        precedent = v[i]["us"].n();
        if (v[i].has("depuis") && !v[i]["depuis"].nul()) {
            EXPECT_LT(v[i]["depuis"].n(), v[i]["us"].n());
        }
    }
    // The first sample is what was there already.
    const Json* jeton = enregistrement(
        v, "objet", 0, [](const Json& x) { return x["cle"].n() == 414 && x["depuis"].nul(); });
    ASSERT_TRUE(jeton);
    EXPECT_EQ((*jeton)["valeur"].n(), 0);

    // Builds a predicate for a thread waiting in a given call. The call is captured by value, as
    // the inner function outlives this one, and null is tested first because a running thread has
    // no "appel" to read.
    auto attend = [](const char* appel) {
        return [appel](const Json& x) {
            return !x["attend"].nul() && x["attend"]["appel"].s() == appel;
        };
    };
    const Json* bloque = enregistrement(v, "thread", r.pid(), attend("semop"));
    ASSERT_TRUE(bloque);
    EXPECT_EQ((*bloque)["attend"]["cle"].n(), 414);
    EXPECT_EQ((*bloque)["tid"].n(), r.pid());
    EXPECT_LE((*bloque)["us"].n(), donne);
    EXPECT_TRUE(enregistrement(v, "processus", r.pid(),
                               [](const Json& x) { return x["programme"].s() == "redacteur"; }));
    const Json* file = enregistrement(v, "objet", 0, [](const Json& x) {
        return x["cle"].n() == 414 && x["en_attente"].n() == 1;
    });
    ASSERT_TRUE(file);
    // Let through: seen asleep in its writing after the unit was given.
    const Json* ecrit = enregistrement(v, "thread", r.pid(), attend("sommeil"));
    ASSERT_TRUE(ecrit);
    EXPECT_GE((*ecrit)["us"].n(), donne);
    EXPECT_GT((*ecrit)["us"].n(), (*bloque)["us"].n());
    // The take itself: the token back at 0 with the writer as last operator and nobody waiting.
    // All three are needed, since the value alone was already 0 before the unit was given.
    const Json* pris = enregistrement(v, "objet", 0, [&](const Json& x) {
        return x["cle"].n() == 414 && x["dernier_pid"].n() == r.pid() && x["en_attente"].n() == 0;
    });
    ASSERT_TRUE(pris);
    EXPECT_EQ((*pris)["valeur"].n(), 0);
}

// The full screen records too, and closes the recording on q.
TEST(Microscope, FullScreenRecordsAndEndsTheRecordingOnQ)
{
    NEED_PRIVATE_IPC();
    semSet(417, 1);
    std::string f = testing::TempDir() + "ecran-" + std::to_string(getpid()) + ".jsonl";
    Options o;
    o.input = Input::Pty;
    o.env = {"TERM=xterm", "LINES=24", "COLUMNS=80", "NO_COLOR=1"};
    o.args = {"--echantillons", "--enregistre", f};
    Process m(bin("microscope"), o);
    ASSERT_TRUE(m.waitOutput("semaphore 417 : valeur 1")) << m.out();
    // Changed while the screen is up, to have something to record besides the first sample.
    semSet(417, 0);
    // Reads the file while the tool still writes to it, so it shows that changes are pushed out as
    // they come and not kept until the end. The text is matched raw, with the member order and the
    // semaphore's present id, and not parsed, since the last line may be incomplete.
    auto vuZero = [&] {
        std::ifstream in(f);
        std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return t.find("\"cle\": 417, \"type\": \"semaphore\", \"present\": true, \"id\": " +
                      std::to_string(semId(417)) + ", \"valeur\": 0") != std::string::npos;
    };
    ASSERT_TRUE(waitUntil(vuZero)) << "the change recorded while the screen runs";
    m.write("q");
    Result r = m.wait(seconds(10));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    std::vector<Json> v = litLignes(f);
    std::remove(f.c_str());
    ASSERT_GE(v.size(), 3u);
    EXPECT_EQ(v.front()["format"].s(), "microscope-enregistrement");
    EXPECT_EQ(v.back()["quoi"].s(), "fin_enregistrement");
    EXPECT_TRUE(enregistrement(v, "objet", 0, [](const Json& x) {
        // A non-null `depuis` makes it the change and not the state found at the start.
        return x["cle"].n() == 417 && x["valeur"].n() == 0 && !x["depuis"].nul();
    }));
}

TEST(Microscope, ARecordingThatCannotBeWrittenIsOneLineStatusOne)
{
    NEED_PRIVATE_IPC();
    Result r = microscope({"--journal", "--enregistre", "/nonexistent/f.jsonl"});
    ASSERT_TRUE(r.exited && r.status == 1) << describe(r);
    // The file is opened before anything is printed: with a path that cannot be opened, the
    // journal does not even begin.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "microscope: /nonexistent/f.jsonl: No such file or directory\n");

    // A disk that fills: the header fits in the buffer, the first push fails.
    r = microscope({"--journal", "--enregistre", "/dev/full"});
    ASSERT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.err, "microscope: /dev/full: No space left on device\n");
}

// ---- The /proc parsers, on recorded files -------------------------------------

std::string fixture(const std::string& name)
{
    return expected("microscope", "proc/" + name);
}

TEST(MicroscopeProc, StatusOfAProcessWithASignalPendingAndBlocked)
{
    std::optional<microscope::Statut> s = microscope::lisStatut(fixture("carres.status"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->nom, "carres");
    EXPECT_EQ(s->etat, 'S');
    EXPECT_EQ(s->pid, 15755);
    EXPECT_EQ(s->ppid, 1);
    EXPECT_EQ(s->uid, 0);
    // In the kernel's masks signal n is bit n - 1. SIGUSR1 is 10 on most platforms, which gives
    // bit 9, or 0x200. A signal sent to the process is in its shared pending set (`partages`), and
    // the set of the thread itself (`pendants`) stays empty.
    uint64_t usr1 = uint64_t{1} << (SIGUSR1 - 1);
    EXPECT_EQ(s->interceptes, usr1);
    EXPECT_EQ(s->bloques, usr1);
    EXPECT_EQ(s->partages, usr1);
    EXPECT_EQ(s->pendants, 0u);
    EXPECT_EQ(s->threads, 1);
    // Both counts of context switches, or none: one alone says nothing.
    EXPECT_EQ(s->commutations, 2);
    std::string sans = fixture("carres.status");
    // Erases from the second count to the end of the file, which leaves one count alone: the sum
    // is then -1, for unknown, and the rest of the status is still read.
    sans.erase(sans.find("nonvoluntary_ctxt_switches:"));
    std::optional<microscope::Statut> une = microscope::lisStatut(sans);
    ASSERT_TRUE(une);
    EXPECT_EQ(une->commutations, -1);
}

TEST(MicroscopeProc, StatOfAThreadAndANameHoldingParentheses)
{
    std::optional<microscope::StatThread> t = microscope::lisStat(fixture("thread.stat"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->nom, "tamponlifo");
    EXPECT_EQ(t->etat, 'S');
    EXPECT_EQ(t->pendants, 0u);
    // A process may name itself "a) R 1 (b": the last ')' ends the name.
    std::string f = fixture("thread.stat");
    // The name now contains what looks like the end of a name followed by a state, so a parser
    // stopping at the first parenthesis would read R. The second replacement puts 512, the bit of
    // SIGUSR1, in the field of pending signals, to show that the fields after the name are still
    // counted correctly.
    f.replace(f.find("(tamponlifo)"), 12, "(a) R 1 (b)");
    f.replace(f.find(" 0 0 0 0 6 0 1 "), 15, " 0 0 512 0 6 0 1 ");  // field 31
    t = microscope::lisStat(f);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->nom, "a) R 1 (b");
    EXPECT_EQ(t->etat, 'S');
    EXPECT_EQ(t->pendants, 512u);
    // A line that stops before the fields needed, then one without an opening parenthesis: both
    // are refused and not partly read.
    EXPECT_FALSE(microscope::lisStat("1 (x) S 1 2 3\n"));
    EXPECT_FALSE(microscope::lisStat("1 x) S"));
}

struct CasAppel {
    // The recorded file; the part before its dot also names the instance.
    const char* fichier;
    microscope::AppelSysteme::Genre genre;
    long numero;
    uint64_t premier;
};

class MicroscopeAppel : public testing::TestWithParam<CasAppel> {};

TEST_P(MicroscopeAppel, ReadsTheCallAndItsFirstArgument)
{
    std::optional<microscope::AppelSysteme> a = microscope::lisAppel(fixture(GetParam().fichier));
    ASSERT_TRUE(a);
    // The call numbers are those of x86-64, on which the files were recorded, and are written as
    // literals: a SYS_ constant would take the value of the machine that builds the test. A thread
    // that is running, or stopped outside any call, has no number, and -1 is expected.
    EXPECT_EQ(a->genre, GetParam().genre);
    EXPECT_EQ(a->numero, GetParam().numero);
    EXPECT_EQ(a->args[0], GetParam().premier);
}

using G = microscope::AppelSysteme::Genre;
INSTANTIATE_TEST_SUITE_P(MicroscopeProc, MicroscopeAppel,
                         testing::Values(CasAppel{"semop.syscall", G::Appel, 220, 0},
                                         CasAppel{"futex.syscall", G::Appel, 202, 0x5622c05310c0},
                                         CasAppel{"write.syscall", G::Appel, 1, 1},
                                         CasAppel{"running.syscall", G::EnCours, -1, 0},
                                         CasAppel{"horsappel.syscall", G::HorsAppel, -1, 0}),
                         [](const auto& i) {
                             std::string n = i.param.fichier;
                             return n.substr(0, n.find('.'));
                         });

TEST(MicroscopeProc, FindsTheSegmentInAMapsFile)
{
    std::istringstream maps(fixture("redacteur.maps"));
    int trouves = 0;
    for (std::string l; std::getline(maps, l);) {
        std::optional<microscope::Projection> p = microscope::lisProjection(l);
        ASSERT_TRUE(p) << l;
        // The kernel names the mapping of a segment after its key in hexadecimal: 115 is 0x73. In
        // such a line the inode column holds the segment's identifier, here 0, so a 0 there does
        // not mean that there is no file.
        if (p->chemin.rfind("/SYSV00000073", 0) == 0) {
            ++trouves;
            EXPECT_EQ(p->inode, 0);
            EXPECT_EQ(p->debut, 0x7faae0686000u);
            EXPECT_TRUE(p->lisible);
        }
    }
    EXPECT_EQ(trouves, 1);
}

// Text that is not what the kernel writes: refused, never read past.
TEST(MicroscopeProc, RefusesMalformedText)
{
    using namespace microscope;
    // In turn: nothing; no state or pid; a negative pid; an empty state; a mask that is not
    // hexadecimal; and a mask of 20 digits, more than the 16 of a 64-bit value, refused for its
    // length although its value is 1.
    for (const char* t : {"", "Name:\tx\n", "State:\tS\nPid:\t-4\n", "State:\t\nPid:\t1\n",
                          "State:\tS\nPid:\t1\nSigBlk:\tzz\n",
                          "State:\tS\nPid:\t1\nSigCgt:\t00000000000000000001\n"})
        EXPECT_FALSE(lisStatut(t)) << t;
    // A line must hold a number, then all its arguments in hexadecimal: too few of them, a number
    // that is not one, and a digit g are each refused.
    for (const char* t : {"", "12", "65 1 2 3", "x 1 2 3 4 5 6 7 8", "65 0x1 g 0 0 0 0 0 0"})
        EXPECT_FALSE(lisAppel(t)) << t;
    // An empty line, an end address below the start, an address that is not hexadecimal, and
    // permissions shorter than the four letters the kernel writes.
    for (const char* t : {"", "7f-6f r--p 0 00:01 3", "zz-7f r--p 0 00:01 3 /x", "1-2 rw 0 0 1"})
        EXPECT_FALSE(lisProjection(t)) << t;
    // A name far longer than the kernel's is cut, the rest still read.
    std::string longue = "Name:\t" + std::string(100000, 'a') + "\nState:\tR\nPid:\t9\n";
    // The status is read up to a bound. A name of 100000 characters pushes the state and pid past
    // it, and without these the text is refused; one of 200 leaves them within reach, and only the
    // name is cut, to 64 characters.
    EXPECT_FALSE(lisStatut(longue)) << "the fields beyond the bound are not seen";
    std::optional<Statut> court =
        lisStatut("Name:\t" + std::string(200, 'a') + "\nState:\tR\nPid:\t9\n");
    ASSERT_TRUE(court);
    EXPECT_EQ(court->nom.size(), 64u);
}

// ---- The model, fed with samples made here -------------------------------------

microscope::Objet semaphore(key_t cle, int valeur, pid_t dernier, bool vivant)
{
    // A semaphore that exists, with the fields a test does not set left at their defaults. The id
    // of 7 is relied on: the events made further down name the semaphore by it, and the expected
    // lines of the recording contain it.
    microscope::Objet o;
    o.cle = cle;
    o.present = true;
    o.id = 7;
    o.valeur = valeur;
    o.dernier_pid = dernier;
    o.dernier_vivant = vivant;
    return o;
}

// One process with one thread. With a call the thread sleeps in it; with a null call it runs and
// waits for nothing. `pendants` goes into both the pending and the blocked signals, so a signal
// given here is held back and not on its way.
microscope::Processus redacteur(pid_t pid, const char* appel, int cle, uint64_t pendants = 0)
{
    microscope::Processus p;
    p.pid = pid;
    p.ppid = 1;
    p.programme = "redacteur";
    microscope::Thread t;
    t.tid = pid;
    t.etat = appel ? 'S' : 'R';
    // The description is made up from the call and the key, "semop 414" for example. The journal
    // prints it as it is, hence lines such as "attend semop 414" in these tests and not the tool's
    // usual wording.
    if (appel)
        t.attend = microscope::Attente{appel, cle, std::string(appel) + " " + std::to_string(cle)};
    p.threads.push_back(t);
    p.en_attente = pendants;
    p.bloques = pendants;
    return p;
}

TEST(MicroscopeModele, JournalOfAWriterThatDiesHoldingTheQueue)
{
    using namespace microscope;
    Modele m;
    Instantane a;
    a.objets = {semaphore(417, 1, 0, false)};
    // `avance` compares the sample with the one before and returns the journal's lines. It also
    // writes the jams it found into the sample it is given, which is where `constatSur` reads them
    // afterwards; the samples are therefore not const.
    EXPECT_TRUE(m.avance(a).empty()) << "the first sample is described, not compared";

    Instantane b;
    b.t = 0.1;
    b.objets = {semaphore(417, 0, 40, true)};
    b.processus = {redacteur(40, "semop", 414)};
    EXPECT_EQ(m.avance(b), (std::vector<std::string>{
                               "semaphore 417 : valeur 1 -> 0 (pid 40 redacteur)",
                               "pid 40 redacteur apparait (pere 1)",
                               "pid 40 redacteur : attend semop 414",
                           }));

    // Gone: its name is still known, the unit flagged once.
    Instantane c;
    // The sample has no process any more, so pid 40 has ended, and the last operator is marked as
    // not alive. The name in the message can only come from what the model remembers of the sample
    // before.
    c.objets = {semaphore(417, 0, 40, false)};
    std::vector<std::string> j = m.avance(c);
    EXPECT_EQ(j, (std::vector<std::string>{
                     "semaphore 417 : UNITE PERDUE : l unite de la file a ete prise par pid 40 "
                     "(redacteur, fini), qui ne la rendra plus ; pour reparer : ipcetat --rends "
                     "417",
                     "pid 40 redacteur a fini",
                 }));
    EXPECT_TRUE(constatSur(c, 417));
    // The same sample again: the jam is still there, but nothing has changed and the journal stays
    // silent.
    EXPECT_TRUE(m.avance(c).empty()) << "flagged once";

    // Given back: nothing lost any more, and the journal says so.
    Instantane d;
    // pid 41 was never seen, so no name is printed for it. The value returning to 1 is enough to
    // lift the jam, whoever gave the unit.
    d.objets = {semaphore(417, 1, 41, false)};
    EXPECT_EQ(m.avance(d), (std::vector<std::string>{
                               "semaphore 417 : valeur 0 -> 1 (pid 41, fini)",
                               "semaphore 417 : plus d unite perdue",
                           }));
    EXPECT_FALSE(constatSur(d, 417));
}

// The first reader takes the token, the last gives it back: while a later
// reader lives and is not blocked on it, the token is not lost.
TEST(MicroscopeModele, ATokenNotLostWhileAnotherUserMayHoldIt)
{
    using namespace microscope;
    Modele m;
    Instantane a;
    a.objets = {semaphore(414, 0, 70, false)};
    // pid 71 is a reader that sleeps outside any semaphore, so it may be reading under the token
    // that pid 70 took. pid 72 cannot be the holder, since it is blocked on that very token.
    Processus lit = redacteur(71, "sommeil", -1);
    lit.programme = "lecteur";
    a.processus = {lit, redacteur(72, "semop", 414)};
    m.avance(a);
    EXPECT_FALSE(constatSur(a, 414));
    Instantane b;
    b.objets = {semaphore(414, 0, 70, false)};
    // With the reader gone only the blocked writer is left and nobody can give the token back: the
    // jam is now reported, as the first line of the journal.
    b.processus = {redacteur(72, "semop", 414)};
    EXPECT_NE(m.avance(b).front().find("semaphore 414 : UNITE PERDUE"), std::string::npos);
    EXPECT_TRUE(constatSur(b, 414));
}

TEST(MicroscopeModele, ASetToZeroIsNotALostUnit)
{
    using namespace microscope;
    Modele m;
    Instantane a;
    a.objets = {semaphore(414, 0, 50, false)};
    // The zero was not reached by a semop, so no process took a unit that it could owe, even
    // though the last pid recorded has ended.
    a.objets[0].par_semop = false;
    m.avance(a);
    EXPECT_FALSE(constatSur(a, 414));
}

// ---- The diagnosis, on samples made here ------------------------------------------

microscope::Objet segment(int32_t nbLecteurs, unsigned long attachements)
{
    // The one object that is not a semaphore. It carries the reader count and the number of
    // attachments, which the diagnosis compares with the processes it sees.
    microscope::Objet o;
    o.cle = 115;
    o.semaphore = false;
    o.present = true;
    o.id = 9;
    o.taille = 4;
    o.nbLecteurs = nbLecteurs;
    o.attachements = attachements;
    return o;
}

// Gives a process made by `redacteur` another program name. The diagnosis depends on it, since
// what a process may hold is judged from the program it runs.
microscope::Processus du(const char* programme, microscope::Processus p)
{
    p.programme = programme;
    return p;
}

struct CasDiagnostic {
    const char* name;
    microscope::Instantane echantillon;
    // Each jam as "genre : its command" or "genre : a attendre ...".
    std::vector<std::string> attendus;
};

class Diagnostic : public testing::TestWithParam<CasDiagnostic> {};

// Each jam becomes one string so that the whole list is compared, order included. A jam without
// steps cannot be mended yet, and the text then says what to wait for in place of the command.
TEST_P(Diagnostic, FlagsWhatIsLostAndTheMendThatIsSafeThen)
{
    std::vector<std::string> vus;
    for (const microscope::Constat& c : microscope::diagnostique(GetParam().echantillon))
        vus.push_back(c.genre + " : " +
                      (c.etapes.empty() ? "a attendre " + c.attendre : c.commande()));
    EXPECT_EQ(vus, GetParam().attendus);
}

microscope::Instantane echantillon(std::vector<microscope::Objet> objets,
                                   std::vector<microscope::Processus> processus)
{
    microscope::Instantane s;
    s.objets = std::move(objets);
    s.processus = std::move(processus);
    return s;
}

// pid 40 and 50 have ended; the others live.
std::vector<CasDiagnostic> casDiagnostic()
{
    using microscope::Processus;
    // The processes shared by the cases: 61 reads, 62 writes, 63 cannot be read, 64 is a reader
    // blocked on the mutex, which happens both on its way in and on its way out.
    Processus lit = du("lecteur", redacteur(61, "sommeil", -1));
    Processus ecrit = redacteur(62, "sommeil", -1);
    Processus illisible = du("lecteur", redacteur(63, nullptr, -1));
    illisible.lisible = false;
    Processus sortant = du("lecteur", redacteur(64, "semop", 416));
    // The last argument tells whether the last operator lives. A semaphore at 0 whose last
    // operator has ended is a candidate for a lost unit; one held by a living process, such as 416
    // by pid 99, is not.
    microscope::Objet file0 = semaphore(417, 0, 40, false);
    microscope::Objet fileDuSortant = semaphore(417, 0, 64, true);
    microscope::Objet mutexPerdu = semaphore(416, 0, 50, false);
    microscope::Objet mutexLibre = semaphore(416, 1, 64, true);
    microscope::Objet mutexTenu = semaphore(416, 0, 99, true);
    microscope::Objet jetonPerdu = semaphore(414, 0, 40, false);
    // Each case is a sample and the jams expected, an empty list meaning none. In
    // "a_reader_coming_in_is_not_counted", pid 64 took 417 last and is blocked on 416, so it has
    // not added itself to the count: the 1 in the segment belongs to nobody, the mutex taken by 50
    // is lost, and the token has no reader left to give it back. In "a_reader_leaving_is_counted"
    // 417 is free again, so 64 is the reader counted.
    return {
        {"queue_unit_taken_by_an_ended_writer",
         echantillon({file0}, {redacteur(70, "semop", 417)}),
         {"file_perdue : ipcetat --rends 417"}},
        // The writer blocked on the token holds a unit of the queue: blocked
        // on another key is not blocked on this one.
        {"queue_held_by_a_writer_waiting_for_the_token",
         echantillon({file0}, {redacteur(70, "semop", 414)}),
         {}},
        // A process that cannot be read may hold anything its program uses.
        {"a_reader_that_cannot_be_read_may_hold_anything",
         echantillon({file0, jetonPerdu, mutexPerdu, segment(1, 1)}, {illisible}),
         {}},
        {"a_reader_running_may_be_counted",
         echantillon({jetonPerdu, mutexLibre, segment(1, 1)},
                     {du("lecteur", redacteur(65, nullptr, -1))}),
         {}},
        // Blocked on the mutex on its way out it is counted; coming in, its
        // take of 417 is the last one and it is not.
        {"a_reader_leaving_is_counted",
         echantillon({semaphore(417, 1, 64, true), jetonPerdu, mutexTenu, segment(1, 1)},
                     {sortant}),
         {}},
        {"a_reader_coming_in_is_not_counted",
         echantillon({fileDuSortant, jetonPerdu, mutexPerdu, segment(1, 1)}, {sortant}),
         {"compteur_faux : ipcetat --recompte", "mutex_perdu : ipcetat --recompte --rends 416",
          "jeton_sans_lecteur : ipcetat --recompte --rends 414"}},
        // The count is fixed while the other reader reads; the token is left
        // to it.
        {"count_above_the_readers_alive_while_one_reads",
         echantillon({jetonPerdu, mutexLibre, segment(2, 1)}, {lit}),
         {"compteur_faux : ipcetat --recompte"}},
        {"count_below_the_readers_reading",
         echantillon({semaphore(414, 0, 61, true), mutexLibre, segment(0, 1)}, {lit}),
         {"compteur_faux : ipcetat --recompte"}},
        {"count_set_by_hand_before_any_reader",
         echantillon({semaphore(414, 1, 0, false), segment(3, 0)}, {}),
         {}},
        {"recount_waits_for_a_mutex_a_live_process_holds",
         echantillon({jetonPerdu, mutexTenu, segment(2, 1)}, {lit}),
         {"compteur_faux : a attendre que le mutex 416 soit rendu par celui qui le tient (pid "
          "99)"}},
        // A reader let in by the mutex would read beside the writer.
        {"mutex_not_given_while_a_writer_writes_beside_counted_readers",
         echantillon({mutexPerdu, semaphore(414, 0, 62, true), segment(1, 2)}, {lit, ecrit}),
         {"mutex_perdu : a attendre la fin de l ecriture de pid 62"}},
        {"token_of_an_ended_writer",
         echantillon({jetonPerdu, mutexLibre, segment(0, 0)}, {redacteur(70, "semop", 414)}),
         {"jeton_perdu : ipcetat --rends 414"}},
        {"token_of_alterneur",
         echantillon({jetonPerdu}, {du("alterneur", redacteur(70, "semop", 414))}),
         {"alternance_perdue : ipcetat --rends 414"}},
        // Programs that use none of the keys hold none of them.
        {"programs_that_use_no_key_hold_nothing",
         echantillon({file0}, {du("dormeur", redacteur(71, "pause", -1)),
                               du("veilleur", redacteur(72, nullptr, -1))}),
         {"file_perdue : ipcetat --rends 417"}},
        // Attached by processes that are not seen (another PID namespace):
        // they may be readers inside.
        {"attached_by_processes_not_seen", echantillon({file0, jetonPerdu, segment(0, 2)}, {}), {}},
    };
}

INSTANTIATE_TEST_SUITE_P(MicroscopeModele, Diagnostic, testing::ValuesIn(casDiagnostic()),
                         [](const testing::TestParamInfo<CasDiagnostic>& i) {
                             return std::string(i.param.name);
                         });

// A sample read while an object changed cannot be judged: it keeps the
// jams of the last one that could.
TEST(MicroscopeModele, AnIncoherentSampleKeepsTheLastJams)
{
    using namespace microscope;
    Modele m;
    Instantane a;
    a.objets = {semaphore(417, 0, 40, false)};
    // The very first sample is already incoherent: there is no earlier verdict to keep, so none is
    // given although the queue looks lost.
    a.coherent = false;
    m.avance(a);
    EXPECT_TRUE(a.constats.empty());
    Instantane b = a;
    b.coherent = true;
    m.avance(b);
    ASSERT_EQ(b.constats.size(), 1u);
    Instantane c;
    c.objets = {semaphore(417, 1, 41, false)};
    // The value back at 1 would lift the jam, but the sample cannot be relied on for that, so the
    // jam stays. The change of value is still written in the journal: only the verdict is held
    // back.
    c.coherent = false;
    EXPECT_TRUE(m.avance(c) ==
                std::vector<std::string>{"semaphore 417 : valeur 0 -> 1 (pid 41, fini)"});
    ASSERT_EQ(c.constats.size(), 1u);
}

// On events the state may lag behind the objects: a jam it shows appears,
// or goes, only once a coherent sample shows the same; while none can be
// read, the jams stay as they were.
TEST(MicroscopeModele, OnEventsAChangeOfTheJamsIsTakenFromASample)
{
    using namespace microscope;
    Instantane perdue;
    perdue.objets = {semaphore(417, 0, 40, false)};
    Instantane rendue;
    rendue.objets = {semaphore(417, 1, 41, false)};
    // Stands in for the reading of samples: the model calls the function given to confirmePar,
    // which hands out these entries in turn and nothing once they run out. `demandes` counts the
    // calls, so the test also checks when a sample is asked for.
    std::vector<std::optional<Instantane>> lus;  // what each sample reads, in turn
    size_t demandes = 0;
    Modele m;
    m.confirmePar([&]() -> std::optional<Instantane> {
        return demandes < lus.size() ? lus[demandes++] : std::nullopt;
    });
    // A copy, because `avance` writes the jams into its argument and `rendue` is used again in the
    // steps.
    Instantane a = rendue;
    m.avance(a);
    EXPECT_EQ(demandes, 0u) << "no change of the jams, no sample";

    // The steps are run in order on one model, each starting from the jam left by the one before,
    // so they cannot be reordered. `suivi` refers to one of the two samples above, which outlive
    // the table; `lu` is a copy, empty when no sample could be read.
    struct Etape {
        const char* quoi;
        const Instantane& suivi;       // the state kept by events
        std::optional<Instantane> lu;  // the sample it asks for
        bool signale;                  // the jam shown after it
        bool en_suspens;
    };
    const Etape etapes[] = {
        {"events lag: the sample shows the unit given back", perdue, rendue, false, false},
        {"no sample yet: nothing shown", perdue, std::nullopt, false, true},
        {"a sample confirms the loss", perdue, perdue, true, false},
        {"events say given back, the sample not yet", rendue, perdue, true, false},
        {"no sample yet: the jam stays", rendue, std::nullopt, true, true},
        {"a sample confirms the give", rendue, rendue, false, false},
    };
    for (const Etape& e : etapes) {
        SCOPED_TRACE(e.quoi);
        // One sample is available for the step and the count starts again from 0, so exactly one
        // request is expected each time the events and the jam shown disagree.
        lus = {e.lu};
        demandes = 0;
        Instantane s = e.suivi;
        m.avance(s);
        EXPECT_EQ(demandes, 1u);
        EXPECT_EQ(constatSur(s, 417) != nullptr, e.signale);
        // A change still waiting for a sample leaves the model in suspense, so that it is tried
        // again; any sample that could be read settles it, whichever way it goes.
        EXPECT_EQ(m.enSuspens(), e.en_suspens);
    }
}

TEST(MicroscopeModele, SignalPendingThenDeliveredAndAThreadUnblocked)
{
    using namespace microscope;
    const uint64_t usr1 = uint64_t{1} << (SIGUSR1 - 1);
    Modele m;
    Instantane a;
    a.processus = {redacteur(60, "write", -1)};
    m.avance(a);
    Instantane b;
    // The only difference from the sample before is the signal, pending and blocked, and it must
    // give a single line.
    b.processus = {redacteur(60, "write", -1, usr1)};
    EXPECT_EQ(m.avance(b),
              (std::vector<std::string>{"pid 60 redacteur : SIGUSR1 en attente (bloque)"}));
    Instantane c;
    // The same process now runs and has nothing pending: leaving its call and losing the pending
    // bit are reported as two lines, the thread first.
    c.processus = {redacteur(60, nullptr, -1)};
    EXPECT_EQ(m.avance(c), (std::vector<std::string>{
                               "pid 60 redacteur : debloque (attendait write -1), en cours "
                               "d execution",
                               "pid 60 redacteur : SIGUSR1 delivre",
                           }));
    // Real-time signals are named by their distance from SIGRTMIN, which is a value of the C
    // library known only at run time. The - 1 turns the signal number into its bit, as for
    // SIGUSR1.
    EXPECT_EQ(signaux(usr1 | uint64_t{1} << (SIGRTMIN + 1 - 1)),  // SIGRTMIN+1
              (std::vector<std::string>{"SIGUSR1", "SIGRT1"}));
}

// ---- The kernel's events -------------------------------------------------------

// The journal on events, once it has started; null, with the tool's own
// line in `refus`, where the kernel refuses them.
std::unique_ptr<Process> journalEvenements(std::string& refus)
{
    // With --evenements the tool does not fall back on samples, so it either prints the line that
    // announces the events or ends with an error line. The wait stops at whichever comes first;
    // the test after it tells them apart. On a refusal the process has been waited for, and
    // callers skip their test with the reason.
    Options o;
    o.args = {"--journal", "--evenements"};
    auto m = std::make_unique<Process>(bin("microscope"), o);
    waitUntil([&] {
        return m->out().find("evenements du noyau (") != std::string::npos ||
               m->err().find('\n') != std::string::npos;
    });
    if (m->out().find("evenements du noyau (") == std::string::npos) {
        refus = m->wait(seconds(10)).err;
        return nullptr;
    }
    EXPECT_TRUE(m->waitCaught(SIGTERM));
    return m;
}

// A journal line on events: its time of day (the trace lines' clock) and
// its text.
struct Entree {
    double t = -1;
    std::string texte;
};

// Splits each line at its first two blanks. On events the time has six decimals, and the check on
// 7 counts the point and those digits: in "12.345678" the point is at 2 and the size is 9.
std::vector<Entree> entrees(const std::string& journal)
{
    std::vector<Entree> v;
    for (const std::string& l : lines(journal)) {
        size_t blanc = l.find("  ");
        EXPECT_NE(blanc, std::string::npos) << l;
        if (blanc == std::string::npos)
            continue;
        std::string stamp = l.substr(0, blanc);
        size_t point = stamp.find('.');
        EXPECT_TRUE(point != std::string::npos && stamp.size() - point == 7) << l;
        v.push_back({std::stod(stamp), l.substr(blanc + 2)});
    }
    return v;
}

// Ends the journal in order and returns all it wrote. An event journal that ran well has nothing
// on standard error, which is checked here for each test that uses it. The process is finished
// afterwards, but its output can still be read for messages.
std::string arrete(Process& m)
{
    m.kill(SIGTERM);
    Result r = m.wait(seconds(10));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

// The pid in "Processus pere (123)" of a trace line.
std::string pidDe(const std::string& trace, const std::string& qui)
{
    // Skips the name, the blank and the parenthesis, hence the + 2. In "Processus pere (123)" with
    // a name of 14 characters, the pid starts at 16 and has 19 - 14 - 2 = 3 characters. Empty when
    // no line bears the name.
    for (const Line& l : parseToolkit(trace)) {
        size_t p = l.text.find(qui + " (");
        if (p != std::string::npos)
            return l.text.substr(p + qui.size() + 2, l.text.find(')', p) - p - qui.size() - 2);
    }
    return "";
}

TEST(MicroscopeEvenements, AlterneurTurnSixChangesInTheOrderOfItsTraceLines)
{
    NEED_PRIVATE_IPC();
    std::string refus;
    std::unique_ptr<Process> m = journalEvenements(refus);
    if (!m)
        GTEST_SKIP() << "the kernel refuses the events here: " << refus;
    Options terminal;
    terminal.input = Input::Pty;  // its trace lines come as they are written
    Process a(bin("alterneur"), terminal);
    ASSERT_TRUE(a.waitOutput("(0) Semaphore rendu par le Processus pere", seconds(20))) << a.out();
    std::string pere = pidDe(a.out(), "Processus pere"), fils = pidDe(a.out(), "Processus fils");
    // Its value set to 1 by the father, then the father's give.
    ASSERT_TRUE(
        m->waitOutput("semaphore 414 : valeur 0 -> 1 (pid " + pere + " alterneur)", seconds(10), 2))
        << m->out();
    // The journal is stopped before alterneur is ended, so the signal that ends it and its end
    // cannot add lines to the turn studied.
    std::vector<Entree> j = entrees(arrete(*m));
    a.kill(SIGINT);

    // The turn, from the child's ask to the father's give: each ask, the
    // father's wait, each take and give, and who woke the father.
    const std::string P = "pid " + pere + " alterneur", F = "pid " + fils + " alterneur";
    std::vector<Entree> tour;
    // Starts at the first ask, which leaves out the creation of the semaphore and its setting to
    // 1. If there is none the range is empty, and the assertion on the size of `tour` reports it.
    auto debut = std::find_if(j.begin(), j.end(), [](const Entree& e) {
        return e.texte.find(" : demande ") != std::string::npos;
    });
    // Keeps the lines on 414, which include the asks and the waits, and those saying who woke
    // whom; arrivals and thread states of no interest here are dropped.
    for (const Entree& e : std::vector<Entree>(debut, j.end()))
        if ((e.texte.find("semaphore 414") != std::string::npos &&
             e.texte.find(" cree ") == std::string::npos) ||
            e.texte.find(" : debloque par ") != std::string::npos)
            tour.push_back(e);
    std::vector<std::string> attendu = {
        F + " : demande une unite du semaphore 414",
        "semaphore 414 : valeur 1 -> 0 (" + F + ")",
        P + " : demande une unite du semaphore 414",
        P + " : attend une unite du semaphore 414 (semop)",
        "semaphore 414 : valeur 0 -> 1 (" + F + ")",
        P + " : debloque par " + F +
            " (attendait une unite du semaphore 414 (semop)), en cours d execution",
        "semaphore 414 : valeur 1 -> 0 (" + P + ")",
        "semaphore 414 : valeur 0 -> 1 (" + P + ")",
    };
    // More lines than expected are accepted, since a second turn may have begun before the journal
    // stopped; only the first eight are compared.
    ASSERT_GE(tour.size(), attendu.size()) << "journal:\n" << m->out();
    for (size_t i = 0; i < attendu.size(); ++i)
        EXPECT_EQ(tour[i].texte, attendu[i]) << i;
    // Equal times are accepted: two events may fall in the same microsecond.
    for (size_t i = 1; i < attendu.size(); ++i)
        EXPECT_LE(tour[i - 1].t, tour[i].t) << tour[i].texte;

    // Each change comes before the trace line that reports it, on the same
    // clock, and the next change comes after that line's predecessor.
    std::vector<Line> traces;
    for (const Line& l : parseToolkit(a.out()))
        if (l.trace && l.text.rfind("(0) Semaphore ", 0) == 0)
            traces.push_back(l);
    ASSERT_EQ(traces.size(), 4u) << a.out();
    // Places in `attendu` of the four changes of value, one for each of the four trace lines: 1 is
    // the child's take, 4 its give, 6 the father's take and 7 his give.
    const size_t change[4] = {1, 4, 6, 7};  // child takes, gives, father takes, gives
    const char* texte[4] = {"pris par le Processus fils", "rendu par le Processus fils",
                            "pris par le Processus pere", "rendu par le Processus pere"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(traces[i].text.find(texte[i]), std::string::npos) << traces[i].text;
        // The program can print only after its operation has succeeded, so the event must not be
        // later than the line. The limit of one second below keeps it from being matched with a
        // change of another moment.
        EXPECT_LE(tour[change[i]].t, traces[i].time()) << texte[i];
        EXPECT_LT(traces[i].time() - tour[change[i]].t, 1.0) << texte[i];
    }
}

TEST(MicroscopeEvenements, TamponlifoHandOffsOfTheMutexMatchItsTraceLines)
{
    NEED_PRIVATE_IPC();
    SKIP_UNDER_TSAN("its runtime adds a thread of its own and locks of its own");
    std::string refus;
    std::unique_ptr<Process> m = journalEvenements(refus);
    if (!m)
        GTEST_SKIP() << "the kernel refuses the events here: " << refus;
    // The whole program runs under the journal, and its last line is waited for before the journal
    // is stopped, so that no hand-off is missing.
    Result t = run(bin("tamponlifo"), {}, seconds(60));
    ASSERT_TRUE(t.exited && t.status == 0) << describe(t);
    ASSERT_TRUE(m->waitOutput(" tamponlifo a fini\n")) << m->out();
    std::vector<Entree> j = entrees(arrete(*m));

    // The workers by thread id, in the order they were started.
    const char* noms[8] = {"c1", "p1", "p2", "p3", "p4", "c2", "c3", "c4"};
    std::map<std::string, std::string> nom;
    // The journal knows the workers by thread id and the trace lines by name. Lines of the form
    // "pid N tamponlifo thread T apparait" are taken in order, 19 being the length of " tamponlifo
    // thread "; a line with " : " reports something else on a thread.
    for (const Entree& e : j) {
        size_t f = e.texte.find(" apparait");
        size_t th = e.texte.find(" tamponlifo thread ");
        if (th != std::string::npos && f != std::string::npos &&
            e.texte.find(" : ") == std::string::npos && nom.size() < 8) {
            std::string tid = e.texte.substr(th + 19, f - th - 19);
            // Relies on the C++17 rule that the right side of an assignment is evaluated first:
            // the size is read before `nom[tid]` inserts the entry, so the first thread gets
            // noms[0].
            nom[tid] = noms[nom.size()];
        }
    }
    ASSERT_EQ(nom.size(), 8u) << m->out();

    // One hand-off of the mutex: when it took place, the thread woken, and the thread whose unlock
    // woke it.
    struct Passage {
        double t;
        std::string prend, donne;
    };
    std::vector<Passage> passages;
    const std::string marque = " : debloque par le thread ";
    // Reads "... thread A : debloque par le thread B (attendait le mutex (futex))...": A lies
    // between " thread ", 8 characters, and the mark, B between the mark and the next blank.
    // Threads woken from a join or a condition have another description and are left out.
    for (const Entree& e : j) {
        size_t d = e.texte.find(marque);
        if (d == std::string::npos ||
            e.texte.find("(attendait le mutex (futex))") == std::string::npos)
            continue;
        size_t th = e.texte.find(" thread ");
        std::string prend = e.texte.substr(th + 8, d - th - 8);
        std::string donne = e.texte.substr(d + marque.size(), e.texte.find(' ', d + marque.size()) -
                                                                  d - marque.size());
        passages.push_back({e.t, nom[prend], nom[donne]});
    }

    // The trace lines: who obtains the mutex, in order, and when each one
    // asks to give it back.
    std::vector<std::pair<std::string, double>> obtient;
    std::map<std::string, double> rend;
    // Each trace line begins with a role, a name, a verb and its object. The lines that obtain the
    // mutex give the order of the holders; those that ask to give it back give, by name, the
    // earliest time at which the next holder can be woken.
    for (const Line& l : parseThreads(t.out)) {
        std::istringstream mots(l.text);
        std::string role, qui, verbe, quoi;
        mots >> role >> qui >> verbe >> quoi;
        if (verbe == "obtient" && quoi == "P(mutex)...")
            obtient.emplace_back(qui, l.time());
        if (verbe == "demande" && quoi == "V(mutex)...")
            rend[qui] = l.time();
    }
    ASSERT_EQ(obtient.size(), 8u) << t.out;
    // The first lock finds the mutex free: no hand-off. Each later one is.
    ASSERT_EQ(passages.size(), obtient.size() - 1) << m->out();
    // Hand-off i goes from the holder i to the holder i + 1. Its time lies between the line where
    // the first asks to give the mutex back, printed before the unlock, and the line where the
    // second says it has it, printed after the lock.
    for (size_t i = 0; i < passages.size(); ++i) {
        EXPECT_EQ(passages[i].prend, obtient[i + 1].first) << i;
        EXPECT_EQ(passages[i].donne, obtient[i].first) << i;
        EXPECT_GE(passages[i].t, rend[obtient[i].first]) << i;
        EXPECT_LE(passages[i].t, obtient[i + 1].second) << i;
    }
}

TEST(MicroscopeEvenements, CarresThreeSignalsDuringItsHandlerOneDeliveredOnePendingOneMerged)
{
    NEED_PRIVATE_IPC();
    std::string refus;
    std::unique_ptr<Process> m = journalEvenements(refus);
    if (!m)
        GTEST_SKIP() << "the kernel refuses the events here: " << refus;
    Options o;
    o.input = Input::Pipe;
    o.stdout_stalled = true;  // the handler's lines fill a pipe nobody reads
    Process c(bin("carres"), o);
    ASSERT_TRUE(c.waitCaught(SIGUSR1));
    ASSERT_TRUE(c.waitSleeping());
    c.kill(SIGUSR1);
    // The handler is now stuck in its write with SIGUSR1 blocked, so the next signal stays pending
    // and the one after it merges with it, however long the test takes.
    ASSERT_TRUE(waitUntil([&] { return c.syscall() == SYS_write; }));
    const std::string C = "pid " + std::to_string(c.pid()) + " carres : SIGUSR1 ";
    c.kill(SIGUSR1);
    ASSERT_TRUE(m->waitOutput(C + "en attente (bloque)\n")) << m->out();
    c.kill(SIGUSR1);
    // The last line of the sequence has arrived, so the journal can be stopped without losing any
    // of the three signals.
    ASSERT_TRUE(m->waitOutput("perdu\n")) << m->out();
    std::vector<Entree> j = entrees(arrete(*m));

    const std::string de = "envoye par pid " + std::to_string(getpid()) + " microscope_test";
    std::vector<std::string> vus;
    for (const Entree& e : j)
        if (e.texte.rfind(C, 0) == 0)
            vus.push_back(e.texte.substr(C.size()));
    // The first signal goes through its three stages, sent, pending, delivered. The second is sent
    // and stays pending, marked as blocked. The third is sent, finds one already there and is
    // lost. The sender is this test, known by its pid and by its name.
    EXPECT_EQ(vus, (std::vector<std::string>{
                       de,
                       "en attente",
                       "delivre",
                       de,
                       "en attente (bloque)",
                       de + ", deja en attente : fusionne avec lui, perdu",
                   }))
        << m->out();
}

TEST(MicroscopeEvenements, AProcessOfAnotherNamespaceNeverAppears)
{
    NEED_PRIVATE_IPC();
    std::string refus;
    std::unique_ptr<Process> m = journalEvenements(refus);
    if (!m)
        GTEST_SKIP() << "the kernel refuses the events here: " << refus;
    Options ailleurs;
    ailleurs.own_ipc = true;
    // In its own namespace a writer creates 414, 417 and 115 there, and
    // waits on its 417; a sleeper there is signalled like ours.
    Process autreEcrit(bin("redacteur"), ailleurs), autreDort(bin("dormeur"), ailleurs);
    // The control: the same program with the same signal, but in the namespace that is watched.
    // Its lines must be there, which shows that the journal was working while it left the other
    // two out.
    Process nous(bin("dormeur"));
    ASSERT_TRUE(autreDort.waitCaught(SIGUSR1) && nous.waitCaught(SIGUSR1));
    ASSERT_TRUE(waitUntil([&] {
        return autreEcrit.syscall() == SYS_semtimedop || autreEcrit.syscall() == SYS_semop;
    }));
    autreDort.kill(SIGUSR1);
    nous.kill(SIGUSR1);
    EXPECT_TRUE(autreDort.wait().exited);
    EXPECT_TRUE(nous.wait().exited);
    autreEcrit.kill(SIGKILL);
    autreEcrit.wait();
    ASSERT_TRUE(m->waitOutput("pid " + std::to_string(nous.pid()) + " dormeur a fini\n"))
        << m->out();
    std::string journal = arrete(*m);
    // The blank after the pid keeps a short pid from being found at the start of a longer one, as
    // "pid 12" would be in "pid 123".
    for (pid_t p : {autreEcrit.pid(), autreDort.pid()})
        EXPECT_EQ(journal.find("pid " + std::to_string(p) + " "), std::string::npos) << p << "\n"
                                                                                     << journal;
    EXPECT_EQ(journal.find("semaphore 417 :"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("semaphore 417 cree"), std::string::npos) << journal;
    EXPECT_NE(journal.find("pid " + std::to_string(nous.pid()) + " dormeur : SIGUSR1 delivre"),
              std::string::npos)
        << journal;
}

TEST(MicroscopeEvenements, FullScreenOnEventsSaysSoAndShowsThem)
{
    NEED_PRIVATE_IPC();
    std::string refus;
    std::unique_ptr<Process> m = journalEvenements(refus);
    if (!m)
        GTEST_SKIP() << "the kernel refuses the events here: " << refus;
    // This journal was started only to learn whether the kernel grants the events; the screen
    // opened below chooses its source by itself and would otherwise fall back on samples.
    arrete(*m);
    Options o;
    o.input = Input::Pty;
    o.env = {"TERM=xterm", "LINES=24", "COLUMNS=100", "NO_COLOR=1"};
    Process e(bin("microscope"), o);
    ASSERT_TRUE(e.waitOutput("evenements du noyau, 0 depuis l image precedente")) << e.out();
    ASSERT_TRUE(e.waitCaught(SIGTERM));
    // Started after the screen is up, so its wait reaches the screen through the events and not
    // through the first sample.
    Process d(bin("dormeur"));
    ASSERT_TRUE(d.waitCaught(SIGUSR1));
    ASSERT_TRUE(e.waitOutput("dormeur : attend un signal (pause)")) << e.out();
    e.write("q");
    Result r = e.wait(seconds(10));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.rfind("\x1b[?1049l"), std::string::npos);
}

// On events the recording says so, and a change the events carry is a record
// at its exact time, with no window; chronogramme draws it as such.
TEST(MicroscopeEvenements, TheRecordingCarriesEachChangeAtItsTime)
{
    NEED_PRIVATE_IPC();
    semSet(414, 0);
    semSet(417, 1);
    std::string f =
        testing::TempDir() + "enregistrement-evenements-" + std::to_string(getpid()) + ".jsonl";
    Options o;
    o.args = {"--journal", "--evenements", "--enregistre", f};
    Process m(bin("microscope"), o);
    // Without events the tool ends by itself, so the wait stops either at the first sample or at
    // the end of the process. In the second case the file is removed and the test skipped with the
    // tool's own message.
    waitUntil([&] { return m.out().find("segment 115") != std::string::npos || m.done(); });
    if (m.out().find("segment 115") == std::string::npos) {
        Result r = m.wait(seconds(10));
        std::remove(f.c_str());
        GTEST_SKIP() << "the kernel refuses the events here: " << r.err;
    }
    ASSERT_TRUE(m.waitCaught(SIGTERM));
    Options terminal;
    terminal.input = Input::Pty;  // its trace lines come as they are written
    Process r(bin("redacteur"), terminal);
    ASSERT_TRUE(waitUntil([] { return semWaiting(414) == 1; })) << r.out();
    // Read just before the value is set: the wait must be stamped before it, the unit after it.
    int64_t donne = horloge();
    semSet(414, 1);
    ASSERT_TRUE(r.waitOutput("jai pris un jeton dans le semaphore")) << r.out();
    ASSERT_TRUE(m.waitOutput("semaphore 414 : valeur 1 -> 0 (pid " + std::to_string(r.pid())))
        << m.out();
    m.kill(SIGTERM);
    Result fin = m.wait(seconds(10));
    ASSERT_TRUE(fin.exited && fin.status == 0) << describe(fin) << fin.err;
    r.kill(SIGKILL);

    std::vector<Json> v = litLignes(f);
    ASSERT_GE(v.size(), 3u);
    EXPECT_EQ(v.front()["source"].s(), "evenements");
    // The member is absent altogether from a record made by an event, whereas a record made by a
    // sample has it, null or not. Each search below uses this so as not to accept a state that was
    // merely sampled.
    auto exact = [](const Json& x) { return !x.has("depuis"); };
    const Json* bloque = enregistrement(v, "thread", r.pid(), [&](const Json& x) {
        return exact(x) && !x["attend"].nul() && x["attend"]["appel"].s() == "semop";
    });
    ASSERT_TRUE(bloque) << "the wait, at its time";
    EXPECT_LE((*bloque)["us"].n(), donne);
    const Json* donnee = enregistrement(v, "objet", 0, [&](const Json& x) {
        return exact(x) && x["cle"].n() == 414 && x["valeur"].n() == 1;
    });
    // The last operator is needed here: the value was 0 from the beginning, and only this record
    // shows it brought back to 0 by the writer.
    const Json* prise = enregistrement(v, "objet", 0, [&](const Json& x) {
        return exact(x) && x["cle"].n() == 414 && x["valeur"].n() == 0 &&
               x["dernier_pid"].n() == r.pid();
    });
    ASSERT_TRUE(donnee && prise) << "the unit set to 1, then taken, each at its time";
    EXPECT_GE((*donnee)["us"].n(), donne);
    EXPECT_LE((*donnee)["us"].n(), (*prise)["us"].n());
    // The writer's trace line that says it took the token comes after.
    for (const Line& l : parseToolkit(r.out()))
        if (l.text.rfind("jai pris un jeton", 0) == 0) {
            // Seconds and microseconds of the trace line put together in the unit of the
            // recording: 5 s and 20 us give 5000020.
            EXPECT_LE((*prise)["us"].n(), static_cast<double>(l.sec) * 1e6 + l.usec);
        }

    Result c = run(bin("chronogramme"), withArgs({"--largeur", "100", "--noyau", f}));
    std::remove(f.c_str());
    EXPECT_TRUE(c.exited && c.status == 0) << describe(c) << c.err;
    EXPECT_NE(c.out.find("vu par microscope (evenements)"), std::string::npos) << c.out;
}

// Refused (another user than root, a user namespace's root, a container):
// one line on stderr, the same on the screen, and the view as it samples.
TEST(MicroscopeEvenements, WhereTheKernelRefusesItSaysSoOnceAndSamples)
{
    NEED_PRIVATE_IPC();
    Options o;
    // Real root would be granted the events, so the tool is run as another user; anyone else is
    // refused as they are.
    if (realRoot())
        o.as_user = 65534;
    const std::string ligne =
        "microscope: pas d evenements du noyau : bpf() refuse, ni root ni CAP_BPF et CAP_PERFMON "
        "; pour les avoir : sudo microscope";
    semSet(417, 1);

    o.args = {"--journal", "--periode", "20"};
    Process m(bin("microscope"), o);
    ASSERT_TRUE(m.waitOutput("semaphore 417 : valeur 1, 0 en attente")) << m.out() << m.err();
    ASSERT_TRUE(m.waitCaught(SIGTERM));
    semSet(417, 0);
    ASSERT_TRUE(m.waitOutput("semaphore 417 : valeur 1 -> 0")) << m.out();
    m.kill(SIGTERM);
    Result r = m.wait(seconds(10));
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    // Without an explicit source the tool goes on with samples, and the line tells their period,
    // the 20 ms asked for. The whole of standard error is compared, so the line must come once.
    EXPECT_EQ(r.err, ligne + " ; echantillons toutes les 20 ms\n");
    for (const std::string& l : lines(r.out))
        EXPECT_EQ(l.substr(4, 1) + l.substr(8, 2), ".  ") << "a period's time column: " << l;

    o.args = {"--journal", "--evenements"};
    // Events asked for by name are not replaced by samples: the tool gives the reason, prints no
    // journal and ends with status 1.
    Result exige = run(bin("microscope"), o, seconds(20));
    EXPECT_TRUE(exige.exited && exige.status == 1) << describe(exige);
    EXPECT_EQ(exige.out, "");
    EXPECT_EQ(exige.err, ligne + "\n");

    o.args = {};
    o.input = Input::Pty;
    o.env = {"TERM=xterm", "LINES=24", "COLUMNS=200", "NO_COLOR=1"};
    Process e(bin("microscope"), o);
    // Drops "microscope: ", 12 characters: the screen shows the reason without the name of the
    // program, and with the default period of 100 ms.
    ASSERT_TRUE(e.waitOutput(ligne.substr(12) + " ; echantillons toutes les 100 ms")) << e.out();
    ASSERT_TRUE(e.waitOutput("periode 100 ms")) << e.out();
    e.write("q");
    Result fin = e.wait(seconds(10));
    ASSERT_TRUE(fin.exited && fin.status == 0) << describe(fin);
    EXPECT_EQ(fin.err, ligne + " ; echantillons toutes les 100 ms\n");
}

// Each cause names what would allow the events.
struct CasRefus {
    // Names the instance. `c` is what was found out about the system when the events failed, and
    // `ligne` the exact sentence made from it.
    const char* name;
    microscope::Contexte c;
    const char* ligne;
};

class MicroscopeRefus : public testing::TestWithParam<CasRefus> {};

TEST_P(MicroscopeRefus, NamesTheCauseAndTheRemedy)
{
    EXPECT_EQ(microscope::raison(GetParam().c), GetParam().ligne);
}

// A refusal on a system where everything else is in order, unless told otherwise, so that each
// case changes just the circumstance it is about. `racine` false means that the user is root only
// inside a user namespace.
microscope::Contexte refuse(int erreur, bool privilegie, bool racine = true,
                            const char* verrou = "none", bool btf = true)
{
    microscope::Contexte c;
    c.erreur = erreur;
    c.privilegie = privilegie;
    c.espace_racine = racine;
    c.verrouillage = verrou;
    c.btf = btf;
    return c;
}

// Root, BTF, bpf() allowed: attaching fails for want of the tracepoints'
// folder, or for some other reason where it is there.
microscope::Contexte sansTracefs(bool tracefs = false)
{
    microscope::Contexte c = refuse(ENOENT, true);
    // The step that failed matters: the same ENOENT is put down to the missing BTF in one case and
    // to tracefs in this one.
    c.etape = "attache";
    c.tracefs = tracefs;
    return c;
}

// The same EPERM gives four different answers, depending on the privileges, the user namespace and
// the lockdown; a container is named, as a question, only when none of these explains it. A
// default context is that of a build without the events.
INSTANTIATE_TEST_SUITE_P(
    MicroscopeEvenements, MicroscopeRefus,
    testing::Values(
        CasRefus{"built_without", microscope::Contexte{},
                 "construit sans eBPF ; pour les avoir : apt-get install libbpf-dev bpftool clang, "
                 "puis reconstruire"},
        CasRefus{"no_btf", refuse(ENOENT, true, true, "none", false),
                 "le noyau n a pas de BTF (/sys/kernel/btf/vmlinux absent) ; pour les avoir : un "
                 "noyau construit avec CONFIG_DEBUG_INFO_BTF"},
        CasRefus{"not_root", refuse(EPERM, false),
                 "bpf() refuse, ni root ni CAP_BPF et CAP_PERFMON ; pour les avoir : sudo "
                 "microscope"},
        CasRefus{"user_namespace_root", refuse(EPERM, true, false),
                 "bpf() refuse, root d un espace de noms utilisateur seulement ; pour les avoir : "
                 "root hors de cet espace (sudo microscope)"},
        CasRefus{"lockdown", refuse(EPERM, true, true, "confidentiality"),
                 "bpf() refuse, noyau verrouille (lockdown confidentiality) ; pour les avoir : un "
                 "noyau sans ce verrouillage"},
        CasRefus{"container", refuse(EPERM, true),
                 "bpf() refuse a root, un conteneur qui l interdit ? ; pour les avoir : root hors "
                 "du conteneur, ou un conteneur qui permet bpf()"},
        CasRefus{"no_bpf_call", refuse(ENOSYS, true),
                 "bpf() absent du noyau ; pour les avoir : un noyau construit avec "
                 "CONFIG_BPF_SYSCALL"},
        CasRefus{"no_tracefs", sansTracefs(),
                 "tracefs n est pas monte (/sys/kernel/tracing/events absent) ; pour les avoir : "
                 "mount -t tracefs nodev /sys/kernel/tracing"},
        CasRefus{"attach_failed_with_tracefs", sansTracefs(true),
                 "attache : No such file or directory ; pour les avoir : root sur un noyau Linux "
                 "recent avec BTF"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- Following events, fed with events made here ------------------------------------

struct Fil {
    // Declared before `suivi`, which is built on it: members are constructed in the order of their
    // declaration.
    microscope::Modele modele;
    microscope::Suivi suivi{modele, nullptr};
    std::vector<std::string> journal;
    long t = 0;

    // The model takes the sample first, as the state later changes are compared with, and the
    // follower then starts from the same sample. Nothing goes into `journal` for it.
    explicit Fil(microscope::Instantane s)
    {
        modele.avance(s);
        suivi.depart(s);
    }
    // Makes one event and applies it. The thread is the main one, its tid being the pid. Arguments
    // beyond the fourth are dropped, the name is cut to the size of its field, and the clock moves
    // on by one second at each call, so events are strictly ordered in time.
    void operator()(uint32_t genre, uint32_t pid, std::vector<uint64_t> a = {}, int64_t valeur = 0,
                    uint32_t autre = 0, uint32_t drapeaux = 0, const char* comm = "alterneur")
    {
        evenement e{};
        e.genre = genre;
        e.pid = e.tid = pid;
        e.autre = e.autre_tid = autre;
        e.valeur = valeur;
        e.drapeaux = drapeaux;
        for (size_t i = 0; i < a.size() && i < 4; ++i)
            e.a[i] = a[i];
        snprintf(e.comm, sizeof e.comm, "%s", comm);
        timespec q{1000 + t++, 0};
        for (const std::string& l : suivi.applique(e, q))
            journal.push_back(l);
    }
};

// A process that runs and waits for nothing, ready to receive events.
microscope::Processus alterneur(pid_t pid, pid_t pere)
{
    microscope::Processus p = redacteur(pid, nullptr, -1);
    p.programme = "alterneur";
    p.ppid = pere;
    return p;
}

TEST(MicroscopeSuivi, AHandOffIsAGiveThenTheTakeItAllows)
{
    using namespace microscope;
    Instantane s;
    s.objets = {semaphore(414, 0, 41, true)};  // id 7, held by the child
    s.processus = {alterneur(40, 1), alterneur(41, 40)};
    Fil f(s);
    // A take is an operation of -1 held in 16 bits, and the event's arguments are wider: the cast
    // gives 65535 and not a value with all its 64 bits set.
    const uint64_t semop = SYS_semtimedop, moins = static_cast<uint16_t>(-1);
    f(EV_SEM_DEMANDE, 40, {7, 0, moins, 0});
    f(EV_ENDORMI, 40, {semop, 7, 0, 1}, 1);
    EXPECT_EQ(f.suivi.etat().objets[0].en_attente, 1);
    // The order here is the one that matters: the father is woken before the child's call has
    // returned. A give cannot block, so it is applied when it is asked for, and the journal shows
    // 0 -> 1 before the line of the father's waking. A take is applied only when its call returns.
    f(EV_SEM_DEMANDE, 41, {7, 0, 1, 0});
    f(EV_REVEILLE, 40, {}, 0, 41);
    f(EV_SEM_RETOUR, 41, {7, 0, 1, 0});
    f(EV_SEM_RETOUR, 40, {7, 0, moins, 0});
    EXPECT_EQ(f.journal,
              (std::vector<std::string>{
                  "pid 40 alterneur : demande une unite du semaphore 414",
                  "pid 40 alterneur : attend une unite du semaphore 414 (semop)",
                  "semaphore 414 : valeur 0 -> 1 (pid 41 alterneur)",
                  std::string("pid 40 alterneur : debloque par pid 41 alterneur (attendait une ") +
                      "unite du semaphore 414 (semop)), en cours d execution",
                  "semaphore 414 : valeur 1 -> 0 (pid 40 alterneur)",
              }));
    const microscope::Objet& o = f.suivi.etat().objets[0];
    EXPECT_EQ(o.valeur, 0);
    EXPECT_EQ(o.en_attente, 0);
    EXPECT_EQ(o.dernier_pid, 40);

    // A take interrupted (EINTR) leaves the value and the count as they
    // were; a give refused (the set removed) is taken back.
    f.journal.clear();
    f(EV_SEM_DEMANDE, 41, {7, 0, moins, 0});
    f(EV_ENDORMI, 41, {semop, 7, 0, 1}, 1);
    // The wait had raised the number of waiting processes; the failed return must lower it again
    // without touching the value.
    f(EV_SEM_RETOUR, 41, {7, 0, moins, 0}, -EINTR);
    f(EV_SEM_DEMANDE, 40, {7, 0, 1, 0});
    // The give was already applied at its ask, so the failure has to undo it: the three last lines
    // are the give, the error and the return from 1 to 0.
    f(EV_SEM_RETOUR, 40, {7, 0, 1, 0}, -EIDRM);
    EXPECT_EQ(f.suivi.etat().objets[0].valeur, 0);
    EXPECT_EQ(f.suivi.etat().objets[0].en_attente, 0);
    std::vector<std::string> fin(f.journal.end() - 3, f.journal.end());
    EXPECT_EQ(fin, (std::vector<std::string>{
                       "semaphore 414 : valeur 0 -> 1 (pid 40 alterneur)",
                       std::string("pid 40 alterneur : semop sur le semaphore 414 echoue (") +
                           strerror(EIDRM) + ")",
                       "semaphore 414 : valeur 1 -> 0 (pid 40 alterneur)",
                   }));
}

TEST(MicroscopeSuivi, ProcessesAndThreadsComeAndGoAndTheLastOperatorEnds)
{
    using namespace microscope;
    Instantane s;
    s.objets = {semaphore(417, 1, 0, false)};
    Fil f(s);
    // For an exec the second pid is the parent; for a fork it is the child, so 51 appears with 50
    // as its father. The ends carry the default name alterneur, but the journal says redacteur:
    // the name comes from the state kept and not from the event.
    f(EV_EXEC, 50, {}, 0, 1, 0, "redacteur");
    f(EV_SEM_DEMANDE, 50, {7, 0, static_cast<uint16_t>(-1), 0}, 0, 0, 0, "redacteur");
    f(EV_SEM_RETOUR, 50, {7, 0, static_cast<uint16_t>(-1), 0}, 0, 0, 0, "redacteur");
    f(EV_FORK, 50, {}, 0, 51, 0, "redacteur");
    f(EV_FIN, 51, {}, 0, 0, EVF_GROUPE);
    // 50 took the unit of 417 and ends without giving it back, so its end also makes the unit
    // lost; that line comes before the one saying it has finished. The end of 51, which took
    // nothing, gives only its own line.
    f(EV_FIN, 50, {}, 0, 0, EVF_GROUPE);
    EXPECT_EQ(
        f.journal,
        (std::vector<std::string>{
            "pid 50 redacteur apparait (pere 1)",
            "pid 50 redacteur : en cours d execution",
            "pid 50 redacteur : demande une unite du semaphore 417",
            "semaphore 417 : valeur 1 -> 0 (pid 50 redacteur)",
            "pid 51 redacteur apparait (pere 50)",
            "pid 51 redacteur : en cours d execution",
            "pid 51 redacteur a fini",
            std::string("semaphore 417 : UNITE PERDUE : l unite de la file a ete prise par pid ") +
                "50 (redacteur, fini), qui ne la rendra plus ; pour reparer : ipcetat --rends 417",
            "pid 50 redacteur a fini",
        }));
    EXPECT_TRUE(f.suivi.etat().processus.empty());
    // An exec into something else than a program: no longer shown.
    f(EV_EXEC, 52, {}, 0, 1, 0, "bash");
    EXPECT_TRUE(f.suivi.etat().processus.empty());
}

// A signal's "blocked" is the kernel's at the send: a mask read late (in
// the handler that this very signal starts) does not make it blocked.
TEST(MicroscopeSuivi, ASignalIsBlockedAsTheKernelSaidAtTheSend)
{
    using namespace microscope;
    const uint64_t usr1 = uint64_t{1} << (SIGUSR1 - 1);
    Instantane s;
    Processus c = redacteur(60, "read", -1);
    c.programme = "carres";
    c.bloques = usr1;  // read once its handler had started
    s.processus = {c};
    Fil f(s);
    const uint64_t sig = SIGUSR1, gestionnaire = 0x401000;
    // Sent without the blocked flag, so it is "en attente" alone even though the mask in the
    // starting state has SIGUSR1 in it. The next two carry the flag: the first of them stays
    // pending, the second finds it there and is lost.
    f(EV_SIGNAL_EMIS, 60, {sig, 0}, SIG_RES_DELIVRE, 70, 0, "microscope_test");
    f(EV_SIGNAL_RECU, 60, {sig, gestionnaire});
    f(EV_SIGNAL_EMIS, 60, {sig, 0}, SIG_RES_DELIVRE, 70, EVF_BLOQUE, "microscope_test");
    f(EV_SIGNAL_EMIS, 60, {sig, 0}, SIG_RES_DEJA, 70, EVF_BLOQUE, "microscope_test");
    const std::string de = "pid 60 carres : SIGUSR1 envoye par pid 70 microscope_test";
    EXPECT_EQ(f.journal, (std::vector<std::string>{
                             de,
                             "pid 60 carres : SIGUSR1 en attente",
                             "pid 60 carres : SIGUSR1 delivre",
                             de,
                             "pid 60 carres : SIGUSR1 en attente (bloque)",
                             de + ", deja en attente : fusionne avec lui, perdu",
                         }));
}

// The records of samples fed by hand: the first sample as it was, later
// ones as their changes alone, each in the window since the sample before;
// a process found by a full listing in the window since the previous one.
TEST(MicroscopeEnregistrement, ChangesAloneEachInItsWindow)
{
    using namespace microscope;
    std::string f = testing::TempDir() + "echantillons-" + std::to_string(getpid()) + ".jsonl";
    Enregistrement e;
    ASSERT_TRUE(e.ouvre(f, "echantillons", 100, "ipc:[1]"));
    Instantane a;
    a.objets = {semaphore(414, 1, 0, false)};
    a.processus = {redacteur(40, "semop", 417)};
    // The arguments are the sample before, if there is one, the new one, the times at which its
    // reading began and ended, and whether all processes were listed. A record is stamped with the
    // end, 1100 here.
    e.echantillon(nullptr, a, 1000, 1100, true);
    // Writes no line but still moves the window: the changes of the next sample are recorded since
    // 2000, when this reading began, and not since 1000.
    e.echantillon(&a, a, 2000, 2100, false);  // nothing changed
    Instantane b = a;
    b.objets[0].valeur = 0;
    b.objets[0].dernier_pid = 40;
    b.processus[0].threads[0].attend->cle = 414;
    e.echantillon(&a, b, 3000, 3100, false);
    Instantane c = b;
    // One process goes and another comes. The end of 40 is placed since the sample before, at
    // 3000. 41 could have been there unseen since the last full listing, so its records open at
    // 1000, the samples between having listed nothing in full.
    c.processus.push_back(redacteur(41, nullptr, -1, uint64_t{1} << (SIGUSR1 - 1)));
    c.processus.erase(c.processus.begin());
    e.echantillon(&b, c, 4000, 4100, true);
    ASSERT_TRUE(e.ferme(5000));

    std::vector<std::string> l;
    {
        std::ifstream in(f);
        for (std::string x; std::getline(in, x);)
            l.push_back(x);
    }
    std::remove(f.c_str());
    ASSERT_FALSE(l.empty());
    l.erase(l.begin());  // the header, whose stamp is the test's now
    // Compared as raw lines, which fixes the order of the members and of the records: in a sample
    // the objects, then the ends, then for each process its own record, its threads and its
    // signals. The end mark bears the time given to `ferme` and has no window.
    EXPECT_EQ(
        l,
        (std::vector<std::string>{
            R"({"us": 1100, "depuis": null, "quoi": "objet", "cle": 414, "type": "semaphore", "present": true, "id": 7, "valeur": 1, "en_attente": 0, "attente_zero": 0, "dernier_pid": 0})",
            R"({"us": 1100, "depuis": null, "quoi": "processus", "pid": 40, "ppid": 1, "programme": "redacteur", "lisible": true})",
            R"({"us": 1100, "depuis": null, "quoi": "thread", "pid": 40, "tid": 40, "nom": "", "etat": "S", "attend": {"appel": "semop", "cle": 417, "mutex": false}})",
            R"({"us": 1100, "depuis": null, "quoi": "signaux", "pid": 40, "interceptes": [], "bloques": [], "en_attente": []})",
            R"({"us": 3100, "depuis": 2000, "quoi": "objet", "cle": 414, "type": "semaphore", "present": true, "id": 7, "valeur": 0, "en_attente": 0, "attente_zero": 0, "dernier_pid": 40})",
            R"({"us": 3100, "depuis": 2000, "quoi": "thread", "pid": 40, "tid": 40, "nom": "", "etat": "S", "attend": {"appel": "semop", "cle": 414, "mutex": false}})",
            R"({"us": 4100, "depuis": 3000, "quoi": "fin", "pid": 40})",
            R"({"us": 4100, "depuis": 1000, "quoi": "processus", "pid": 41, "ppid": 1, "programme": "redacteur", "lisible": true})",
            R"({"us": 4100, "depuis": 1000, "quoi": "thread", "pid": 41, "tid": 41, "nom": "", "etat": "R", "attend": null})",
            R"({"us": 4100, "depuis": 1000, "quoi": "signaux", "pid": 41, "interceptes": [], "bloques": ["SIGUSR1"], "en_attente": ["SIGUSR1"]})",
            R"({"us": 5000, "quoi": "fin_enregistrement"})",
        }));
}

}  // namespace
