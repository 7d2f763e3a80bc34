// The shared memory wrapper: opening and creation, attach and detach, the
// queries and the status report, removal and every row of its failure table.
// Cases that end their process run through ipc_probe; the others construct
// objects in the test process itself (inside its private IPC namespace).

#include "harness.h"
#include "sharedmem.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

using namespace harness;

namespace {

// Runs the SharedMemory wrapper against real System V segments and compares what it returns and
// prints with the kernel's own record. Each case begins with NEED_PRIVATE_IPC and uses this one
// key unless it asks for a private segment, so a case counts on finding no segment under it at the
// start. Expected failures end the process, so they run in ipc_probe, whose arguments spell the
// key as the word 115 and must change with it. The helpers make segments and read their state
// without the wrapper, which keeps the expected values independent of the code under test.
constexpr key_t KEY = 115;

// A segment made by the test, as another process of the system would.
int makeSegment(size_t size, int mode = 0666, int32_t count = 0)
{
    // IPC_EXCL makes the call fail if the key is already in use, so the size and mode are surely
    // the ones asked for and not those of a leftover segment.
    int id = shmget(KEY, size, IPC_CREAT | IPC_EXCL | mode);
    if (id < 0)
        return -1;
    // shmat reports failure with the address -1, not with a null pointer.
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1))
        return -1;
    // Four bytes are written even into the 2-byte segment of the failure table; that works because
    // the kernel maps whole pages.
    std::memcpy(at, &count, sizeof count);
    // Detaching brings the attach count back to 0 but leaves traces in the record: both access
    // dates are set and the last process is this one.
    shmdt(at);
    return id;
}

shmid_ds statOf(int id)
{
    // The result of shmctl is not examined; for an identifier that no longer exists the caller
    // gets this zeroed record.
    shmid_ds ds = {};
    shmctl(id, IPC_STAT, &ds);
    return ds;
}

// A time zone one hour east of UTC that needs no zone files: the report's
// dates must be local times, so the epoch shows as 01:00:00.
void localZone()
{
    // POSIX counts the offset westward, so CET-1 means one hour ahead of UTC. The setting stays in
    // force for the rest of the process.
    setenv("TZ", "CET-1", 1);
    tzset();
}

std::string ctimeOf(time_t t)
{
    // ctime ends its text with a newline and reuses one static buffer; returning a string copies
    // the text before the next call overwrites it.
    return ctime(&t);
}

// ---- Opening and creation ------------------------------------------------------

TEST(SharedMemory, ExistingLargerSegmentIsOpenedWithItsContentAndSize)
{
    NEED_PRIVATE_IPC();
    int id = makeSegment(64, 0666, 1234);
    ASSERT_GE(id, 0);
    // Asking for 4 bytes of a 64-byte segment is accepted, as shmget refuses an existing segment
    // only when it is smaller than the size asked.
    SharedMemory m(KEY, 4, 0666);
    EXPECT_EQ(m.size(), 4);  // the size asked for
    EXPECT_EQ(m.key(), KEY);
    EXPECT_EQ(m.status().shm_segsz, 64u);  // the segment's own
    int32_t count;
    std::memcpy(&count, m.ouvre(), sizeof count);
    EXPECT_EQ(count, 1234);
    // The same identifier as before proves that the segment was opened and not replaced.
    EXPECT_EQ(shmId(KEY), id);
    m.ferme();
}

TEST(SharedMemory, NewSegmentIsZeroFilledWithTheSizeAndModeAsked)
{
    NEED_PRIVATE_IPC();
    SharedMemory m(KEY, 64, 0640);
    shmid_ds ds = m.status();
    EXPECT_EQ(ds.shm_segsz, 64u);
    // The kernel keeps status flags in the same field, so the nine permission bits are masked out
    // before comparing.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0640u);
    EXPECT_EQ(ds.shm_perm.__key, KEY);
    const char* p = m.ouvre();
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(p[i], 0) << "byte " << i;
    m.ferme();
}

// ---- Attach and detach -----------------------------------------------------------

TEST(SharedMemory, SecondOuvreReturnsTheSameAddressAndCountsOneAttach)
{
    NEED_PRIVATE_IPC();
    SharedMemory m(KEY, 4, 0666);
    EXPECT_EQ(m.nbProc(), 0);
    char* a = m.ouvre();
    char* b = m.ouvre();
    EXPECT_EQ(a, b);
    // A second shmat would have raised the count to 2 and mapped the segment at another address.
    EXPECT_EQ(m.nbProc(), 1);
    // The same count read without the wrapper, so that an error in nbProc() cannot hide itself.
    EXPECT_EQ(shmAttaches(KEY), 1);
    m.ferme();
    EXPECT_EQ(m.nbProc(), 0);
}

TEST(SharedMemory, OuvreAfterFermeAttachesAgain)
{
    NEED_PRIVATE_IPC();
    SharedMemory m(KEY, 4, 0666);
    int32_t v = -3;
    std::memcpy(m.ouvre(), &v, sizeof v);
    // With no process attached the segment still exists, as System V memory lasts until it is
    // removed; this is why -3 can be read back below.
    m.ferme();
    EXPECT_EQ(m.nbProc(), 0);
    int32_t back = 0;
    std::memcpy(&back, m.ouvre(), sizeof back);
    EXPECT_EQ(back, -3);
    EXPECT_EQ(m.nbProc(), 1);
    m.ferme();
}

TEST(SharedMemory, FermeWhenNotAttachedOnlyReports)
{
    NEED_PRIVATE_IPC();
    SharedMemory m(KEY, 4, 0666);
    // Built before the capture, with the identifier in the message and not the key.
    std::string line =
        "detachement d'une memoire " + std::to_string(shmId(KEY)) + " non attachee\n";
    auto [out, err] = captureOutput([&] {
        m.ferme();  // never attached
        m.ouvre();
        m.ferme();
        m.ferme();  // a second time
    });
    EXPECT_EQ(out, "");
    // Of the three calls to ferme() only the middle one follows an attach and is silent; the first
    // and last each write the line, hence twice.
    EXPECT_EQ(err, line + line);
    EXPECT_EQ(m.nbProc(), 0);
}

TEST(SharedMemory, DestructionLeavesTheSegmentAttachedAndInPlace)
{
    NEED_PRIVATE_IPC();
    {
        // The inner block ends the object's life while the process goes on, so whatever the
        // destructor did would show in the two checks after it.
        SharedMemory m(KEY, 4, 0666);
        m.ouvre();
    }
    EXPECT_NE(shmId(KEY), -1);
    // Still 1: the destructor does not detach, and the kernel would do so only when the process
    // ends.
    EXPECT_EQ(shmAttaches(KEY), 1);
}

// ---- Status report ---------------------------------------------------------------

// The eight lines, from the kernel's own record of the segment.
std::string reportOf(int id, key_t key)
{
    // IPC_STAT changes nothing in the record, so this reading matches the report as long as nobody
    // attaches or detaches in between.
    shmid_ds ds = statOf(id);
    // The three date lines add no newline of their own because ctimeOf already ends with one.
    return "Etat de la memoire partagee de cle=" + std::to_string(key) + "\n" +
           "\ttaille en octets=" + std::to_string(ds.shm_segsz) + "\n" +
           "\tdate du dernier acces (attach)=" + ctimeOf(ds.shm_atime) +
           "\tdate du dernier acces (detach)=" + ctimeOf(ds.shm_dtime) +
           "\tdate de la derniere modification=" + ctimeOf(ds.shm_ctime) +
           "\tpid du processus createur=" + std::to_string(ds.shm_cpid) + "\n" +
           "\tpid du dernier processus=" + std::to_string(ds.shm_lpid) + "\n" +
           "\tnombre de processus utilisateurs=" + std::to_string(ds.shm_nattch) + "\n";
}

TEST(SharedMemory, ReportOfANeverAttachedSegment)
{
    NEED_PRIVATE_IPC();
    localZone();
    SharedMemory m(KEY, 4, 0666);
    std::ostringstream os;
    os << m;
    // A new segment has both access dates at 0, which local time shows as one o'clock. ctime pads
    // the day to two places, hence the two spaces before the 1.
    const std::string epoch = "Thu Jan  1 01:00:00 1970\n";
    // The constructor created the segment in this process, so the creator is getpid(); the last
    // process stays 0 until a first attach or detach.
    EXPECT_EQ(os.str(), "Etat de la memoire partagee de cle=115\n"
                        "\ttaille en octets=4\n"
                        "\tdate du dernier acces (attach)=" +
                            epoch + "\tdate du dernier acces (detach)=" + epoch +
                            "\tdate de la derniere modification=" + ctimeOf(m.status().shm_ctime) +
                            "\tpid du processus createur=" + std::to_string(getpid()) +
                            "\n"
                            "\tpid du dernier processus=0\n"
                            "\tnombre de processus utilisateurs=0\n");
}

TEST(SharedMemory, ReportAfterOneAttachShowsOneUser)
{
    NEED_PRIVATE_IPC();
    localZone();
    int id = makeSegment(64);  // the creator is the test, the size the segment's
    SharedMemory m(KEY, 4, 0666);
    m.ouvre();
    std::ostringstream os;
    os << m;
    // Compares the whole text with the kernel's record. The literal lines below then fix values
    // that this comparison alone would accept whatever they were.
    EXPECT_EQ(os.str(), reportOf(id, KEY));
    EXPECT_NE(os.str().find("\ttaille en octets=64\n"), std::string::npos) << os.str();
    EXPECT_NE(os.str().find("\tpid du dernier processus=" + std::to_string(getpid()) + "\n"),
              std::string::npos);
    EXPECT_NE(os.str().find("\tnombre de processus utilisateurs=1\n"), std::string::npos);
    EXPECT_NE(statOf(id).shm_atime, 0);
    m.ferme();
}

TEST(SharedMemory, ReportWritesTheObjectsKeyAndReturnsTheStream)
{
    NEED_PRIVATE_IPC();
    SharedMemory m(KEY, 4, 0666);
    std::ostringstream os;
    std::ostream& back = os << m;
    // Comparing addresses shows that the very same stream comes back, which chained output relies
    // on.
    EXPECT_EQ(&back, &os);
    // The report writes the key it was given: 115, not the hexadecimal of ipcs.
    EXPECT_EQ(os.str().rfind("Etat de la memoire partagee de cle=115\n", 0), 0u);
}

// ---- Removal -------------------------------------------------------------------

TEST(SharedMemory, RemovalOfAGoneSegmentOnlyReports)
{
    NEED_PRIVATE_IPC();
    SharedMemory m(KEY, 4, 0666);
    // Read before the removal, since afterwards the key leads to no identifier.
    std::string id = std::to_string(shmId(KEY));
    auto [out, err] = captureOutput([&] {
        m.detruire();
        m.detruire();
    });
    // The first call finds the key and removes the segment; the second finds no key and only says
    // so, without ending the process.
    EXPECT_EQ(out, " la memoire " + id +
                       " existe, je la detruit...\n"
                       " la memoire " +
                       id + " est deja detruite...\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(shmId(KEY), -1);
}

TEST(SharedMemory, RemovalWhileAttachedKeepsAccessUntilFerme)
{
    NEED_PRIVATE_IPC();
    SharedMemory m(KEY, 4, 0666);
    int id = shmId(KEY);
    char* p = m.ouvre();
    int32_t v = 9;
    std::memcpy(p, &v, sizeof v);
    auto [out, err] = captureOutput([&] { m.detruire(); });
    EXPECT_EQ(out, " la memoire " + std::to_string(id) + " existe, je la detruit...\n");
    EXPECT_EQ(shmId(KEY), -1);  // the key is free at once
    int32_t back = 0;
    std::memcpy(&back, p, sizeof back);
    EXPECT_EQ(back, 9);
    // A segment marked for removal can still be queried by its identifier while someone is
    // attached, so the count remains available.
    EXPECT_EQ(m.nbProc(), 1);
    EXPECT_EQ(m.ouvre(), p);  // still attached through this object
    m.ferme();
    EXPECT_LT(shmctl(id, IPC_STAT, nullptr), 0);  // freed at the last detach
}

TEST(SharedMemory, PrivateSegmentIsRemovedByItsIdentifier)
{
    NEED_PRIVATE_IPC();
    // A private segment cannot be found by its key, so the removal has to rely on the identifier
    // kept by the object.
    SharedMemory m(IPC_PRIVATE, 4, 0666);
    auto [out, err] = captureOutput([&] { m.detruire(); });
    const std::string head = " la memoire ";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    // shmId() cannot supply this identifier, so it is read from the message itself; stoi stops at
    // the space after the digits. The whole line is then compared with the value found.
    int id = std::stoi(out.substr(head.size()));
    EXPECT_EQ(out, " la memoire " + std::to_string(id) + " existe, je la detruit...\n");
    EXPECT_EQ(err, "");
    shmid_ds ds;
    EXPECT_LT(shmctl(id, IPC_STAT, &ds), 0);
}

TEST(SharedMemory, RemovalAfterTheKeyWasReusedEndsWith255)
{
    NEED_PRIVATE_IPC();
    NEED_SHIM();
    // The probe stops just before the removal looks the key up; meanwhile the
    // segment is removed and another one is created under the same key.
    Options o = withArgs({"shm", "115", "4", "0666", "shmdetruire", "shmkey"});
    // The first shmget creates the segment and the second is the lookup made by the removal, so
    // the stop falls between opening and removing.
    o.stops = {{"shmget", 2}};
    Process p(probe("ipc_probe"), o);
    ASSERT_TRUE(p.waitStopped());
    int old_id = shmId(KEY);
    ASSERT_EQ(shmctl(old_id, IPC_RMID, nullptr), 0);
    int new_id = makeSegment(8);
    ASSERT_GE(new_id, 0);
    // The case depends on two different identifiers under one key; if they were equal the probe
    // would have no mismatch to detect.
    ASSERT_NE(new_id, old_id);
    p.kill(SIGCONT);
    Result r = p.wait(seconds(10));
    EXPECT_TRUE(r.exited && r.status == 255) << describe(r);
    // Neither the removal message nor anything from the shmkey word appears: the process ended
    // before both.
    EXPECT_EQ(r.out, "");
    // No call failed just before: perror describes whatever errno held.
    EXPECT_EQ(r.err.rfind("Erreur :  Mauvais id de la memoire.\n: ", 0), 0u) << r.err;
    // The message holds a newline of its own, so perror's colon and description fall on a second
    // line.
    EXPECT_EQ(lines(r.err).size(), 2u) << r.err;
    // The replacement segment must survive, since removing it would destroy memory that belongs to
    // someone else.
    EXPECT_EQ(shmId(KEY), new_id);
}

// ---- Failures that end the process -----------------------------------------------

struct FailureCase {
    const char* name;
    size_t size_before;  // 0: no segment before the run
    // Has no effect when size_before is 0.
    int mode_before;
    int owner;                      // uid that creates it; -1: the test itself
    std::vector<std::string> args;  // ipc_probe words
    int as_user;                    // -1: the probe runs as the test does
    // Each entry names a call, which occurrence of it fails, and the errno it gives: {"shmget", 1,
    // ENOSPC} fails the first shmget.
    std::vector<Fault> faults;
    const char* out;  // {ID}: the segment's identifier
    // Compared exactly, with no placeholders.
    const char* err;
};

class SegmentFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(SegmentFailure, IsReportedAndEndsWith255)
{
    NEED_PRIVATE_IPC();
    const FailureCase& c = GetParam();
    // The shim is needed only for injected faults and root only for changing user, so the other
    // rows still run where these are lacking.
    if (!c.faults.empty())
        NEED_SHIM();
    if (c.owner >= 0 || c.as_user >= 0)
        NEED_ROOT();
    Bindings b;
    if (c.size_before > 0) {
        if (c.owner < 0) {
            ASSERT_GE(makeSegment(c.size_before, c.mode_before), 0);
        } else {
            // The probe takes the mode as text with a leading 0, in the form of the table's own
            // arguments: 0600 becomes "0600".
            char mode[16];
            std::snprintf(mode, sizeof mode, "0%o", c.mode_before);
            // With no word after the mode the probe only creates the segment and ends; the segment
            // outlives it and keeps that user as its creator.
            Options maker = withArgs({"shm", "115", std::to_string(c.size_before), mode});
            maker.as_user = static_cast<unsigned>(c.owner);
            Result made = run(probe("ipc_probe"), maker, seconds(10));
            ASSERT_TRUE(made.exited && made.status == 0) << describe(made) << made.err;
        }
        // Bound only when the segment existed before the run; otherwise the probe creates it and
        // its identifier is not known here.
        b["ID"] = std::to_string(shmId(KEY));
    }
    Options o = withArgs(c.args);
    o.faults = c.faults;
    if (c.as_user >= 0)
        o.as_user = static_cast<unsigned>(c.as_user);
    Result r = run(probe("ipc_probe"), o, seconds(10));
    EXPECT_TRUE(r.exited && r.status == 255) << describe(r);
    // nullopt means that the output matched the template; any other value is shown by the failed
    // check.
    EXPECT_EQ(matchTemplate(c.out, r.out, b), std::nullopt);
    EXPECT_EQ(r.err, c.err);
}

// This line is written before IPC_RMID is attempted, so it is also expected in rows where the
// removal is then refused.
const char* const created = " la memoire {ID} existe, je la detruit...\n";

// A table: one case per line, as written.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    SharedMemory, SegmentFailure,
    testing::Values(
        FailureCase{"existing_segment_smaller_than_asked", 2, 0666, -1,
                    {"shm", "115", "4", "0666", "size"}, -1, {}, "",
                    "Erreur lors de la creation de la memoire \n: Invalid argument\n"},
        FailureCase{"size_refused", 0, 0, -1, {"shm", "115", "0", "0666", "size"}, -1, {}, "",
                    "Erreur lors de la creation de la memoire \n: Invalid argument\n"},
        FailureCase{"negative_size_refused", 0, 0, -1, {"shm", "115", "-4", "0666", "size"}, -1,
                    {}, "", "Erreur lors de la creation de la memoire \n: Invalid argument\n"},
        // Bits of perm other than the mode reach shmget: IPC_EXCL on an
        // existing segment.
        FailureCase{"exclusive_creation_of_existing", 4, 0666, -1,
                    {"shm", "115", "4", "03666", "size"}, -1, {}, "",
                    "Erreur lors de la creation de la memoire \n: File exists\n"},
        FailureCase{"no_room_left", 0, 0, -1, {"shm", "115", "4", "0666", "size"}, -1,
                    {{"shmget", 1, ENOSPC}}, "",
                    "Erreur lors de la creation de la memoire \n: No space left on device\n"},
        FailureCase{"segment_of_another_user_not_accessible", 4, 0600, 65534,
                    {"shm", "115", "4", "0666", "size"}, 65533, {}, "",
                    "Erreur lors de la creation de la memoire \n: Permission denied\n"},
        FailureCase{"attach_of_a_removed_segment", 0, 0, -1,
                    {"shm", "115", "4", "0666", "shmdetruire", "ouvre"}, -1, {}, created,
                    "Erreur d'ouverture en lecture/ecriture (attach) de la memoire\n"
                    ": Invalid argument\n"},
        // Opened for reading only, then attached for reading and writing.
        FailureCase{"attach_of_a_read_only_segment", 4, 0644, 65534,
                    {"shm", "115", "4", "0444", "ouvre"}, 65533, {}, "",
                    "Erreur d'ouverture en lecture/ecriture (attach) de la memoire\n"
                    ": Permission denied\n"},
        FailureCase{"detach_refused", 0, 0, -1, {"shm", "115", "4", "0666", "ouvre", "ferme"},
                    -1, {{"shmdt", 1, EINVAL}}, "ouvre={ADDRESS}\n",
                    "Erreur fermeture (detach) de la memoire\n: Invalid argument\n"},
        FailureCase{"status_of_a_removed_segment", 0, 0, -1,
                    {"shm", "115", "4", "0666", "shmdetruire", "shmstatus"}, -1, {}, created,
                    "Erreur d'acces a l'etat de la memoire \n: Invalid argument\n"},
        FailureCase{"nbproc_of_a_removed_segment", 0, 0, -1,
                    {"shm", "115", "4", "0666", "shmdetruire", "nattch"}, -1, {}, created,
                    "Erreur d'acces a l'etat de la memoire \n: Invalid argument\n"},
        // The record is fetched first: nothing of the report is written.
        FailureCase{"report_of_a_removed_segment", 0, 0, -1,
                    {"shm", "115", "4", "0666", "shmdetruire", "report"}, -1, {}, created,
                    "Erreur d'acces a l'etat de la memoire \n: Invalid argument\n"},
        FailureCase{"report_refused", 0, 0, -1, {"shm", "115", "4", "0666", "report"}, -1,
                    {{"shmctl", 1, EACCES}}, "",
                    "Erreur d'acces a l'etat de la memoire \n: Permission denied\n"},
        // Key 0 skips the lookup, so a second removal reaches IPC_RMID.
        FailureCase{"second_removal_of_a_private_segment", 0, 0, -1,
                    {"shm", "0", "4", "0666", "shmdetruire", "shmdetruire"}, -1, {},
                    " la memoire {ID} existe, je la detruit...\n"
                    " la memoire {ID} existe, je la detruit...\n",
                    "Erreur lors de la destruction la memoire.\n: Invalid argument\n"},
        FailureCase{"removal_of_another_users_segment", 4, 0666, 65534,
                    {"shm", "115", "4", "0666", "shmdetruire", "size"}, 65533, {}, created,
                    "Erreur lors de la destruction la memoire.\n: Operation not permitted\n"},
        FailureCase{"removal_refused", 0, 0, -1, {"shm", "115", "4", "0666", "shmdetruire"}, -1,
                    {{"shmctl", 1, EPERM}}, created,
                    "Erreur lors de la destruction la memoire.\n: Operation not permitted\n"}),
    [](const testing::TestParamInfo<FailureCase>& i) { return i.param.name; });
// clang-format on

TEST(SharedMemory, RemovalOfAnotherUsersSegmentLeavesItInPlace)
{
    NEED_PRIVATE_IPC();
    NEED_ROOT();
    Options maker = withArgs({"shm", "115", "4", "0666"});
    // Two unprivileged users are used because root could remove the segment whoever owned it. Mode
    // 0666 lets the second user open it, so the refusal comes from the removal and not from the
    // opening.
    maker.as_user = 65534;
    ASSERT_EQ(run(probe("ipc_probe"), maker).status, 0);
    int id = shmId(KEY);
    Options o = withArgs({"shm", "115", "4", "0666", "shmdetruire"});
    o.as_user = 65533;
    EXPECT_EQ(run(probe("ipc_probe"), o).status, 255);
    // The same identifier under the key shows that the segment was neither removed nor made again;
    // the creator's uid below confirms it.
    EXPECT_EQ(shmId(KEY), id);
    EXPECT_EQ(statOf(id).shm_perm.cuid, 65534u);
}

}  // namespace
