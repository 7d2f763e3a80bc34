// chronogramme: recorded traces drawn to known charts, the width it fits,
// the SVG picture, and what it does with input that holds no trace.

#include "draw.h"
#include "harness.h"
#include "read.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

using namespace harness;

namespace {

std::string trace(const std::string& name)
{
    return sourceDir() + "/tests/expected/chronogramme/traces/" + name;
}

Result chronogramme(std::vector<std::string> args, Options o = {})
{
    o.args = std::move(args);
    return run(bin("chronogramme"), o, seconds(20));
}

struct ChartCase {
    const char* name;  // expected chart <name>.out
    std::vector<std::string> traces;
    const char* err = nullptr;            // expected standard error <err>.err, else none
    std::vector<std::string> noyau = {};  // recordings drawn beside the traces
};

class Chart : public testing::TestWithParam<ChartCase> {};

TEST_P(Chart, DrawsTheRecordedRunAsExpected)
{
    const ChartCase& c = GetParam();
    std::vector<std::string> args{"--largeur", "80"};
    for (const std::string& n : c.noyau)
        args.insert(args.end(), {"--noyau", trace(n)});
    for (const std::string& t : c.traces)
        args.push_back(trace(t));
    Result r = chronogramme(args);
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_EQ(r.out, expected("chronogramme", std::string(c.name) + ".out"));
    EXPECT_EQ(r.err, c.err ? expected("chronogramme", std::string(c.err) + ".err") : "");
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, Chart,
    testing::Values(
        // The father and the child take turns on semaphore 414.
        ChartCase{"alterneur", {"alterneur.log"}},
        // The same run among lines that are no trace of these programs; the
        // one whose stamp is out of range is named.
        ChartCase{"alterneur", {"alterneur-bruit.log"}, "alterneur-bruit"},
        // Eight threads, one critical section each, never two at once.
        ChartCase{"tamponlifo", {"tamponlifo.log"}},
        // Three writers a second apart, one log each.
        ChartCase{"redacteurs", {"redacteur1.log", "redacteur2.log", "redacteur3.log"}},
        // A writer killed while it writes keeps the token to the end.
        ChartCase{"interrompu", {"interrompu1.log", "interrompu2.log", "interrompu3.log"}},
        // Two holders at once are pointed out.
        ChartCase{"chevauchement", {"chevauchement.log"}},
        // Readers read together, each writer alone, and the readers who came
        // after a waiting writer read after it: one merged stream...
        ChartCase{"lecteurs", {"lecteurs-redacteurs.log"}},
        // ... or one file per process, told apart by pid all the same.
        ChartCase{"lecteurs",
                  {"lecteur2001.log", "lecteur2002.log", "redacteur2010.log", "lecteur2003.log",
                   "lecteur2004.log", "redacteur2011.log"}},
        // A writer that writes while a reader reads is pointed out.
        ChartCase{"lecteur-pendant-ecriture", {"lecteur-pendant-ecriture.log"}},
        // With the kernel's side recorded beside the trace: the father's
        // take, which its trace does not say, as a wait on the token, and
        // the token's value.
        ChartCase{"noyau-alterneur", {"noyau/alterneur.log"}, nullptr, {"noyau/alterneur.jsonl"}},
        // Seven threads on the mutex, seen by the kernel as the trace says.
        ChartCase{
            "noyau-tamponlifo", {"noyau/tamponlifo.log"}, nullptr, {"noyau/tamponlifo.jsonl"}},
        // Readers and writers queued on 417, then on the token; the values
        // of the three semaphores and the reader count.
        ChartCase{"noyau-lecteurs",
                  {"noyau/lecteur1.log", "noyau/lecteur2.log", "noyau/redacteur1.log",
                   "noyau/lecteur3.log", "noyau/lecteur4.log", "noyau/redacteur2.log"},
                  nullptr,
                  {"noyau/lecteurs.jsonl"}},
        // A trace that says held while the kernel saw the father wait for
        // the token: drawn as such and named; a signal pending; a line of
        // the recording that is no record, left aside and counted.
        ChartCase{"noyau-desaccord",
                  {"noyau/desaccord.log"},
                  "noyau-desaccord",
                  {"noyau/desaccord.jsonl"}},
        // A writer that never said its pid, found as the one redacteur the
        // kernel saw alive at its first line: queued on 417.
        ChartCase{"noyau-file", {"noyau/file.log"}, nullptr, {"noyau/file.jsonl"}},
        // A reader alone: its take of the token is counted, its read drawn as
        // a read all the same.
        ChartCase{"lecteur-seul", {"lecteur-seul.log"}}),
    [](const testing::TestParamInfo<ChartCase>& i) {
        std::string n = std::string(i.param.name) + "_" + std::to_string(i.index);
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

std::string contenu(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Several writers on one terminal: their lines interleave in one stream, in
// the order of their stamps.
TEST(Chronogramme, SeparatesWritersSharingOneStream)
{
    std::vector<std::pair<double, std::string>> merged;
    for (const char* f : {"redacteur1.log", "redacteur2.log", "redacteur3.log"})
        for (const Line& l : parseToolkit(contenu(trace(f))))
            merged.emplace_back(l.time(), "s : " + std::to_string(l.sec) + ": ms : " +
                                              std::to_string(l.usec) + ": " + l.text + "\n");
    std::stable_sort(merged.begin(), merged.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Options o;
    o.input = Input::Bytes;
    for (const auto& m : merged)
        o.input_bytes += m.second;
    Result r = chronogramme({"--largeur", "80"}, o);
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_EQ(r.out, expected("chronogramme", "redacteurs.out"));
}

class Width : public testing::TestWithParam<int> {};

TEST_P(Width, FitsTheTerminalWidthFromColumns)
{
    int w = GetParam();
    Options o;
    o.env = {"COLUMNS=" + std::to_string(w)};
    Result r = chronogramme({trace("tamponlifo.log")}, o);
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    size_t longest = 0;
    for (const std::string& l : lines(r.out))
        longest = std::max(longest, l.size());
    EXPECT_LE(longest, static_cast<size_t>(w)) << r.out;
    // The axis uses most of the room it has.
    std::string axe;
    for (const std::string& l : lines(r.out))
        if (l.find("+--") != std::string::npos)
            axe = l;
    EXPECT_GE(axe.size() * 3, static_cast<size_t>(w) * 2) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Columns, Width, testing::Values(40, 80, 132, 200),
                         [](const testing::TestParamInfo<int>& i) {
                             return "columns_" + std::to_string(i.param);
                         });

TEST(Chronogramme, FallsBackToEightyColumnsOffATerminal)
{
    Options o;
    o.env = {"COLUMNS="};
    Result r = chronogramme({trace("tamponlifo.log")}, o);
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, expected("chronogramme", "tamponlifo.out"));
}

// Just enough of XML to tell a well-formed document: one root, matched tags,
// quoted attributes, known entities, no stray '<' or '&'.
std::optional<std::string> malforme(const std::string& x)
{
    size_t i = 0;
    auto entite = [&](size_t& j) {
        size_t fin = x.find(';', j);
        if (fin == std::string::npos)
            return false;
        std::string e = x.substr(j + 1, fin - j - 1);
        bool ok = e == "amp" || e == "lt" || e == "gt" || e == "quot" || e == "apos" ||
                  (e.size() > 1 && e[0] == '#');
        j = fin + 1;
        return ok;
    };
    if (x.compare(0, 5, "<?xml") == 0)
        i = x.find("?>") + 2;
    std::vector<std::string> pile;
    int racines = 0;
    while (i < x.size()) {
        if (x[i] == '&') {
            if (!entite(i))
                return "bad entity at " + std::to_string(i);
            continue;
        }
        if (x[i] != '<') {
            if (pile.empty() && !isspace(static_cast<unsigned char>(x[i])))
                return "text outside the root at " + std::to_string(i);
            ++i;
            continue;
        }
        bool fermante = x[i + 1] == '/';
        size_t j = i + (fermante ? 2 : 1);
        size_t n = j;
        while (n < x.size() && (isalnum(static_cast<unsigned char>(x[n])) || x[n] == '-' ||
                                x[n] == ':' || x[n] == '_'))
            ++n;
        std::string nom = x.substr(j, n - j);
        if (nom.empty())
            return "tag without a name at " + std::to_string(i);
        j = n;
        bool vide = false;
        while (true) {
            while (j < x.size() && isspace(static_cast<unsigned char>(x[j])))
                ++j;
            if (j >= x.size())
                return "unterminated tag " + nom;
            if (x[j] == '>') {
                ++j;
                break;
            }
            if (x.compare(j, 2, "/>") == 0 && !fermante) {
                vide = true;
                j += 2;
                break;
            }
            if (fermante)
                return "attributes in a closing tag " + nom;
            size_t a = j;
            while (j < x.size() && x[j] != '=' && !isspace(static_cast<unsigned char>(x[j])) &&
                   x[j] != '>')
                ++j;
            if (j == a || x[j] != '=' || (x[j + 1] != '"' && x[j + 1] != '\''))
                return "unquoted attribute in " + nom;
            char q = x[j + 1];
            j += 2;
            while (j < x.size() && x[j] != q) {
                if (x[j] == '<')
                    return "'<' in an attribute of " + nom;
                if (x[j] == '&') {
                    if (!entite(j))
                        return "bad entity in an attribute of " + nom;
                    continue;
                }
                ++j;
            }
            ++j;
        }
        if (fermante) {
            if (pile.empty() || pile.back() != nom)
                return "</" + nom + "> closes nothing open";
            pile.pop_back();
        } else if (!vide) {
            if (pile.empty())
                ++racines;
            pile.push_back(nom);
        } else if (pile.empty()) {
            ++racines;
        }
        i = j;
    }
    if (!pile.empty())
        return "<" + pile.back() + "> never closed";
    if (racines != 1)
        return "not one root element";
    return std::nullopt;
}

size_t compte(const std::string& s, const std::string& motif)
{
    size_t n = 0;
    for (size_t p = s.find(motif); p != std::string::npos; p = s.find(motif, p + 1))
        ++n;
    return n;
}

TEST(Chronogramme, WritesAWellFormedSvgWithOneRowPerActor)
{
    std::string fichier = testing::TempDir() + "chronogramme-" + std::to_string(getpid()) + ".svg";
    Result r = chronogramme({"--svg", fichier, trace("tamponlifo.log")});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_EQ(r.out, "");
    std::string svg = contenu(fichier);
    unlink(fichier.c_str());
    std::optional<std::string> defaut = malforme(svg);
    ASSERT_FALSE(defaut) << *defaut;
    EXPECT_NE(svg.find("<svg xmlns='http://www.w3.org/2000/svg'"), std::string::npos);
    EXPECT_EQ(compte(svg, "<g class='acteur'"), 8u);
    EXPECT_EQ(compte(svg, "<rect class='tient'"), 8u);
    for (const char* nom : {"c1", "p1", "p2", "p3", "p4", "c2", "c3", "c4"})
        EXPECT_NE(svg.find(std::string(">") + nom + "</text>"), std::string::npos) << nom;
    EXPECT_NE(svg.find("jamais deux a la fois"), std::string::npos);
}

TEST(Chronogramme, SvgToStandardOutputEscapesFileNames)
{
    // A file name with XML's special characters ends up in a row label.
    std::string dir = testing::TempDir() + "chrono-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string f1 = dir + "/a<&>'.log", f2 = dir + "/b\".log";
    std::ofstream(f1) << "s : 100: ms : 1: j attends un access a la file d attente\n";
    std::ofstream(f2) << "s : 101: ms : 1: j attends un access a la file d attente\n";
    Result r = chronogramme({"--svg", "-", f1, f2});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    std::optional<std::string> defaut = malforme(r.out);
    EXPECT_FALSE(defaut) << *defaut << "\n" << r.out;
    EXPECT_EQ(compte(r.out, "<g class='acteur'"), 2u);
    EXPECT_NE(r.out.find("redacteur (a&lt;&amp;&gt;&apos;.log)"), std::string::npos) << r.out;
    unlink(f1.c_str());
    unlink(f2.c_str());
    rmdir(dir.c_str());
}

// Input that no program writes, or that came out of several runs: a
// diagram or a one-line reason, never a hang or a crash, in text and SVG.
struct HostileCase {
    const char* name;  // expected <name>.out and <name>.err, when they exist
    std::vector<std::string> traces;
    int status;
};

class Hostile : public testing::TestWithParam<HostileCase> {};

std::string maybe_expected(const std::string& file)
{
    std::string path = sourceDir() + "/tests/expected/chronogramme/" + file;
    return std::filesystem::exists(path) ? contenu(path) : "";
}

TEST_P(Hostile, DrawsOrSaysWhyInTextAndSvg)
{
    const HostileCase& c = GetParam();
    std::vector<std::string> args{"--largeur", "80"};
    for (const std::string& t : c.traces)
        args.push_back(trace(t));
    Result r = chronogramme(args);
    ASSERT_TRUE(r.exited && r.status == c.status) << describe(r) << r.err;
    EXPECT_EQ(r.out, maybe_expected(std::string(c.name) + ".out"));
    EXPECT_EQ(r.err, maybe_expected(std::string(c.name) + ".err"));

    args.erase(args.begin(), args.begin() + 2);
    args.insert(args.begin(), {"--svg", "-"});
    Result v = chronogramme(args);
    ASSERT_TRUE(v.exited && v.status == c.status) << describe(v) << v.err;
    EXPECT_EQ(v.err, r.err);
    if (c.status == 0) {
        std::optional<std::string> defaut = malforme(v.out);
        EXPECT_FALSE(defaut) << *defaut;
    } else {
        EXPECT_EQ(v.out, "");
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Chronogramme, Hostile,
    testing::Values(
        // One line's seconds gained a digit: years of nothing, said and drawn.
        HostileCase{"annees", {"annees.log"}, 0},
        // More digits than a long: that line is left out and named.
        HostileCase{"trop-de-chiffres", {"trop-de-chiffres.log"}, 0},
        // Negative seconds only: nothing left to draw.
        HostileCase{"negatif", {"negatif.log"}, 1},
        // Lines ending in CR LF read as the same lines.
        HostileCase{"crlf", {"crlf.log"}, 0},
        // A file upside down: drawn at the stamps it can, and said.
        HostileCase{"desordre", {"desordre.log"}, 0},
        // NUL and bytes above 0x7f around and inside lines.
        HostileCase{"binaire", {"binaire.log"}, 0},
        // A writer whose trace ends while it waits.
        HostileCase{"fin-en-attente", {"fin-en-attente.log"}, 0},
        // Two runs three days apart: said, and each stack ends with its run.
        HostileCase{"jours", {"chevauchement.log", "jours-apres.log"}, 0}),
    [](const testing::TestParamInfo<HostileCase>& i) {
        std::string n = i.param.name;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });
// clang-format on

std::string temporaire(const std::string& nom, const std::string& bytes)
{
    std::string f = testing::TempDir() + "chrono-" + std::to_string(getpid()) + "-" + nom;
    std::ofstream(f, std::ios::binary) << bytes;
    return f;
}

// tamponlifo's recorded run `n` times, each run `pas` seconds after the
// one before.
std::string repete(int n, long pas)
{
    std::istringstream in(contenu(trace("tamponlifo.log")));
    std::vector<std::pair<long, std::string>> lignes;
    std::string l;
    while (std::getline(in, l)) {
        size_t c = l.find(':');
        lignes.emplace_back(std::stol(l.substr(0, c)), l.substr(c));
    }
    std::string out;
    for (int i = 0; i < n; ++i)
        for (const auto& [sec, reste] : lignes)
            out += std::to_string(sec + i * pas) + reste + "\n";
    return out;
}

TEST(Chronogramme, DrawsAroundALineOfAMegabyte)
{
    std::string t = contenu(trace("tamponlifo.log"));
    size_t milieu = t.find('\n', t.size() / 2) + 1;
    std::string f = temporaire("mega.log", t.substr(0, milieu) + std::string(1 << 20, 'l') + "\n" +
                                               t.substr(milieu));
    Result r = chronogramme({"--largeur", "80", f});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_EQ(r.out, expected("chronogramme", "tamponlifo.out"));
    // A megabyte with no line end and no trace at all.
    std::string g = temporaire("mega2.log", std::string(1 << 20, '7') + ":1: ");
    Result n = chronogramme({g});
    ASSERT_TRUE(n.exited && n.status == 1) << describe(n);
    EXPECT_EQ(n.err, "chronogramme: aucune ligne de trace de alterneur, redacteur, lecteur ou "
                     "tamponlifo dans l entree\n");
    unlink(f.c_str());
    unlink(g.c_str());
}

// However long the input, the picture keeps to its size and every actor
// keeps its row; holds shorter than a pixel or a column merge.
TEST(Chronogramme, PicturesStayBoundedOnALongTrace)
{
    std::string f = temporaire("long.log", repete(3000, 20));  // 198,000 lines
    Result v = chronogramme({"--svg", "-", f});
    ASSERT_TRUE(v.exited && v.status == 0) << describe(v) << v.err;
    EXPECT_LT(v.out.size(), 2u << 20);
    std::optional<std::string> defaut = malforme(v.out);
    ASSERT_FALSE(defaut) << *defaut;
    EXPECT_EQ(compte(v.out, "<g class='acteur'"), 8u);
    EXPECT_EQ(compte(v.out, "<g class='pile'"), 1u);
    for (const char* nom : {"c1", "p1", "p2", "p3", "p4", "c2", "c3", "c4"})
        EXPECT_NE(v.out.find(std::string(">") + nom + "</text>"), std::string::npos) << nom;

    Result t = chronogramme({"--largeur", "80", f});
    ASSERT_TRUE(t.exited && t.status == 0) << describe(t) << t.err;
    std::vector<std::string> l = lines(t.out);
    ASSERT_GE(l.size(), 14u) << t.out;
    EXPECT_EQ(l[0], "chronogramme : 8 acteurs sur 59996,002 s, une colonne pour 1000 s");
    for (size_t i = 3; i < 11; ++i)  // every column holds some hold of each thread
        EXPECT_EQ(l[i].substr(11), std::string(60, '#')) << l[i];
    EXPECT_NE(t.out.find("mutex : 24000 prises, dans l ordre p1, p2, c3,"), std::string::npos);
    EXPECT_NE(t.out.find(", ... ; jamais deux a la fois"), std::string::npos) << t.out;
    unlink(f.c_str());
}

// Thousands of readers, each its own pid: text shows them all, the picture
// as many as fit under its size and says how many it left out.
TEST(Chronogramme, ManyActorsKeepThePictureUnderItsSize)
{
    std::string bytes;
    for (int pid = 1; pid <= 2500; ++pid) {
        long s = 1797920000 + pid;
        bytes += "s : " + std::to_string(s) + ": ms : 1: Lecteur (pid=" + std::to_string(pid) +
                 ") lit... nbLecteurs=1\n";
        bytes += "s : " + std::to_string(s + 4) + ": ms : 1: Lecteur (pid=" + std::to_string(pid) +
                 ") a fini de lire\n";
    }
    std::string f = temporaire("lecteurs.log", bytes);
    Result v = chronogramme({"--svg", "-", f});
    ASSERT_TRUE(v.exited && v.status == 0) << describe(v) << v.err;
    EXPECT_LT(v.out.size(), 2u << 20);
    EXPECT_EQ(compte(v.out, "<g class='acteur'"), 2000u);
    EXPECT_NE(v.out.find("et 500 autres rangees, que le dessin en texte montre"),
              std::string::npos);
    EXPECT_NE(v.out.find("2500 lectures, au plus 4 lecteurs a la fois"), std::string::npos);
    Result t = chronogramme({"--largeur", "80", f});
    ASSERT_TRUE(t.exited && t.status == 0) << describe(t);
    EXPECT_EQ(compte(t.out, "\nlecteur "), 2500u);
    unlink(f.c_str());
}

struct NoTraceCase {
    const char* name;
    std::string input;
};

class NoTrace : public testing::TestWithParam<NoTraceCase> {};

TEST_P(NoTrace, SaysSoAndEndsWithStatusOne)
{
    Options o;
    o.input = Input::Bytes;
    o.input_bytes = GetParam().input;
    Result r = chronogramme({}, o);
    ASSERT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "chronogramme: aucune ligne de trace de alterneur, redacteur, lecteur ou "
                     "tamponlifo dans l entree\n");
}

INSTANTIATE_TEST_SUITE_P(
    Chronogramme, NoTrace,
    testing::Values(NoTraceCase{"empty", ""},
                    NoTraceCase{"other_output", "14 Etat initial du semaphore : \netat : \n"},
                    NoTraceCase{"stamps_of_unknown_lines", "s : 5: ms : 7: bonjour\n5:7: salut\n"},
                    NoTraceCase{"bad_stamps",
                                "s : 5: ms 7: (0) Semaphore pris par le Processus fils "
                                "(4) \nx5:7: debut du thread producteur p1 \n"}),
    [](const testing::TestParamInfo<NoTraceCase>& i) { return i.param.name; });

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

class Usage : public testing::TestWithParam<UsageCase> {};

TEST_P(Usage, RefusesWithAOneLineReason)
{
    const UsageCase& c = GetParam();
    Result r = chronogramme(c.args);
    ASSERT_TRUE(r.exited && r.status == c.status) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
}

// A table: one case per line, as written.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Chronogramme, Usage,
    testing::Values(
        UsageCase{"width_not_a_number", {"--largeur", "large"}, 2,
                  "chronogramme: largeur refusee : large (de 20 a 10000 colonnes)\n"},
        UsageCase{"width_too_small", {"--largeur=5"}, 2,
                  "chronogramme: largeur refusee : 5 (de 20 a 10000 colonnes)\n"},
        UsageCase{"svg_without_file", {"--svg"}, 2,
                  "chronogramme: --svg attend un nom de fichier\n"},
        UsageCase{"unknown_option", {"--couleur"}, 2,
                  "chronogramme: option inconnue : --couleur (voir chronogramme --help)\n"},
        UsageCase{"missing_file", {"/nonexistent/trace.log"}, 1,
                  "chronogramme: /nonexistent/trace.log: No such file or directory\n"},
        UsageCase{"html_without_file", {"--html"}, 2,
                  "chronogramme: --html attend un nom de fichier\n"},
        UsageCase{"trace_event_without_file", {"--trace-event="}, 2,
                  "chronogramme: --trace-event attend un nom de fichier\n"},
        UsageCase{"recording_without_file", {"--noyau"}, 2,
                  "chronogramme: --noyau attend un enregistrement de microscope --enregistre\n"},
        UsageCase{"two_outputs_on_stdout", {"--svg", "-", "--html", "-"}, 2,
                  "chronogramme: une seule sortie sur \"-\" a la fois\n"},
        UsageCase{"missing_recording", {"--noyau", "/nonexistent/noyau.jsonl"}, 1,
                  "chronogramme: /nonexistent/noyau.jsonl: No such file or directory\n"}),
    [](const testing::TestParamInfo<UsageCase>& i) { return i.param.name; });
// clang-format on

// The usage and the diagram on an output that refuses them: one line, status 1.
class RefusedOutput : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RefusedOutput, IsOneLineAndStatusOne)
{
    Options o;
    o.input = Input::Bytes;
    o.input_bytes = "s : 1766372000: ms : 1: j attends un access a la file d attente\n";
    o.stdout_file = "/dev/full";
    Result r = chronogramme(GetParam(), o);
    ASSERT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.err, std::string("chronogramme: sortie: ") + strerror(ENOSPC) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Chronogramme, RefusedOutput,
                         testing::Values(std::vector<std::string>{"--help"},
                                         std::vector<std::string>{},
                                         std::vector<std::string>{"--svg", "-"}),
                         [](const auto& i) {
                             return i.param.empty()               ? std::string("text")
                                    : i.param.front() == "--help" ? "help"
                                                                  : "svg";
                         });

// ---- The kernel's side, the page, the Trace Event file ---------------------

TEST(Chronogramme, ARecordingAloneIsDrawnWithoutATrace)
{
    Result r = chronogramme({"--largeur", "80", "--noyau", trace("noyau/signaux.jsonl")});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_EQ(r.out, expected("chronogramme", "noyau-signaux.out"));
    EXPECT_EQ(r.err, "");
}

TEST(Chronogramme, RefusesWhatIsNoRecording)
{
    // A trace given as the recording: no header of the format.
    Result r = chronogramme({"--noyau", trace("alterneur.log"), trace("alterneur.log")});
    ASSERT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "chronogramme: " + trace("alterneur.log") +
                         " n est pas un enregistrement de microscope --enregistre (version 1)\n");
}

TEST(Chronogramme, SvgWithTheKernelSideHasItsLinesAndValues)
{
    Result r = chronogramme(
        {"--svg", "-", "--noyau", trace("noyau/desaccord.jsonl"), trace("noyau/desaccord.log")});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t p = r.out.find(what); p != std::string::npos; p = r.out.find(what, p + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("<g class='acteur'"), 2u);
    EXPECT_EQ(count("<g class='noyau'"), 2u);
    EXPECT_EQ(count("<g class='valeurs'"), 1u);
    EXPECT_NE(r.out.find("fill='#9b2c2c'"), std::string::npos) << "the disagreement drawn";
    EXPECT_NE(r.out.find("DESACCORD ENTRE LA TRACE ET LE NOYAU"), std::string::npos);
}

std::string fichierTemporaire(const std::string& nom)
{
    return testing::TempDir() + "chronogramme-" + std::to_string(getpid()) + "-" + nom;
}

// The slices of the Trace Event file are the holds of the trace, to the
// microsecond; the recording gives a thread of its own and counters.
TEST(Chronogramme, TraceEventHoldsAndCountersAsThePicture)
{
    std::string f = fichierTemporaire("trace.json");
    Result r = chronogramme({"--trace-event", f, "--noyau", trace("noyau/desaccord.jsonl"),
                             trace("noyau/desaccord.log")});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    EXPECT_EQ(r.out, "");
    Json j = parseJson(contenu(f));
    std::remove(f.c_str());
    std::map<std::string, int> threads;  // name -> tid
    std::map<std::string, int> processes;
    std::vector<const Json*> holds, counters, kernel;
    for (const Json& e : j["traceEvents"].l()) {
        const std::string& ph = e["ph"].s();
        if (ph == "M" && e["name"].s() == "thread_name")
            threads[e["args"]["name"].s()] = static_cast<int>(e["tid"].n());
        else if (ph == "M" && e["name"].s() == "process_name")
            processes[e["args"]["name"].s()] = static_cast<int>(e["pid"].n());
        else if (ph == "X" && e["cat"].s() == "trace")
            holds.push_back(&e);
        else if (ph == "X")
            kernel.push_back(&e);
        else if (ph == "C")
            counters.push_back(&e);
    }
    EXPECT_EQ(processes["pere 100"], 100);
    EXPECT_EQ(processes["fils 101"], 101);
    ASSERT_TRUE(threads.count("pere 100") && threads.count("pere 100 (noyau)"));
    // The recording began 50 ms before the first line: times count from it.
    const double t0 = 1799999999950000;
    EXPECT_EQ(j["otherData"]["t0_us"].n(), t0);
    ASSERT_EQ(holds.size(), 2u);
    for (const Json* h : holds) {
        EXPECT_EQ((*h)["name"].s(), "tient le semaphore 414");
        bool pere = (*h)["pid"].n() == 100;
        EXPECT_EQ((*h)["ts"].n(), (pere ? 1800000001000000 : 1800000000000000) - t0);
        EXPECT_EQ((*h)["dur"].n(), 2000000);
    }
    bool attente = false, desaccord = false, signal = false;
    for (const Json* k : kernel) {
        EXPECT_EQ((*k)["pid"].n(), 100) << (*k)["name"].s();
        attente = attente || (*k)["name"].s() == "attend le jeton 414";
        desaccord = desaccord || (*k)["cat"].s() == "noyau,desaccord";
        signal = signal || ((*k)["cat"].s() == "noyau,signal" &&
                            (*k)["name"].s() == "signal en attente : SIGUSR1");
    }
    EXPECT_TRUE(attente && desaccord && signal);
    std::vector<double> valeurs;
    for (const Json* c : counters)
        if ((*c)["name"].s() == "valeur 414")
            valeurs.push_back((*c)["args"]["valeur"].n());
    EXPECT_EQ(valeurs, (std::vector<double>{0, 0, 0, 1}));
}

// The page: one file, nothing fetched, the data and the lines of the trace.
TEST(Chronogramme, HtmlPageIsSelfContained)
{
    std::string f = fichierTemporaire("page.html");
    Result r = chronogramme(
        {"--html", f, "--noyau", trace("noyau/tamponlifo.jsonl"), trace("noyau/tamponlifo.log")});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    std::string page = contenu(f);
    std::remove(f.c_str());
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    for (const char* loin : {"http:", "https:", "src=", "href=", "@import", "url("})
        EXPECT_EQ(page.find(loin), std::string::npos) << loin;
    // The messages of the trace's lines are in it, each once.
    for (const char* m : {"\"consommateur c4 obtient P(mutex)...\"", "\"c4 retire...\""}) {
        size_t at = page.find(m);
        EXPECT_NE(at, std::string::npos) << m;
        EXPECT_EQ(page.find(m, at + 1), std::string::npos) << m;
    }
    EXPECT_NE(page.find("\"gardees\": 64, \"total\": 64"), std::string::npos);
}

// However long the trace, the page stays under 5 MB: the first thousand
// rows, the first lines only.
TEST(Chronogramme, HtmlPageStaysUnderItsBound)
{
    std::string t = fichierTemporaire("longue.log");
    {
        std::ofstream o(t);
        // Thousands of writers one after the other: a row each, lines that
        // differ, far more changes than the page may keep.
        long long us = 1800000000000000LL;
        for (int w = 0; w < 60000; ++w) {
            auto line = [&](const std::string& m) {
                o << "s : " << us / 1000000 << ": ms : " << us % 1000000 << ": " << m << "\n";
                us += 37;
            };
            line("j attends un access a la file d attente");
            line("j'attends un jeton semaphore");
            line("jai pris un jeton dans le semaphore");
            line("Redacteur (pid=" + std::to_string(10000 + w) + ") ecrit...");
            line("etat de la memoire partagee: nbLecteurs=0");
            line("Redacteur (pid=" + std::to_string(10000 + w) +
                 ") a fini d\x92"
                 "ecrire...");
        }
    }
    std::string f = fichierTemporaire("longue.html");
    Result r = run(bin("chronogramme"), withArgs({"--html", f, t}), seconds(120));
    std::remove(t.c_str());
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    std::string page = contenu(f);
    std::remove(f.c_str());
    EXPECT_LT(page.size(), 5u * 1000 * 1000);
    EXPECT_NE(page.find("\"total\": 360000"), std::string::npos);
    EXPECT_EQ(page.find("\"gardees\": 360000"), std::string::npos) << "not every line kept";
    EXPECT_NE(page.find("et 59000 autres rangees, que le dessin en texte montre"),
              std::string::npos);
    // The raw 0x92 of the writer's last line is no UTF-8: a replacement mark.
    EXPECT_NE(page.find("a fini d\\ufffdecrire..."), std::string::npos);
}

// Past its budget, the page cuts the rows into cells: fewer changes, the
// same holds where they last long enough, and the cell's size said.
TEST(Chronogramme, HtmlPagePastItsBudgetCutsRowsIntoCells)
{
    chrono::Model m;
    auto quiet =
        captureOutput([&] { ASSERT_TRUE(chrono::read_inputs({trace("tamponlifo.log")}, {}, m)); });
    EXPECT_EQ(quiet.second, "");
    std::string exact = chrono::draw_html(m);
    std::string cut = chrono::draw_html(m, 120);
    EXPECT_NE(exact.find("\"grain\": 0,"), std::string::npos);
    EXPECT_EQ(cut.find("\"grain\": 0,"), std::string::npos);
    auto changes = [](const std::string& page) {
        size_t n = 0;
        for (size_t p = page.find("\"ch\": \""); p != std::string::npos;
             p = page.find("\"ch\": \"", p + 1))
            n += page.find('"', p + 7) - (p + 7);
        return n;
    };
    EXPECT_LE(changes(cut), 120u);
    EXPECT_LT(changes(cut), changes(exact));
}

}  // namespace
