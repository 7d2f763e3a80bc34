// The semaphore wrapper: opening and creation, takes and gives with their
// amounts, queries, removal and every failure of the toolkit's table.
// Cases that end their process run through ipc_probe; the others construct
// objects in the test process itself (inside its private IPC namespace).

#include "harness.h"
#include "semaphore.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

using namespace harness;

namespace {

// The same key as the word "414" given to ipc_probe. The two must stay equal: the tests watch
// semWaiting(KEY) to learn that the probe has blocked, and with different keys they would watch
// another set.
constexpr key_t KEY = 414;

TEST(Semaphore, OpeningAnExistingSetKeepsItsValue)
{
    NEED_PRIVATE_IPC();
    int id = semSet(KEY, 1);
    // The value 1 is chosen because a set that the constructor creates starts at 0, so reading 1
    // here shows that the existing set was opened and not started afresh.
    Semaphore s(KEY);
    EXPECT_EQ(s.value(), 1);
    EXPECT_EQ(semId(KEY), id);
    EXPECT_EQ(s.key(), KEY);
}

TEST(Semaphore, TwoObjectsOfOneKeyNameTheSameSet)
{
    NEED_PRIVATE_IPC();
    Semaphore a(KEY), b(KEY);
    // Copied before the value changes, so the 3 read through the copy can only come from the
    // shared set in the kernel, not from something stored at copy time.
    Semaphore copy = a;
    a.setValue(3);
    EXPECT_EQ(b.value(), 3);
    EXPECT_EQ(copy.value(), 3);
    // The identifier shows in the removal lines: both objects print the same.
    int id = semId(KEY);
    // The order matters: a removes the set, so b, which still holds the same identifier, must find
    // it gone and say so without an error.
    auto [out, err] = captureOutput([&] {
        a.detruire();
        b.detruire();
    });
    EXPECT_EQ(out, " le semaphore " + std::to_string(id) + " existe, je le detruit...\n" +
                       " le semaphore " + std::to_string(id) + " est deja detruit...\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(semId(KEY), -1);
}

TEST(Semaphore, NewSetHasOneSemaphoreAtZeroWithMode0666)
{
    NEED_PRIVATE_IPC();
    // Relies on KEY naming nothing yet. A set left behind under that key would be opened with its
    // own value and mode, and the checks below would say nothing about creation.
    Semaphore s(KEY);
    EXPECT_EQ(s.value(), 0);
    EXPECT_EQ(s.nbProc(), 0);
    semid_ds ds = s.status();
    EXPECT_EQ(ds.sem_nsems, 1u);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u);
    // __key is the name glibc gives to the key field of ipc_perm.
    EXPECT_EQ(ds.sem_perm.__key, KEY);
}

TEST(Semaphore, EachCallUsesItsOwnAmount)
{
    NEED_PRIVATE_IPC();
    // Two objects on one set, called in turn with different amounts, so an amount kept from an
    // earlier call or from the other object would show at once: 10 - 1 = 9, 9 - 2 = 7, 7 - 3 = 4,
    // 4 + 5 = 9, 9 + 1 = 10.
    Semaphore s(KEY), other(KEY);
    s.setValue(10);
    s.wait(1);
    EXPECT_EQ(s.value(), 9);
    s.wait(2);
    EXPECT_EQ(s.value(), 7);
    other.P(3);
    EXPECT_EQ(s.value(), 4);
    s.signal(5);
    EXPECT_EQ(s.value(), 9);
    other.V(1);
    EXPECT_EQ(s.value(), 10);
}

TEST(Semaphore, QueriesReturnMinusOneOnceTheSetIsGone)
{
    NEED_PRIVATE_IPC();
    Semaphore s(KEY);
    // Removed directly through semctl, so the object knows nothing of it and still holds the old
    // identifier. The two queries then answer -1 in silence, whereas setValue and status on a
    // removed set end the process, as the failure table below shows.
    ASSERT_EQ(semctl(semId(KEY), 0, IPC_RMID), 0);
    auto [out, err] = captureOutput([&] {
        EXPECT_EQ(s.value(), -1);
        EXPECT_EQ(s.nbProc(), -1);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

TEST(Semaphore, RemovalAfterTheKeyWasReusedRemovesNothing)
{
    NEED_PRIVATE_IPC();
    Semaphore old(KEY);
    int old_id = semId(KEY);
    ASSERT_EQ(semctl(old_id, 0, IPC_RMID), 0);
    int new_id = semSet(KEY, 2);
    // The premise of the test: the key now leads to a set other than the one the old object holds.
    // With equal identifiers detruire would rightly remove it.
    ASSERT_NE(new_id, old_id);
    errno = 0;
    auto [out, err] = captureOutput([&] { old.detruire(); });
    EXPECT_EQ(out, "debug: code:" + std::to_string(new_id) +
                       " id_semaphore:" + std::to_string(old_id) + "\n");
    // No call failed just before: perror describes whatever errno held.
    EXPECT_EQ(err.rfind("Erreur :  Mauvais id du semaphore.\n: ", 0), 0u) << err;
    // The newer set survives with its value of 2, although the old object was built from the same
    // key.
    EXPECT_EQ(semId(KEY), new_id);
    EXPECT_EQ(semValue(KEY), 2);
}

TEST(Semaphore, PrivateSetIsRemovedWithoutLookup)
{
    NEED_PRIVATE_IPC();
    // semget with IPC_PRIVATE makes a new set at every call, so looking the key up again could
    // never lead back to this one. The removal has to go by the identifier the object holds.
    Semaphore s(IPC_PRIVATE);
    s.setValue(4);
    ASSERT_EQ(s.value(), 4);
    auto [out, err] = captureOutput([&] { s.detruire(); });
    // rfind with position 0 tests only how the text starts. The identifier that follows is left
    // unchecked, because a private set cannot be looked up by key to learn it.
    EXPECT_EQ(out.rfind(" le semaphore ", 0), 0u) << out;
    EXPECT_NE(out.find(" existe, je le detruit...\n"), std::string::npos) << out;
    EXPECT_EQ(err, "");
    EXPECT_EQ(s.value(), -1);  // gone
}

// ---- Blocking, through a second process --------------------------------------

TEST(Semaphore, TakeBlocksUntilAUnitIsGiven)
{
    NEED_PRIVATE_IPC();
    semSet(KEY, 0);
    Process p(probe("ipc_probe"), withArgs({"sem", "414", "wait", "1", "value"}));
    ASSERT_TRUE(waitUntil([] { return semWaiting(KEY) == 1; })) << "the take did not block";
    EXPECT_FALSE(p.done());
    // Setting the value wakes the blocked take, which uses up the unit at once: 1 - 1 = 0, hence
    // the value=0 printed afterwards.
    semSet(KEY, 1);
    Result r = p.wait(seconds(10));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, "value=0\n");
}

TEST(Semaphore, SecondTakeOfOneUnitBlocks)
{
    NEED_PRIVATE_IPC();
    semSet(KEY, 1);
    Process p(probe("ipc_probe"), withArgs({"sem", "414", "wait", "1", "wait", "1"}));
    ASSERT_TRUE(waitUntil([] { return semWaiting(KEY) == 1; }));
    // Zero while the probe is blocked shows that the first take went through and that it is the
    // second one waiting.
    EXPECT_EQ(semValue(KEY), 0);
    semSet(KEY, 1);
    Result r = p.wait(seconds(10));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(semValue(KEY), 0);
}

TEST(Semaphore, AmountZeroWaitsForZero)
{
    NEED_PRIVATE_IPC();
    semSet(KEY, 2);
    // A semop amount of 0 takes nothing and sleeps until the value is 0, so it blocks at 2, where
    // a take of 1 would pass. The kernel counts such sleepers apart from takers, which is why
    // semWaitingZero is polled here and not semWaiting.
    Process p(probe("ipc_probe"), withArgs({"sem", "414", "wait", "0", "value"}));
    ASSERT_TRUE(waitUntil([] { return semWaitingZero(KEY) == 1; }));
    semSet(KEY, 0);
    Result r = p.wait(seconds(10));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, "value=0\n");
}

TEST(Semaphore, NbProcCountsTheBlockedTakers)
{
    NEED_PRIVATE_IPC();
    semSet(KEY, 0);
    Process a(probe("ipc_probe"), withArgs({"sem", "414", "wait", "1"}));
    // One process blocks through wait and the other through P, so both names must feed the count
    // of 2.
    Process b(probe("ipc_probe"), withArgs({"sem", "414", "P", "1"}));
    Semaphore s(KEY);
    ASSERT_TRUE(waitUntil([&] { return s.nbProc() == 2; }));
    // A single give of 2 frees both takers: 0 + 2 - 1 - 1 = 0.
    s.signal(2);
    EXPECT_EQ(a.wait(seconds(10)).status, 0);
    EXPECT_EQ(b.wait(seconds(10)).status, 0);
    EXPECT_EQ(s.nbProc(), 0);
}

TEST(Semaphore, TakeBlockedDuringRemovalEndsWith255)
{
    NEED_PRIVATE_IPC();
    semSet(KEY, 0);
    Process p(probe("ipc_probe"), withArgs({"sem", "414", "wait", "1", "value"}));
    ASSERT_TRUE(waitUntil([] { return semWaiting(KEY) == 1; }));
    // The take is already asleep when the set goes, so semop fails with EIDRM, "Identifier
    // removed". A take begun after the removal gets EINVAL, "Invalid argument", as in the table
    // below.
    ASSERT_EQ(semctl(semId(KEY), 0, IPC_RMID), 0);
    Result r = p.wait(seconds(10));
    EXPECT_TRUE(r.exited && r.status == 255) << describe(r);
    // The word value is never reached, because the failed take ends the process first.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Erreur lors de la prise du semaphore \n: Identifier removed\n");
}

// ---- Failures that end the process -------------------------------------------

struct FailureCase {
    const char* name;
    std::vector<std::string> args;  // ipc_probe words
    std::vector<Fault> faults;
    // The starting value is part of some cases: in give_beyond_maximum the amount 32767 fits the
    // 16-bit field, but 1 + 32767 = 32768 is one above the highest value a semaphore can hold.
    int value_before;  // -1: no set before the run
    // A template in which {ID} is replaced, while err below is compared as plain text.
    const char* out;
    const char* err;
};

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, IsReportedAndEndsWith255)
{
    NEED_PRIVATE_IPC();
    const FailureCase& c = GetParam();
    // Only cases that inject a fault depend on the shim; the others provoke a real refusal from
    // the kernel or the toolkit and run without it.
    if (!c.faults.empty())
        NEED_SHIM();
    Bindings b;
    // The set has to exist before the probe starts, both for the probe to open it and for its
    // identifier to be known to the expected output.
    if (c.value_before >= 0)
        b["ID"] = std::to_string(semSet(KEY, c.value_before));
    Options o = withArgs(c.args);
    o.faults = c.faults;
    Result r = run(probe("ipc_probe"), o, seconds(10));
    // The probe's own complaints, such as an unknown word or a lacking argument, end with 100, so
    // 255 cannot come from a mistyped case.
    EXPECT_TRUE(r.exited && r.status == 255) << describe(r);
    // {ID}: the identifier of the set made before the run.
    EXPECT_EQ(matchTemplate(c.out, r.out, b), std::nullopt);
    EXPECT_EQ(r.err, c.err);
}

// A table: one case per line, as written.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Toolkit, Failure,
    testing::Values(
        FailureCase{"creation_refused", {"sem", "414", "value"}, {{"semget", 1, ENOSPC}}, -1, "",
                    "Erreur lors de la creation d'acces au semaphore \n: No space left on device\n"},
        FailureCase{"negative_value_refused", {"sem", "414", "set", "-1", "value"}, {}, 1, "",
                    "Erreur lors de l'initialisation du semaphore \n: Numerical result out of range\n"},
        FailureCase{"value_above_maximum_refused", {"sem", "414", "set", "32768", "value"}, {}, 1,
                    "", "Erreur lors de l'initialisation du semaphore \n: Numerical result out of range\n"},
        FailureCase{"take_on_removed_set", {"sem", "414", "detruire", "wait", "1"}, {}, 1,
                    " le semaphore {ID} existe, je le detruit...\n",
                    "Erreur lors de la prise du semaphore \n: Invalid argument\n"},
        FailureCase{"give_on_removed_set", {"sem", "414", "detruire", "V", "1"}, {}, 1,
                    " le semaphore {ID} existe, je le detruit...\n",
                    "Erreur lors de la liberation du semaphore \n: Invalid argument\n"},
        FailureCase{"set_on_removed_set", {"sem", "414", "detruire", "set", "1"}, {}, 1,
                    " le semaphore {ID} existe, je le detruit...\n",
                    "Erreur lors de l'initialisation du semaphore \n: Invalid argument\n"},
        FailureCase{"status_on_removed_set", {"sem", "414", "detruire", "status"}, {}, 1,
                    " le semaphore {ID} existe, je le detruit...\n",
                    "Erreur lors l'acces a l'etat du semaphore \n: Invalid argument\n"},
        // sem_op is 16 bits: amounts that do not fit are refused, not cut.
        FailureCase{"take_amount_too_large", {"sem", "414", "wait", "32769", "value"}, {}, 1, "",
                    "Erreur lors de la prise du semaphore \n: Numerical result out of range\n"},
        FailureCase{"give_amount_too_large", {"sem", "414", "signal", "32768", "value"}, {}, 1, "",
                    "Erreur lors de la liberation du semaphore \n: Numerical result out of range\n"},
        FailureCase{"give_beyond_maximum", {"sem", "414", "signal", "32767", "value"}, {}, 1, "",
                    "Erreur lors de la liberation du semaphore \n: Numerical result out of range\n"},
        FailureCase{"take_interrupted", {"sem", "414", "wait", "1"}, {{"semop", 1, EINTR}}, 0,
                    "", "Erreur lors de la prise du semaphore \n: Interrupted system call\n"},
        // Only EINTR is handed back by the interruptible take.
        FailureCase{"interruptible_take_on_removed_set", {"sem", "414", "detruire", "waiti", "1"},
                    {}, 1, " le semaphore {ID} existe, je le detruit...\n",
                    "Erreur lors de la prise du semaphore \n: Invalid argument\n"},
        FailureCase{"interruptible_take_amount_too_large", {"sem", "414", "waiti", "32769"}, {}, 1,
                    "", "Erreur lors de la prise du semaphore \n: Numerical result out of range\n"},
        FailureCase{"creation_with_value_refused", {"ouvrecree", "416", "1"},
                    {{"semget", 1, ENOSPC}}, -1, "",
                    "Erreur lors de la creation d'acces au semaphore \n: No space left on device\n"},
        FailureCase{"opening_after_lost_race_refused", {"ouvrecree", "414", "1"},
                    {{"semget", 2, EACCES}}, 0, "",
                    "Erreur lors de la creation d'acces au semaphore \n: Permission denied\n"},
        FailureCase{"value_of_created_set_refused", {"ouvrecree", "416", "-1"}, {}, -1, "",
                    "Erreur lors de l'initialisation du semaphore \n: Numerical result out of range\n"}),
    [](const testing::TestParamInfo<FailureCase>& i) { return i.param.name; });
// clang-format on

// ---- Opening or creating with a value ------------------------------------------

TEST(Semaphore, OuvreOuCreeGivesANewSetItsValueAndLeavesAnExistingOneAlone)
{
    NEED_PRIVATE_IPC();
    Semaphore cree = Semaphore::ouvreOuCree(416, 1);
    EXPECT_EQ(cree.value(), 1);
    EXPECT_EQ(cree.key(), 416);
    EXPECT_EQ(cree.status().sem_perm.mode & 0777, 0666u);
    // Brings the value down to 0, so that a second call which wrongly gave the value again would
    // read 1 below and be noticed.
    cree.wait(1);
    // Opened now, not created: the value it holds stays.
    Semaphore ouvert = Semaphore::ouvreOuCree(416, 1);
    EXPECT_EQ(ouvert.value(), 0);
    ouvert.detruire();
}

TEST(Semaphore, OfEightRacingCreatorsExactlyOneGivesTheValue)
{
    NEED_PRIVATE_IPC();
    // Each takes the unit and gives it back: a second creator giving the
    // value again would leave 2 behind.
    std::vector<std::unique_ptr<Process>> p;
    for (int i = 0; i < 8; ++i)
        p.push_back(std::make_unique<Process>(
            probe("ipc_probe"), withArgs({"ouvrecree", "416", "1", "wait", "1", "signal", "1"})));
    for (auto& q : p) {
        // Status 0 is required of all eight: losing the race to create must lead to opening the
        // set, not to a failure.
        Result r = q->wait(seconds(10));
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    }
    EXPECT_EQ(semValue(416), 1);
}

// ---- The interruptible take --------------------------------------------------

TEST(Semaphore, InterruptibleTakeTakesWhenAUnitIsThere)
{
    NEED_PRIVATE_IPC();
    semSet(KEY, 2);
    // Both units go in one take, 2 - 2 = 0, and the true result is printed as taken=1.
    Result r = run(probe("ipc_probe"), withArgs({"sem", "414", "waiti", "2", "value"}));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, "taken=1\nvalue=0\n");
}

struct BreakCase {
    const char* name;
    std::vector<int> signals;  // sent in turn once the take blocks
};

class InterruptibleTake : public testing::TestWithParam<BreakCase> {};

TEST_P(InterruptibleTake, ReturnsFalseAndTakesNothing)
{
    NEED_PRIVATE_IPC();
    semSet(KEY, 0);
    // onusr1 comes first because SIGUSR1 kills a process that has no handler for it.
    Process p(probe("ipc_probe"), withArgs({"onusr1", "sem", "414", "waiti", "1", "value"}));
    ASSERT_TRUE(p.waitCaught(SIGUSR1));
    // The signals must find the take asleep. One handled earlier would interrupt nothing, and the
    // take would then block with no unit ever coming.
    ASSERT_TRUE(waitUntil([] { return semWaiting(KEY) == 1; }));
    for (int sig : GetParam().signals)
        p.kill(sig);
    Result r = p.wait(seconds(10));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    // The probe carries on after the false result, prints the unchanged value and ends normally,
    // unlike a plain wait, for which EINTR is fatal.
    EXPECT_EQ(r.out, "taken=0\nvalue=0\n");
    EXPECT_EQ(semWaiting(KEY), 0);
}

// Linux ends a sleeping semop with EINTR in both cases: after a handler has run, and also after a
// stop and continue, where no handler is involved.
INSTANTIATE_TEST_SUITE_P(Semaphore, InterruptibleTake,
                         testing::Values(BreakCase{"by_a_handled_signal", {SIGUSR1}},
                                         BreakCase{"by_a_stop_and_continue", {SIGSTOP, SIGCONT}}),
                         [](const testing::TestParamInfo<BreakCase>& i) { return i.param.name; });

TEST(Semaphore, AmountsAtTheEdgesOfTheFieldAreUsedWhole)
{
    NEED_PRIVATE_IPC();
    // Starting from 0 leaves room for the largest give: 0 + 32767 = 32767 is just allowed, and the
    // take of 32767 brings it back to 0.
    semSet(KEY, 0);
    Result r = run(probe("ipc_probe"),
                   withArgs({"sem", "414", "signal", "32767", "value", "wait", "32767", "value"}));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_EQ(r.out, "value=32767\nvalue=0\n");
}

TEST(Semaphore, SetOfAnotherUserWithoutAccessCannotBeOpened)
{
    NEED_PRIVATE_IPC();
    NEED_ROOT();
    // Made with semget directly because a set created by the wrapper has mode 0666, which would
    // let the other user in.
    int id = semget(KEY, 1, IPC_CREAT | 0600);  // root's alone
    ASSERT_GE(id, 0);
    Options o = withArgs({"sem", "414", "value"});
    // The probe must run without root's privileges, since root passes the permission check
    // whatever the mode.
    o.as_user = 65534;
    Result r = run(probe("ipc_probe"), o);
    EXPECT_TRUE(r.exited && r.status == 255) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Erreur lors de la creation d'acces au semaphore \n: Permission denied\n");
    EXPECT_EQ(semId(KEY), id);
}

// ---- Removal: reported, never fatal ------------------------------------------

TEST(Semaphore, RemovalOfAnotherUsersSetIsRefusedAndOnlyReported)
{
    NEED_PRIVATE_IPC();
    NEED_ROOT();
    // A set of root with mode 0666: usable by every user, removable only by
    // its owner, its creator or a privileged user.
    int id = semSet(KEY, 1);
    // The give before the removal shows that this user may operate on the set, so the refusal
    // concerns removal alone. The final value shows that the process goes on and the set still
    // answers: 1 + 1 = 2.
    Options o = withArgs({"sem", "414", "V", "1", "detruire", "value"});
    o.as_user = 65534;
    Result r = run(probe("ipc_probe"), o);
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    // The line announcing the removal appears even though the kernel then refuses it; only the
    // error output tells the two outcomes apart.
    EXPECT_EQ(r.out,
              " le semaphore " + std::to_string(id) + " existe, je le detruit...\nvalue=2\n");
    EXPECT_EQ(r.err, "Erreur lors de la destruction du semaphore \n: Operation not permitted\n");
    EXPECT_EQ(semId(KEY), id);
}

}  // namespace
