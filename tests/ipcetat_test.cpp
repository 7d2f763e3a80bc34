// ipcetat: showing without creating, preparing the objects the way the
// programs create them, removing them, and its two kinds of error.

#include "harness.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

using namespace harness;

namespace {

Result ipcetat(std::vector<std::string> args, Options o = {})
{
    o.args = std::move(args);
    return run(bin("ipcetat"), o, seconds(20));
}

// The owner as the tool names it: the test's own user.
std::string proprietaire()
{
    passwd pw;
    passwd* trouve = nullptr;
    std::vector<char> tampon(16384);
    bool connu = getpwuid_r(geteuid(), &pw, tampon.data(), tampon.size(), &trouve) == 0 && trouve;
    return std::string(connu ? trouve->pw_name : "?") + " (uid " + std::to_string(geteuid()) + ")";
}

std::string avecProprietaire(std::string tmpl)
{
    const std::string trou = "{PROPRIETAIRE}";
    for (size_t p; (p = tmpl.find(trou)) != std::string::npos;)
        tmpl.replace(p, trou.size(), proprietaire());
    return tmpl;
}

void expectMatches(const std::string& tmpl, const std::string& actual, Bindings b = {})
{
    std::optional<std::string> diff = matchTemplate(tmpl, actual, b);
    EXPECT_FALSE(diff) << *diff;
}

void expectNothingLeft()
{
    EXPECT_EQ(semId(414), -1);
    EXPECT_EQ(semId(416), -1);
    EXPECT_EQ(semId(417), -1);
    EXPECT_EQ(shmId(115), -1);
}

TEST(Ipcetat, ShowsAbsentObjectsWithoutCreatingThem)
{
    NEED_PRIVATE_IPC();
    Result r = ipcetat({});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    expectMatches(expected("ipcetat", "rien.out"), r.out);
    EXPECT_EQ(r.err, "");
    expectNothingLeft();
}

TEST(Ipcetat, CreatesSetsAndShowsTheObjectsAsTheProgramsWouldHaveThem)
{
    NEED_PRIVATE_IPC();
    Result r = ipcetat({"414=1", "416=1", "417=2", "nbLecteurs=3"});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, expected("ipcetat", "prepare.out"));
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(semValue(414), 1);
    EXPECT_EQ(semValue(416), 1);
    EXPECT_EQ(semValue(417), 2);
    EXPECT_EQ(shmCount(115), 3);
    for (key_t k : {414, 416, 417}) {
        semid_ds ds;
        ASSERT_EQ(semctl(semId(k), 0, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.sem_nsems, 1u) << "key " << k;
        EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u) << "key " << k;
    }
    shmid_ds ds;
    ASSERT_EQ(shmctl(shmId(115), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 4u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);

    Result montre = ipcetat({});
    ASSERT_TRUE(montre.exited && montre.status == 0) << describe(montre);
    Bindings b{{"ID414", std::to_string(semId(414))},
               {"ID416", std::to_string(semId(416))},
               {"ID417", std::to_string(semId(417))},
               {"ID115", std::to_string(shmId(115))}};
    expectMatches(avecProprietaire(expected("ipcetat", "prepare-montre.out")), montre.out, b);
    // Reading the count attached and detached again.
    EXPECT_EQ(shmAttaches(115), 0);
}

TEST(Ipcetat, ShowsTheProcessesWaitingOnASemaphore)
{
    NEED_PRIVATE_IPC();
    semSet(417, 0);
    Options o;
    o.args = {"sem", "417", "wait", "1"};
    Process a(probe("ipc_probe"), o), b(probe("ipc_probe"), o);
    ASSERT_TRUE(waitUntil([] { return semWaiting(417) == 2; })) << "the takes never blocked";
    Result r = ipcetat({});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_NE(
        r.out.find("  valeur 0, 2 en attente d une unite, 0 en attente de zero, dernier pid "),
        std::string::npos)
        << r.out;
}

TEST(Ipcetat, SetsExistingObjectsInPlace)
{
    NEED_PRIVATE_IPC();
    int id = semSet(414, 0);
    int mutex = semSet(416, 0);
    Result r = ipcetat({"0x19e=32767", "0x1a1=0", "416=1", "nbLecteurs=-2147483648"});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, "semaphore 414 (0x0000019e) : valeur 32767\n"
                     "semaphore 417 (0x000001a1) cree : valeur 0\n"
                     "semaphore 416 (0x000001a0) : valeur 1\n"
                     "segment 115 (0x00000073) cree : nbLecteurs -2147483648\n");
    EXPECT_EQ(semId(414), id);
    EXPECT_EQ(semValue(414), 32767);
    EXPECT_EQ(semValue(417), 0);
    EXPECT_EQ(semId(416), mutex);
    EXPECT_EQ(semValue(416), 1);
    EXPECT_EQ(shmCount(115), INT32_MIN);

    Result again = ipcetat({"nbLecteurs=7"});
    ASSERT_TRUE(again.exited && again.status == 0) << describe(again);
    EXPECT_EQ(again.out, "segment 115 (0x00000073) : nbLecteurs 7\n");
    EXPECT_EQ(shmCount(115), 7);
}

TEST(Ipcetat, RemovesThoseThatExist)
{
    NEED_PRIVATE_IPC();
    ASSERT_TRUE(ipcetat({"414=1", "416=1", "417=1", "nbLecteurs=1"}).exited);
    Result r = ipcetat({"--detruire"});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, expected("ipcetat", "detruire.out"));
    expectNothingLeft();

    Result again = ipcetat({"--detruire"});
    ASSERT_TRUE(again.exited && again.status == 0) << describe(again);
    EXPECT_EQ(again.out, expected("ipcetat", "detruire-rien.out"));
}

TEST(Ipcetat, HelpListsTheUses)
{
    Result r = ipcetat({"--help"});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out.rfind("usage : ipcetat", 0), 0u) << r.out;
    for (const char* use :
         {"ipcetat 414=1 417=1", "ipcetat 416=1", "ipcetat nbLecteurs=3", "ipcetat --detruire"})
        EXPECT_NE(r.out.find(use), std::string::npos) << use;
}

struct BadCase {
    const char* name;  // also the expected file argument-<name>.err
    std::vector<std::string> args;
};

class BadArgument : public testing::TestWithParam<BadCase> {};

TEST_P(BadArgument, SaysWhyInOneLineAndTouchesNothing)
{
    NEED_PRIVATE_IPC();
    const BadCase& c = GetParam();
    Result r = ipcetat(c.args);
    ASSERT_TRUE(r.exited && r.status == 2) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected("ipcetat", std::string("argument-") + c.name + ".err"));
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Ipcetat, BadArgument,
    testing::Values(
        BadCase{"cle-inconnue", {"999=1"}}, BadCase{"pas-un-nombre", {"414=un"}},
        BadCase{"valeur-vide", {"417="}}, BadCase{"negatif", {"414=-1"}},
        BadCase{"trop-grand", {"417=32768"}}, BadCase{"mutex-trop-grand", {"416=32768"}},
        BadCase{"mutex-deux-fois", {"416=1", "0x1a0=1"}},
        BadCase{"lecteurs-hors-32-bits", {"nbLecteurs=2147483648"}},
        BadCase{"segment-par-cle", {"115=3"}}, BadCase{"inconnu", {"--vite"}},
        BadCase{"detruire-combine", {"--detruire", "414=1"}},
        BadCase{"deux-fois", {"414=1", "0x19e=2"}}, BadCase{"faux-apres-bon", {"414=1", "417=x"}},
        BadCase{"blanc", {"414= 3"}}, BadCase{"tres-grand", {"nbLecteurs=99999999999999999999999"}},
        BadCase{"rends-sans-cle", {"--rends"}}, BadCase{"rends-segment", {"--rends", "115"}},
        BadCase{"reparation-melangee", {"--rends", "414", "417=1"}},
        BadCase{"etape-deux-fois", {"--rends", "414", "--rends", "0x19e"}}),
    [](const testing::TestParamInfo<BadCase>& i) {
        std::string n = i.param.name;
        for (char& ch : n)
            if (ch == '-')
                ch = '_';
        return n;
    });

TEST(Ipcetat, AValueTheKernelRefusesIsABadArgumentAndLeavesNoNewSet)
{
    NEED_PRIVATE_IPC();
    NEED_SHIM();
    Options o;
    o.faults = {{"semctl", 1, ERANGE}};
    Result r = ipcetat({"414=5"}, o);
    ASSERT_TRUE(r.exited && r.status == 2) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected("ipcetat", "noyau-refuse.err"));
    EXPECT_EQ(semId(414), -1);
}

TEST(Ipcetat, AFailingCallIsReportedWithItsErrorAndStatusOne)
{
    NEED_PRIVATE_IPC();
    NEED_SHIM();
    Options o;
    o.faults = {{"semctl", 1, EPERM}};
    Result r = ipcetat({"414=5"}, o);
    ASSERT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected("ipcetat", "semctl-echoue.err"));
}

TEST(Ipcetat, AFailingLookupSpoilsOnlyItsOwnBlock)
{
    NEED_PRIVATE_IPC();
    NEED_SHIM();
    Options o;
    o.faults = {{"semget", 1, EACCES}};
    Result r = ipcetat({}, o);
    ASSERT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.err, "ipcetat: semget sur la cle 414: Permission denied\n");
    EXPECT_NE(
        r.out.find(
            "cle 417 (0x000001a1) : semaphore, la file d attente des redacteurs et des lecteurs\n"
            "  absent\n"),
        std::string::npos)
        << r.out;
}

TEST(Ipcetat, ASegmentTooSmallForTheCountIsShownAndRefused)
{
    NEED_PRIVATE_IPC();
    // What an interrupted experiment with another size leaves behind.
    ASSERT_GE(shmget(115, 2, 0666 | IPC_CREAT), 0);
    Result montre = ipcetat({});
    ASSERT_TRUE(montre.exited && montre.status == 0) << describe(montre);
    EXPECT_NE(montre.out.find("  taille 2 octets, 0 attachements, createur pid " +
                              std::to_string(getpid()) +
                              ", trop petit pour nbLecteurs (il en faut 4)\n"),
              std::string::npos)
        << montre.out;

    Result r = ipcetat({"nbLecteurs=3"});
    ASSERT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected("ipcetat", "segment-trop-petit.err"));
}

// ---- Output that cannot be written ---------------------------------------------

struct SortieCase {
    const char* name;
    std::vector<std::string> args;
};

class RefusedOutput : public testing::TestWithParam<SortieCase> {};

TEST_P(RefusedOutput, IsOneLineAndStatusOne)
{
    NEED_PRIVATE_IPC();
    ASSERT_EQ(ipcetat({"414=1", "416=1", "nbLecteurs=0"}).status, 0);
    Options o;
    o.args = GetParam().args;
    o.stdout_file = "/dev/full";
    Result r = run(bin("ipcetat"), o, seconds(20));
    ASSERT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.err, std::string("ipcetat: sortie standard: ") + strerror(ENOSPC) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Ipcetat, RefusedOutput,
                         testing::Values(SortieCase{"show", {}}, SortieCase{"set", {"417=1"}},
                                         SortieCase{"remove", {"--detruire"}},
                                         SortieCase{"help", {"--help"}},
                                         SortieCase{"recount", {"--recompte"}}),
                         [](const testing::TestParamInfo<SortieCase>& i) {
                             return std::string(i.param.name);
                         });

// ---- The mends, refused when they are not due ------------------------------------

struct RefusCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> etat;  // the objects before
    int status;
    std::string out, err;
};

class Mend : public testing::TestWithParam<RefusCase> {};

TEST_P(Mend, DoesOnlyWhatTheDiagnosisOfThatMomentCallsFor)
{
    NEED_PRIVATE_IPC();
    const RefusCase& c = GetParam();
    c.etat();
    int avant414 = semValue(414), avant416 = semValue(416), avant417 = semValue(417);
    int32_t compte = shmCount(115);
    Result r = ipcetat(c.args);
    ASSERT_TRUE(r.exited && r.status == c.status) << describe(r) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Nothing changed by a step that was not due.
    EXPECT_EQ(semValue(414), avant414);
    EXPECT_EQ(semValue(416), avant416);
    EXPECT_EQ(semValue(417), avant417);
    EXPECT_EQ(shmCount(115), compte);
}

void schemaAuRepos()
{
    semSet(414, 1);
    semSet(416, 1);
    semSet(417, 1);
    ASSERT_EQ(run(bin("ipcetat"), withArgs({"nbLecteurs=0"})).status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ipcetat, Mend,
    testing::Values(
        RefusCase{"nothing_lost",
                  {"--rends", "417"},
                  schemaAuRepos,
                  1,
                  "",
                  "ipcetat: semaphore 417 : aucune unite perdue, rien n est rendu\n"},
        RefusCase{"a_unit_set_to_zero_by_hand",
                  {"--rends", "414"},
                  [] {
                      schemaAuRepos();
                      semSet(414, 0);  // by the test, which lives
                  },
                  1,
                  "",
                  "ipcetat: semaphore 414 : aucune unite perdue, rien n est rendu\n"},
        RefusCase{"count_right",
                  {"--recompte"},
                  schemaAuRepos,
                  0,
                  "segment 115 (0x00000073) : nbLecteurs, rien a recompter\n",
                  ""},
        RefusCase{"no_reader_ever_came",
                  {"--recompte"},
                  [] {
                      semSet(414, 1);
                      semSet(417, 1);
                      ASSERT_EQ(run(bin("ipcetat"), withArgs({"nbLecteurs=3"})).status, 0);
                  },
                  1,
                  "",
                  "ipcetat: segment 115 : nbLecteurs : le mutex 416 n existe pas, aucun lecteur "
                  "n est venu ici ; rien n est change\n"}),
    [](const testing::TestParamInfo<RefusCase>& i) { return std::string(i.param.name); });

// The count is set under the readers' mutex, taken as a reader takes it and
// with an undo: an ipcetat killed while it holds it leaves it as it was.
TEST(Ipcetat, ARecountKilledUnderTheMutexLeavesItAndTheCount)
{
    NEED_PRIVATE_IPC();
    NEED_SHIM();
    semSet(414, 1);
    semSet(417, 1);
    Options lent;
    lent.input = Input::Pty;
    Process lit(bin("lecteur"), lent);
    ASSERT_TRUE(lit.waitOutput(" lit... nbLecteurs=1\n")) << lit.out();
    ASSERT_EQ(ipcetat({"nbLecteurs=3"}).status, 0);
    // Its attach to write the count: the mutex is its own by then.
    Options o;
    o.args = {"--recompte"};
    o.stops = {{"shmat", 1}};
    Process r(bin("ipcetat"), o);
    ASSERT_TRUE(r.waitStopped()) << r.out() << r.err();
    EXPECT_EQ(semValue(416), 0);
    r.kill(SIGKILL);
    EXPECT_EQ(r.wait(seconds(10)).signal, SIGKILL);
    EXPECT_EQ(semValue(416), 1);
    EXPECT_EQ(shmCount(115), 3);
    // Done to its end, the reader that reads is the count.
    Result fait = ipcetat({"--recompte"});
    EXPECT_TRUE(fait.exited && fait.status == 0) << describe(fait) << fait.err;
    EXPECT_EQ(fait.out,
              "segment 115 (0x00000073) : nbLecteurs 3 -> 1 : 1 lecteur vivant dedans (pid " +
                  std::to_string(lit.pid()) + ")\n");
    Result fin = lit.wait(seconds(20));
    EXPECT_TRUE(fin.exited && fin.status == 0) << describe(fin);
    EXPECT_NE(fin.out.find("dernier lecteur, rend le jeton"), std::string::npos) << fin.out;
    EXPECT_EQ(semValue(414), 1);
    EXPECT_EQ(shmCount(115), 0);
}

}  // namespace
