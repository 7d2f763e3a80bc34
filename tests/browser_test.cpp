// chronogramme's page in a real browser: the system's chromium, headless,
// driven by playwright-core (tests/browser/page.mjs) over recorded runs. The
// page loads with no error and fetches nothing; its rows are there; zoom
// narrows the span shown; the cursor at a known instant shows the known
// states and values; a hover and a focused row show the exact trace lines.
// A screenshot is left in the build folder for a person to look at.

#include "harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace harness;

namespace {

std::string trace(const std::string& name)
{
    return sourceDir() + "/tests/expected/chronogramme/traces/" + name;
}

// A program of PATH, or "".
std::string surLeChemin(const std::string& nom)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');) {
        std::string p = d + "/" + nom;
        if (!d.empty() && access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

// Why the browser cases cannot run here, or "".
std::string pasDeNavigateur(std::string& node, std::string& chromium)
{
    node = surLeChemin("node");
    if (node.empty())
        return "node is not installed (apt-get install nodejs npm)";
    if (!std::filesystem::exists(sourceDir() + "/tests/browser/node_modules/playwright-core"))
        return "the browser driver is not installed (cd tests/browser && npm ci)";
    chromium = surLeChemin("chromium");
    if (chromium.empty())
        return "chromium is not installed (apt-get install chromium)";
    return "";
}

#define NEED_BROWSER(node, chromium)                            \
    std::string node, chromium;                                 \
    do {                                                        \
        std::string pourquoi = pasDeNavigateur(node, chromium); \
        if (!pourquoi.empty())                                  \
            GTEST_SKIP() << pourquoi;                           \
    } while (0)

std::string dossier()
{
    std::string d = buildDir() + "/tests/browser";
    std::filesystem::create_directories(d);
    return d;
}

// The page of `args` drawn by chronogramme into the build folder.
std::string page(const std::string& nom, std::vector<std::string> args)
{
    std::string f = dossier() + "/" + nom + ".html";
    args.insert(args.begin(), {"--html", f});
    Result r = run(bin("chronogramme"), withArgs(args), seconds(60));
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    return f;
}

// What the driver saw of the page, doing `actions` on it.
Json regarde(const std::string& node, const std::string& chromium, const std::string& f,
             std::vector<std::string> actions)
{
    std::string profil = dossier() + "/profil-" + std::to_string(getpid()) + "-" +
                         testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(profil);
    std::filesystem::create_directories(profil);
    std::vector<std::string> args{sourceDir() + "/tests/browser/page.mjs",
                                  "--page",
                                  f,
                                  "--chromium",
                                  chromium,
                                  "--profil",
                                  profil};
    args.insert(args.end(), actions.begin(), actions.end());
    Result r = run(node, withArgs(args), seconds(120));
    std::filesystem::remove_all(profil);
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r) << r.err;
    return parseJson(r.out.empty() ? "{}" : r.out);
}

std::vector<std::string> texts(const Json& l)
{
    std::vector<std::string> v;
    for (const Json& x : l.l())
        v.push_back(x.s());
    return v;
}

std::string ligne(const std::string& fichier, const std::string& contient)
{
    std::ifstream in(fichier);
    for (std::string l; std::getline(in, l);)
        if (l.find(contient) != std::string::npos)
            return l;
    return "";
}

// The eight threads around the mutex, with the kernel's side: the page
// loads, holds its rows, zooms, reads the cursor, shows a hold's lines.
TEST(Navigateur, PageOfTamponlifoWithTheKernelSide)
{
    NEED_BROWSER(node, chromium);
    std::string f = page(
        "tamponlifo", {"--noyau", trace("noyau/tamponlifo.jsonl"), trace("noyau/tamponlifo.log")});
    // c4 holds the mutex last, from 14 s to 16 s of the run; at 1 s p2
    // holds it and the other seven wait, on the mutex as the kernel sees.
    Json j = regarde(node, chromium, f,
                     {"--curseur", "1", "--survol", "c4", "15", "--focus", "p2", "--capture",
                      dossier() + "/chronogramme.png"});
    EXPECT_TRUE(j["erreurs"].l().empty()) << texts(j["erreurs"]).front();
    EXPECT_TRUE(j["requetes"].l().empty()) << "nothing fetched";
    EXPECT_EQ(j["titre"].s(), "chronogramme : 8 acteurs sur 16,128 s");
    EXPECT_EQ(
        texts(j["rangees"]),
        (std::vector<std::string>{"c1", "noyau", "p1", "noyau", "p2", "noyau", "p3", "noyau", "p4",
                                  "noyau", "c2", "noyau", "c3", "noyau", "c4", "noyau", "pile"}));
    EXPECT_NE(j["legende"].s().find("attend le mutex (vu du noyau)"), std::string::npos);

    // Zoom narrows the span: by the key, the button, the wheel; 0 shows all.
    auto largeur = [](const Json& v) { return v.l()[1].n() - v.l()[0].n(); };
    double tout = largeur(j["vue"]);
    EXPECT_NEAR(tout, 16.128, 0.01);
    EXPECT_NEAR(largeur(j["vue_touche"]), tout / 2, 0.01);
    EXPECT_NEAR(largeur(j["vue_bouton"]), tout / 4, 0.01);
    EXPECT_GT(largeur(j["vue_molette"]), largeur(j["vue_bouton"]));
    EXPECT_NEAR(largeur(j["vue_tout"]), tout, 0.01);

    // The cursor, within a pixel of 1 s.
    std::string c = j["curseur"].s();
    EXPECT_NE(c.find("  p2 : tient le semaphore ou le mutex\n"), std::string::npos) << c;
    EXPECT_NE(c.find("  c1 : attend\n  c1, vu du noyau : attend le mutex\n"), std::string::npos)
        << c;
    EXPECT_NE(c.find("  pile : 0 element dans la pile"), std::string::npos) << c;

    // The hover: c4's hold with its exact lines, stamps and all.
    std::string b = j["infobulle"].s();
    EXPECT_EQ(b.rfind("c4 : tient le semaphore ou le mutex de ", 0), 0u) << b;
    for (const char* m : {"consommateur c4 obtient P(mutex)...", "c4 retire...",
                          "c4 a fini de retirer...", "consommateur c4 demande V(mutex)..."}) {
        std::string l = ligne(trace("noyau/tamponlifo.log"), m);
        ASSERT_FALSE(l.empty()) << m;
        EXPECT_NE(b.find("\n" + l + "\n"), std::string::npos) << l << "\nin\n" << b;
    }
    // A focused row: the arrow selects its first hold.
    std::string s = j["selection"].s();
    EXPECT_EQ(s.rfind("p2 : tient le semaphore ou le mutex de 0", 0), 0u) << s;
    EXPECT_NE(s.find(ligne(trace("noyau/tamponlifo.log"), "producteur p2 obtient P(mutex)")),
              std::string::npos)
        << s;
    EXPECT_TRUE(std::filesystem::exists(dossier() + "/chronogramme.png"));
}

// The father's untraced take and the token's value, at known instants.
TEST(Navigateur, PageOfAlterneurShowsTheFathersTakeAndTheValue)
{
    NEED_BROWSER(node, chromium);
    std::string f = page("alterneur",
                         {"--noyau", trace("noyau/alterneur.jsonl"), trace("noyau/alterneur.log")});
    // At 3,4 s the child holds the token and the father waits for it.
    Json j = regarde(node, chromium, f, {"--curseur", "3.4"});
    EXPECT_TRUE(j["erreurs"].l().empty()) << texts(j["erreurs"]).front();
    std::string c = j["curseur"].s();
    EXPECT_NE(c.find(", vu du noyau : attend le jeton 414\n"), std::string::npos) << c;
    EXPECT_NE(c.find("  valeur 414 : 0 (1 en attente)"), std::string::npos) << c;
    EXPECT_NE(j["legende"].s().find("a change entre deux echantillons"), std::string::npos);
}

// The same run seen on the kernel's events: every change is at its time, so
// the legend says nothing of changes between two samples.
TEST(Navigateur, PageOnEventsHasNoSpanBetweenTwoSamples)
{
    NEED_BROWSER(node, chromium);
    std::ifstream in(trace("noyau/alterneur.jsonl"));
    std::string r = dossier() + "/alterneur-evenements.jsonl";
    std::ofstream out(r);
    for (std::string l; std::getline(in, l);) {
        Json x = parseJson(l);
        if (x.has("source")) {
            l = "{\"format\": \"microscope-enregistrement\", \"version\": 1, "
                "\"source\": \"evenements\", \"horloge\": \"gettimeofday\", \"us\": " +
                std::to_string(static_cast<int64_t>(x["us"].n())) + "}";
        } else if (x.has("depuis") && !x["depuis"].nul()) {
            std::size_t d = l.find("\"depuis\": ");
            l.replace(d, l.find(',', d) - d, "\"depuis\": null");
        }
        out << l << "\n";
    }
    out.close();
    std::string f = page("alterneur-evenements", {"--noyau", r, trace("noyau/alterneur.log")});
    Json j = regarde(node, chromium, f, {"--curseur", "3.4"});
    EXPECT_TRUE(j["erreurs"].l().empty()) << texts(j["erreurs"]).front();
    std::string legende = j["legende"].s();
    EXPECT_NE(legende.find("attend le jeton 414 (vu du noyau)"), std::string::npos) << legende;
    EXPECT_EQ(legende.find("entre deux echantillons"), std::string::npos) << legende;
}

}  // namespace
