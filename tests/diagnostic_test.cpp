// The diagnosis of the scheme's jams as users meet it. For each way a
// process of the scheme can die (each step of lecteur and of redacteur,
// alterneur's father and child), it is killed there with SIGKILL while other
// readers and writers wait behind it: its jams appear in the live view's
// journal within two periods, the same in its JSON and under ipcetat's
// table; their mends, applied at that moment as printed, let every waiting
// process finish; a fresh reader and writer then pass; and no writing ever
// overlapped a reading or another writing. Runs in which nothing is killed,
// interrupts at random moments included, flag nothing.

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

using namespace harness;

namespace {

constexpr key_t TOKEN = 414;
constexpr key_t MUTEX = 416;
constexpr key_t QUEUE = 417;
constexpr key_t SEGMENT = 115;

// The live view's period in these runs, and what a loaded machine may add
// to the two periods a jam takes to be flagged.
constexpr int kPeriodeMs = 500;
constexpr milliseconds kMarge{700};

bool rapideDispo()
{
    return !sanitized() && shimUnreachable().empty();
}

// Those who wait behind the one killed go through fast once let go: their
// sleeps shortened, when the shim can be loaded. On a terminal, so that
// each line shows as it is written.
Options rapide()
{
    Options o;
    o.input = Input::Pty;
    if (rapideDispo())
        o.sleep_scale = 10;
    return o;
}

Options lent()
{
    Options o;
    o.input = Input::Pty;
    return o;
}

// Stopped (SIGSTOP) just before its nth semop. A first reader alone makes
// 1 P(417), 2 P(416), 3 P(414), 4 V(416), 5 V(417), 6 P(416) to leave,
// 7 V(414), 8 V(416); a writer 1 P(417), 2 P(414), 3 V(417), 4 V(414).
Options arreteAvant(int semop)
{
    Options o = lent();
    o.stops = {{"semop", semop}};
    return o;
}

// alterneur made shorter, its second semop (the first give of each process)
// held back three seconds: the other one then waits long enough to be seen.
// Not on a terminal: the father would take the child with it when it dies
// (the terminal hangs up on its session).
Options alternance()
{
    Options o;
    o.sleep_scale = 8;
    o.stops = {{"semop", 2, 3000}};
    return o;
}

bool attendSur(key_t cle, int n)
{
    return waitUntil([&] { return semWaiting(cle) == n; }, seconds(20));
}

// ---- A run ---------------------------------------------------------------------

struct Acteur {
    std::string programme;
    std::unique_ptr<Process> p;
};

struct Scene {
    std::vector<Acteur> acteurs;
    pid_t victime = 0;
    Clock::time_point tue;
    std::chrono::system_clock::time_point tue_horloge;  // the trace lines' clock
    std::unique_ptr<Process> tient;  // a process holding the mutex, let go by SIGUSR1
    pid_t fils = 0;                  // alterneur's child

    Process& lance(const std::string& programme, Options o)
    {
        acteurs.push_back({programme, std::make_unique<Process>(bin(programme), std::move(o))});
        return *acteurs.back().p;
    }
    void victimeEst(const Process& p) { victime = p.pid(); }
    Process* processus(pid_t pid)
    {
        for (Acteur& a : acteurs)
            if (a.p->pid() == pid)
                return a.p.get();
        return nullptr;
    }
};

using Prepare = std::function<void(Scene&)>;

struct Cas {
    const char* name;
    Prepare prepare;                  // the victim at its step, the others waiting
    std::vector<std::string> genres;  // the jams flagged, in the diagnosis's order
    bool alterneur = false;
    bool arret = false;  // needs the shim's stop points
    // What the test lets go when every mend says to wait.
    std::function<void(Scene&)> laisse;
};

// ---- The scenarios -----------------------------------------------------------------

void ecrivainEcrit(Scene& s)
{
    Process& w = s.lance("redacteur", lent());  // writes six seconds
    ASSERT_TRUE(w.waitOutput("ecrit...\n")) << w.out();
}

// A writer waiting for the token, holding the queue, and a reader behind it.
void ecrivainEtLecteurDerriere(Scene& s)
{
    s.lance("redacteur", rapide());
    ASSERT_TRUE(attendSur(TOKEN, 1));
    s.lance("lecteur", rapide());
    ASSERT_TRUE(attendSur(QUEUE, 1));
}

// Two behind in the queue: a writer, then a reader.
void deuxDansLaFile(Scene& s, int deja = 0)
{
    s.lance("redacteur", rapide());
    ASSERT_TRUE(attendSur(QUEUE, deja + 1));
    s.lance("lecteur", rapide());
    ASSERT_TRUE(attendSur(QUEUE, deja + 2));
}

void arreteEtDeuxDerriere(Scene& s, const char* programme, int semop)
{
    Process& v = s.lance(programme, arreteAvant(semop));
    s.victimeEst(v);
    ASSERT_TRUE(v.waitStopped()) << v.out() << v.err();
    deuxDansLaFile(s);
}

void lecteurDansLaFile(Scene& s)
{
    ecrivainEcrit(s);
    s.lance("redacteur", rapide());
    ASSERT_TRUE(attendSur(TOKEN, 1));
    const Process& v = s.lance("lecteur", lent());
    s.victimeEst(v);
    ASSERT_TRUE(attendSur(QUEUE, 1));
    s.lance("lecteur", rapide());
    ASSERT_TRUE(attendSur(QUEUE, 2));
}

void lecteurAttendantLeJeton(Scene& s)
{
    ecrivainEcrit(s);
    const Process& v = s.lance("lecteur", lent());
    s.victimeEst(v);
    ASSERT_TRUE(attendSur(TOKEN, 1));
    deuxDansLaFile(s);
}

void lecteurLisant(Scene& s)
{
    Process& v = s.lance("lecteur", lent());
    s.victimeEst(v);
    ASSERT_TRUE(v.waitOutput(" lit... nbLecteurs=1\n")) << v.out();
    ecrivainEtLecteurDerriere(s);
}

void lecteurLisantAvecUnAutre(Scene& s)
{
    Process& v = s.lance("lecteur", lent());
    s.victimeEst(v);
    ASSERT_TRUE(v.waitOutput(" lit... nbLecteurs=1\n")) << v.out();
    Process& autre = s.lance("lecteur", lent());
    ASSERT_TRUE(autre.waitOutput(" lit... nbLecteurs=2\n")) << autre.out();
    ecrivainEtLecteurDerriere(s);
}

void lecteurSortantAttendantLeMutex(Scene& s)
{
    Process& v = s.lance("lecteur", lent());
    s.victimeEst(v);
    ASSERT_TRUE(v.waitOutput(" lit... nbLecteurs=1\n")) << v.out();
    s.tient = std::make_unique<Process>(
        probe("ipc_probe"),
        withArgs({"onusr1", "sem", "416", "wait", "1", "sleep", "600", "signal", "1"}));
    ASSERT_TRUE(waitUntil([] { return semValue(MUTEX) == 0; }));
    ecrivainEtLecteurDerriere(s);
    ASSERT_TRUE(attendSur(MUTEX, 1)) << "the reader never came to leave";
}

void dernierLecteurArreteAvant(Scene& s, int semop)
{
    Process& v = s.lance("lecteur", arreteAvant(semop));
    s.victimeEst(v);
    ASSERT_TRUE(v.waitOutput(" lit... nbLecteurs=1\n")) << v.out();
    ecrivainEtLecteurDerriere(s);
    ASSERT_TRUE(v.waitStopped()) << v.out();
}

void redacteurDansLaFile(Scene& s)
{
    ecrivainEcrit(s);
    s.lance("redacteur", rapide());
    ASSERT_TRUE(attendSur(TOKEN, 1));
    const Process& v = s.lance("redacteur", lent());
    s.victimeEst(v);
    ASSERT_TRUE(attendSur(QUEUE, 1));
    s.lance("lecteur", rapide());
    ASSERT_TRUE(attendSur(QUEUE, 2));
}

void redacteurAttendantLeJeton(Scene& s)
{
    Process& lit = s.lance("lecteur", lent());  // reads four seconds
    ASSERT_TRUE(lit.waitOutput(" lit... ")) << lit.out();
    const Process& v = s.lance("redacteur", lent());
    s.victimeEst(v);
    ASSERT_TRUE(attendSur(TOKEN, 1));
    deuxDansLaFile(s);
}

// A first reader waiting for the token (holding the queue and the mutex),
// and a writer behind it.
void lecteurEtEcrivainDerriere(Scene& s)
{
    s.lance("lecteur", rapide());
    ASSERT_TRUE(attendSur(TOKEN, 1));
    s.lance("redacteur", rapide());
    ASSERT_TRUE(attendSur(QUEUE, 1));
}

void redacteurEcrivant(Scene& s)
{
    Process& v = s.lance("redacteur", lent());
    s.victimeEst(v);
    ASSERT_TRUE(v.waitOutput("ecrit...\n")) << v.out();
    lecteurEtEcrivainDerriere(s);
}

void redacteurApresEcriture(Scene& s)
{
    Process& v = s.lance("redacteur", arreteAvant(4));
    s.victimeEst(v);
    ASSERT_TRUE(v.waitOutput("ecrit...\n")) << v.out();
    lecteurEtEcrivainDerriere(s);
    ASSERT_TRUE(v.waitStopped()) << v.out();
}

// alterneur's father and child, one holding the unit while the other waits
// for it; the victim is `tenant` (or the one waiting).
void alterneur(Scene& s, bool victimeFils, bool victimeTenant)
{
    Process& a = s.lance("alterneur", alternance());
    pid_t pere = a.pid();
    std::string enfants =
        "/proc/" + std::to_string(pere) + "/task/" + std::to_string(pere) + "/children";
    ASSERT_TRUE(waitUntil([&] {
        std::ifstream f(enfants);
        return static_cast<bool>(f >> s.fils);
    })) << "no child";
    pid_t tenant = victimeFils == victimeTenant ? s.fils : pere;
    ASSERT_TRUE(waitUntil(
        [&] { return semWaiting(TOKEN) == 1 && semctl(semId(TOKEN), 0, GETPID) == tenant; },
        seconds(20)))
        << "nobody waits for the unit";
    s.victime = victimeFils ? s.fils : pere;
}

// ---- Reading what was seen ---------------------------------------------------------

Json instantane()
{
    Options o;
    o.args = {"--json"};
    Result r = run(bin("microscope"), o, seconds(20));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    return parseJson(r.out);
}

std::vector<std::string> genres(const Json& j)
{
    std::vector<std::string> v;
    for (const Json& c : j["diagnostic"].l())
        v.push_back(c["genre"].s());
    return v;
}

// The mark of a jam's journal line.
std::string marque(const std::string& genre)
{
    if (genre == "file_perdue")
        return "semaphore 417 : UNITE PERDUE";
    if (genre == "mutex_perdu")
        return "semaphore 416 : UNITE PERDUE";
    if (genre == "compteur_faux")
        return "segment 115 : COMPTE FAUX";
    return "semaphore 414 : UNITE PERDUE";
}

bool signale(const std::string& journal, size_t depuis = 0)
{
    return journal.find("UNITE PERDUE", depuis) != std::string::npos ||
           journal.find("COMPTE FAUX", depuis) != std::string::npos;
}

std::vector<std::string> mots(const std::string& commande)
{
    std::istringstream in(commande);
    std::vector<std::string> v;
    for (std::string m; in >> m;)
        v.push_back(m);
    return v;
}

struct Intervalle {
    std::string qui;
    bool ecrit;
    double de, a;
    // alterneur stamps its "rendu" line after its give: the other process,
    // woken at once, may stamp its "pris" line a little before.
    double marge = 0;
};

// What each process's lines say it held: a reading from "lit..." to "a fini
// de lire", a writing from "jai pris" to "a fini", alterneur's hold from
// "pris" to "rendu" (father and child apart, by their label). One still
// open ends at `fin` (its death).
void intervalles(const std::string& qui, const std::string& out, double fin,
                 std::vector<Intervalle>& v)
{
    std::map<std::string, std::pair<double, bool>> ouverts;  // actor -> start, writes
    for (const Line& l : parseToolkit(out)) {
        if (!l.trace)
            continue;
        const std::string& t = l.text;
        size_t par = t.find(" par le ");
        std::string acteur = par == std::string::npos ? qui : t.substr(par + 8);
        if (t.find(" lit... ") != std::string::npos)
            ouverts[acteur] = {l.time(), false};
        else if (t.find("jai pris un jeton") == 0 ||
                 t.find("Semaphore pris par") != std::string::npos)
            ouverts[acteur] = {l.time(), true};
        else if (ouverts.count(acteur) && (t.find("a fini de lire") != std::string::npos ||
                                           t.find(" a fini d\x92"
                                                  "ecrire") != std::string::npos ||
                                           t.find("Semaphore rendu par") != std::string::npos)) {
            v.push_back({acteur, ouverts[acteur].second, ouverts[acteur].first, l.time(),
                         t.find("Semaphore rendu par") != std::string::npos ? 0.1 : 0});
            ouverts.erase(acteur);
        }
    }
    for (const auto& [acteur, o] : ouverts)
        v.push_back({acteur, o.second, o.first, fin});
}

// No writing beside a reading or another writing, nor two holds of
// alterneur's unit at once.
void expectExclusion(const std::vector<Intervalle>& v)
{
    for (size_t i = 0; i < v.size(); ++i)
        for (size_t j = i + 1; j < v.size(); ++j)
            if ((v[i].ecrit || v[j].ecrit) && v[i].de < v[j].a - v[j].marge &&
                v[j].de < v[i].a - v[i].marge)
                ADD_FAILURE() << v[i].qui << " [" << std::fixed << v[i].de << ", " << v[i].a
                              << "] and " << v[j].qui << " [" << v[j].de << ", " << v[j].a
                              << "] held at once";
}

double secondes(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// ---- The table ---------------------------------------------------------------------

// The live view's two sources: samples, and the kernel's events, whose
// state of the count and the attaches lags behind the objects.
const char* const kSources[2] = {"--echantillons", "--evenements"};

std::vector<std::string> journal(int periode_ms, const char* source)
{
    return {"--journal", "--periode", std::to_string(periode_ms), source};
}

// "" once the journal has described the start; else the tool's line saying
// why it could not (the kernel refuses events here).
std::string demarre(Process& m)
{
    waitUntil([&] {
        return m.out().find("segment 115") != std::string::npos ||
               m.err().find('\n') != std::string::npos;
    });
    if (m.out().find("segment 115") != std::string::npos)
        return "";
    return m.wait(seconds(10)).err;
}

#define DEMARRE(m)                                                         \
    do {                                                                   \
        std::string refus_ = demarre(m);                                   \
        if (refus_.rfind("microscope: pas d evenements du noyau", 0) == 0) \
            GTEST_SKIP() << refus_;                                        \
        ASSERT_EQ(refus_, "") << (m).out();                                \
    } while (0)

class Mort : public testing::TestWithParam<std::tuple<Cas, const char*>> {};

TEST_P(Mort, IsFlaggedAndItsMendsApplied)
{
    NEED_PRIVATE_IPC();
    const Cas& c = std::get<0>(GetParam());
    if (c.arret || c.alterneur)
        NEED_SHIM();
    if (!c.alterneur) {
        semSet(TOKEN, 1);
        semSet(QUEUE, 1);
    }
    Process m(bin("microscope"), withArgs(journal(kPeriodeMs, std::get<1>(GetParam()))));
    DEMARRE(m);
    ASSERT_TRUE(m.waitCaught(SIGTERM));

    Scene s;
    ASSERT_NO_FATAL_FAILURE(c.prepare(s));
    ASSERT_GT(s.victime, 0);
    ASSERT_FALSE(signale(m.out())) << "flagged before anything was lost\n" << m.out();

    // SIGKILL where it stands.
    size_t avant = m.out().size();
    s.tue = Clock::now();
    s.tue_horloge = std::chrono::system_clock::now();
    ASSERT_EQ(::kill(s.victime, SIGKILL), 0);
    // (alterneur's father shares its terminal with the child, which lives on)
    if (Process* v = s.processus(s.victime); v && !c.alterneur) {
        ASSERT_EQ(v->wait(seconds(10)).signal, SIGKILL);
    }

    // Each jam in the journal within two periods; nothing flagged where
    // nothing was lost.
    for (const std::string& g : c.genres) {
        ASSERT_TRUE(waitUntil([&] { return m.out().find(marque(g), avant) != std::string::npos; },
                              seconds(10)))
            << g << " never flagged\n"
            << m.out();
        EXPECT_LE(Clock::now() - s.tue, milliseconds(2 * kPeriodeMs) + kMarge) << g;
    }
    if (c.genres.empty()) {
        std::this_thread::sleep_for(milliseconds(3 * kPeriodeMs));
        EXPECT_FALSE(signale(m.out(), avant)) << m.out();
    }

    // The same in the JSON and under ipcetat's table.
    Json j = instantane();
    EXPECT_EQ(genres(j), c.genres) << m.out();
    Result table = run(bin("ipcetat"));
    for (const Json& k : j["diagnostic"].l()) {
        EXPECT_NE(table.out.find("  " + k["texte"].s() + "\n"), std::string::npos) << table.out;
        std::string suite = k["commande"].nul() ? "a attendre : " + k["attendre"].s()
                                                : "pour reparer : " + k["commande"].s();
        EXPECT_NE(table.out.find("    " + suite + "\n"), std::string::npos) << table.out;
    }

    // The mends, applied at that moment as printed, until nothing is left;
    // the last jam's first, since each one's mend must be safe on its own
    // (its steps bring what must come before it). What the test holds is let
    // go when every mend says to wait.
    bool laisse = false;
    for (int tour = 0; tour < 12; ++tour) {
        Json d = instantane();
        const JsonList& l = d["diagnostic"].l();
        if (l.empty())
            break;
        auto mend =
            std::find_if(l.rbegin(), l.rend(), [](const Json& k) { return !k["commande"].nul(); });
        if (mend == l.rend()) {
            ASSERT_TRUE(c.laisse && !laisse)
                << "nothing to do, and nothing to wait for\n"
                << l.front()["texte"].s() << " ; " << l.front()["attendre"].s();
            c.laisse(s);
            laisse = true;
            ASSERT_TRUE(waitUntil([&] {
                Json e = instantane();
                return e["diagnostic"].l().empty() ||
                       !e["diagnostic"].l().front()["commande"].nul();
            })) << "the mend still says to wait";
            continue;
        }
        std::vector<std::string> args = mots((*mend)["commande"].s());
        ASSERT_EQ(args.front(), "ipcetat");
        args.erase(args.begin());
        Result r = run(bin("ipcetat"), withArgs(args));
        ASSERT_TRUE(r.exited && r.status == 0)
            << (*mend)["commande"].s() << ": " << describe(r) << r.out << r.err;
    }
    EXPECT_TRUE(instantane()["diagnostic"].l().empty());

    // Every process that waited finishes.
    std::vector<Intervalle> tenues;
    double mort = secondes(s.tue_horloge);
    for (Acteur& a : s.acteurs) {
        Result r = a.p->wait(seconds(120));
        std::string qui = a.programme + " " + std::to_string(a.p->pid());
        intervalles(qui, r.out, mort, tenues);
        if (a.p->pid() == s.victime)
            continue;
        EXPECT_TRUE(r.exited && r.status == 0) << qui << ": " << describe(r) << r.out << r.err;
        if (a.programme == "redacteur") {
            EXPECT_NE(r.out.find("etat de la memoire partagee: nbLecteurs=0\n"), std::string::npos)
                << qui << " wrote beside readers\n"
                << r.out;
        }
    }
    if (c.alterneur && s.victime != s.fils) {
        EXPECT_EQ(reapOrphan(s.fils, seconds(60)), 0) << "the child of a killed father";
    }

    // A fresh reader and writer pass.
    if (!c.alterneur) {
        Process lit(bin("lecteur"), rapide()), ecrit(bin("redacteur"), rapide());
        Result rl = lit.wait(seconds(60)), re = ecrit.wait(seconds(60));
        EXPECT_TRUE(rl.exited && rl.status == 0) << describe(rl) << rl.out;
        EXPECT_TRUE(re.exited && re.status == 0) << describe(re) << re.out;
        EXPECT_NE(rl.out.find("a fini de lire"), std::string::npos) << rl.out;
        EXPECT_NE(re.out.find("etat de la memoire partagee: nbLecteurs=0"), std::string::npos)
            << re.out;
        intervalles("fresh lecteur", rl.out, mort, tenues);
        intervalles("fresh redacteur", re.out, mort, tenues);
        EXPECT_EQ(semValue(TOKEN), 1);
        EXPECT_EQ(semValue(MUTEX), 1);
        EXPECT_EQ(semValue(QUEUE), 1);
        EXPECT_EQ(shmCount(SEGMENT), 0);
        for (key_t k : {TOKEN, MUTEX, QUEUE})
            EXPECT_EQ(semWaiting(k), 0) << k;
    }
    expectExclusion(tenues);

    // The journal says when each jam ended.
    m.kill(SIGTERM);
    Result jr = m.wait(seconds(10));
    EXPECT_TRUE(jr.exited && jr.status == 0) << describe(jr) << jr.err;
    for (const std::string& g : c.genres) {
        std::string fin = g == "compteur_faux" ? "segment 115 : nbLecteurs de nouveau juste"
                                               : marque(g).substr(0, 13) + " : plus d unite perdue";
        EXPECT_NE(jr.out.find(fin), std::string::npos) << g << "\n" << jr.out;
    }
}

Cas cas(const char* name, Prepare prepare, std::vector<std::string> genres, bool alterneur = false,
        bool arret = false, std::function<void(Scene&)> laisse = nullptr)
{
    return Cas{name, std::move(prepare), std::move(genres), alterneur, arret, std::move(laisse)};
}

void laisseLeMutex(Scene& s)
{
    s.tient->kill(SIGUSR1);
    EXPECT_TRUE(s.tient->wait(seconds(10)).exited);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Diagnostic, Mort,
    testing::Combine(testing::Values(
        cas("reader_waiting_in_the_queue", lecteurDansLaFile, {}),
        cas("reader_holding_the_queue", [](Scene& s) { arreteEtDeuxDerriere(s, "lecteur", 2); }, {"file_perdue"}, false, true),
        cas("reader_holding_the_queue_and_the_mutex", [](Scene& s) { arreteEtDeuxDerriere(s, "lecteur", 3); }, {"file_perdue", "mutex_perdu"}, false, true),
        cas("reader_waiting_for_the_token", lecteurAttendantLeJeton, {"file_perdue", "mutex_perdu"}),
        cas("reader_counted_holding_the_mutex", [](Scene& s) { arreteEtDeuxDerriere(s, "lecteur", 4); }, {"file_perdue", "compteur_faux", "mutex_perdu", "jeton_sans_lecteur"}, false, true),
        cas("reader_counted_holding_the_queue", [](Scene& s) { arreteEtDeuxDerriere(s, "lecteur", 5); }, {"file_perdue", "compteur_faux", "jeton_sans_lecteur"}, false, true),
        cas("reader_reading_alone", lecteurLisant, {"compteur_faux", "jeton_sans_lecteur"}),
        cas("reader_reading_beside_another", lecteurLisantAvecUnAutre, {"compteur_faux"}),
        cas("reader_leaving_waiting_for_the_mutex", lecteurSortantAttendantLeMutex, {"compteur_faux", "jeton_sans_lecteur"}, false, false, laisseLeMutex),
        cas("last_reader_between_the_count_and_the_token", [](Scene& s) { dernierLecteurArreteAvant(s, 7); }, {"mutex_perdu", "jeton_perdu"}, false, true),
        cas("last_reader_before_giving_the_mutex_back", [](Scene& s) { dernierLecteurArreteAvant(s, 8); }, {"mutex_perdu"}, false, true),
        cas("writer_waiting_in_the_queue", redacteurDansLaFile, {}),
        cas("writer_holding_the_queue", [](Scene& s) { arreteEtDeuxDerriere(s, "redacteur", 2); }, {"file_perdue"}, false, true),
        cas("writer_waiting_for_the_token", redacteurAttendantLeJeton, {"file_perdue"}),
        cas("writer_holding_the_token_and_the_queue", [](Scene& s) { arreteEtDeuxDerriere(s, "redacteur", 3); }, {"file_perdue", "jeton_perdu"}, false, true),
        cas("writer_writing", redacteurEcrivant, {"jeton_perdu"}),
        cas("writer_after_writing", redacteurApresEcriture, {"jeton_perdu"}, false, true),
        cas("alterneur_child_holding_the_unit", [](Scene& s) { alterneur(s, true, true); }, {"alternance_perdue"}, true),
        cas("alterneur_father_holding_the_unit", [](Scene& s) { alterneur(s, false, true); }, {"alternance_perdue"}, true),
        cas("alterneur_child_waiting", [](Scene& s) { alterneur(s, true, false); }, {}, true)),
        testing::ValuesIn(kSources)),
    [](const testing::TestParamInfo<std::tuple<Cas, const char*>>& i) {
        return std::string(std::get<0>(i.param).name) +
               (std::get<1>(i.param) == kSources[0] ? "_sampled" : "_on_events");
    });
// clang-format on

// ---- Nothing killed, nothing flagged ---------------------------------------------

// Rounds of 20 readers and 5 writers started in a random order, their sleeps
// twenty times shorter, a third of the readers interrupted once at a random
// moment (SIGINT, SIGTERM or SIGHUP: they leave as if they had never come or
// had finished; a writer would die of it, which is a jam). The live view
// watches at its shortest period and must flag nothing; every writing must
// stay alone and each round end at rest. Four shards run side by side, two
// sampling and two on events; DIAGNOSTIC_TOURS sets the rounds
// of each (6 here; CI runs 100).
class SansMort : public testing::TestWithParam<int> {};

TEST_P(SansMort, NoJamFlaggedInMixedRunsWithInterrupts)
{
    NEED_PRIVATE_IPC();
    NEED_SHIM();
    SKIP_UNDER_TSAN("the runtime defers a handler past the take it interrupts");
    long tours = 6;
    if (const char* t = getenv("DIAGNOSTIC_TOURS"))
        tours = std::max(1L, std::min(100000L, strtol(t, nullptr, 10)));
    const unsigned graine = std::random_device{}();
    std::mt19937 hasard(graine);
    SCOPED_TRACE("seed " + std::to_string(graine));
    semSet(TOKEN, 1);
    semSet(QUEUE, 1);
    // Shards 0 and 1 sample, 2 and 3 follow the events.
    Process m(bin("microscope"), withArgs(journal(10, kSources[GetParam() / 2])));
    DEMARRE(m);

    const int signaux[3] = {SIGINT, SIGTERM, SIGHUP};
    for (long tour = 0; tour < tours; ++tour) {
        struct Evenement {
            int quand_ms;
            int qui;
            int signal;  // 0: start it
        };
        std::vector<std::string> programmes;
        std::vector<Evenement> plan;
        std::uniform_int_distribution<int> debut(0, 1500), apres(5, 500), de3(0, 2);
        for (int i = 0; i < 25; ++i) {
            programmes.emplace_back(i < 20 ? "lecteur" : "redacteur");
            int quand = debut(hasard);
            plan.push_back({quand, i, 0});
            if (i < 20 && de3(hasard) == 0)
                plan.push_back({quand + apres(hasard), i, signaux[de3(hasard)]});
        }
        std::sort(plan.begin(), plan.end(), [](const Evenement& a, const Evenement& b) {
            return a.quand_ms < b.quand_ms || (a.quand_ms == b.quand_ms && a.signal < b.signal);
        });
        std::vector<std::unique_ptr<Process>> p(programmes.size());
        std::vector<double> interrompu(programmes.size(), -1);
        Options o;
        o.sleep_scale = 20;
        const Clock::time_point t0 = Clock::now();
        for (const Evenement& e : plan) {
            std::this_thread::sleep_until(t0 + milliseconds(e.quand_ms));
            if (e.signal == 0) {
                p[e.qui] = std::make_unique<Process>(bin(programmes[e.qui]), o);
                continue;
            }
            // Sent once its handlers are in place: before, it would die of it.
            ASSERT_TRUE(p[e.qui]->waitCaught(e.signal));
            interrompu[e.qui] = secondes(std::chrono::system_clock::now());
            p[e.qui]->kill(e.signal);
        }
        std::vector<Intervalle> tenues;
        for (size_t i = 0; i < p.size(); ++i) {
            Result r = p[i]->wait(seconds(120));
            std::string qui = programmes[i] + " " + std::to_string(p[i]->pid());
            ASSERT_TRUE(r.exited && r.status == 0) << qui << ": " << describe(r) << r.err;
            intervalles(qui, r.out, interrompu[i] >= 0 ? interrompu[i] : 1e18, tenues);
            if (programmes[i] == "redacteur") {
                EXPECT_NE(r.out.find("nbLecteurs=0\n"), std::string::npos) << qui << r.out;
            }
        }
        expectExclusion(tenues);
        ASSERT_FALSE(HasFailure()) << "round " << tour;
        EXPECT_EQ(semValue(TOKEN), 1);
        EXPECT_EQ(semValue(MUTEX), 1);
        EXPECT_EQ(semValue(QUEUE), 1);
        EXPECT_EQ(shmCount(SEGMENT), 0);
        ASSERT_FALSE(signale(m.out())) << "round " << tour << "\n" << m.out();
    }
    Result table = run(bin("ipcetat"));
    EXPECT_EQ(table.out.find("diagnostic :"), std::string::npos) << table.out;
    m.kill(SIGTERM);
    Result r = m.wait(seconds(10));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_FALSE(signale(r.out)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Diagnostic, SansMort, testing::Range(0, 4),
                         [](const testing::TestParamInfo<int>& i) {
                             return "shard_" + std::to_string(i.param);
                         });

}  // namespace
