// The guide (README.md and doc/*.md) as a reader follows it: every link and
// anchor resolves, and every recipe marked in a page runs as the page says,
// so that a recipe that stops working fails here. The marks are HTML
// comments, invisible on the page (doc/contributing.md describes them):
//
//     <!-- recette -->            before a ```sh block that runs to its end
//     <!-- recette statut=2 -->   in one terminal, its last command ending
//                                 with that status (0 by default); a page's
//                                 recipes run in one shell, in their order
//     <!-- sortie -->             before a ``` block: lines the last recipe
//                                 above prints, in this order, each number
//                                 standing for any number
//     <!-- sortie exacte -->      the same, numbers as they are
//     <!-- a la main : why -->    before a ```sh block the suite cannot run

#include "harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace harness;
namespace fs = std::filesystem;

namespace {

struct Page {
    std::string path;  // relative to the source tree: "doc/writers.md"
    std::vector<std::string> lines;
};

std::vector<Page> pages()
{
    std::vector<std::string> names{"README.md"};
    std::vector<std::string> docs;
    for (const fs::directory_entry& e : fs::directory_iterator(sourceDir() + "/doc"))
        if (e.path().extension() == ".md")
            docs.push_back("doc/" + e.path().filename().string());
    std::sort(docs.begin(), docs.end());
    names.insert(names.end(), docs.begin(), docs.end());
    std::vector<Page> v;
    for (const std::string& n : names) {
        std::ifstream in(sourceDir() + "/" + n);
        Page p{n, {}};
        for (std::string l; std::getline(in, l);)
            p.lines.push_back(l);
        v.push_back(std::move(p));
    }
    return v;
}

// A fenced block: its info string, its lines, and the mark just above it.
struct Block {
    size_t line = 0;  // of the opening fence, counting from 1
    std::string info;
    std::string mark;  // the comment's text, "" when there is none
    std::vector<std::string> body;
};

std::string trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<Block> blocks(const Page& p)
{
    std::vector<Block> v;
    for (size_t i = 0; i < p.lines.size(); ++i) {
        if (p.lines[i].rfind("```", 0) != 0)
            continue;
        Block b;
        b.line = i + 1;
        b.info = trim(p.lines[i].substr(3));
        size_t k = i;
        while (k > 0 && trim(p.lines[k - 1]).empty())
            --k;
        std::smatch m;
        static const std::regex comment("^<!--\\s*(.*?)\\s*-->$");
        if (k > 0 && std::regex_match(p.lines[k - 1], m, comment))
            b.mark = m[1];
        for (++i; i < p.lines.size() && p.lines[i].rfind("```", 0) != 0; ++i)
            b.body.push_back(p.lines[i]);
        v.push_back(std::move(b));
    }
    return v;
}

bool shell(const Block& b)
{
    std::string lang = b.info.substr(0, b.info.find(' '));
    return lang == "sh" || lang == "bash" || lang == "shell" || lang == "console";
}

bool isRecipe(const Block& b)
{
    return b.mark == "recette" || b.mark.rfind("recette ", 0) == 0;
}

bool isByHand(const Block& b)
{
    static const std::regex byHand("^a la main : .+");
    return std::regex_match(b.mark, byHand);
}

// The lines of a sortie block.
struct Shown {
    std::vector<std::string> lines;
    bool exact = false;  // numbers as they are, not any number
};

bool isShown(const Block& b)
{
    return b.mark == "sortie" || b.mark == "sortie exacte";
}

struct Recipe {
    size_t line = 0;
    std::string script;
    int status = 0;
    std::vector<Shown> outputs;  // the sortie blocks after it
};

// A page's recipes, run in its order as a reader follows it: in one folder
// and one IPC namespace, each finding what the ones above it left.
struct PageRecipes {
    std::string name;  // "writers": the page's name
    std::string page;
    std::vector<Recipe> recipes;
};

// In a failure report, the page rather than the bytes of the parameter.
void PrintTo(const PageRecipes& p, std::ostream* os)
{
    *os << p.page;
}

std::vector<PageRecipes> recipes()
{
    std::vector<PageRecipes> v;
    for (const Page& p : pages()) {
        std::string stem = fs::path(p.path).stem().string();
        std::replace(stem.begin(), stem.end(), '-', '_');
        PageRecipes pr{stem, p.path, {}};
        for (const Block& b : blocks(p)) {
            if (isRecipe(b) && shell(b)) {
                Recipe r;
                r.line = b.line;
                for (const std::string& l : b.body)
                    r.script += l + "\n";
                std::smatch m;
                static const std::regex status("statut=(\\d+)");
                if (std::regex_search(b.mark, m, status))
                    r.status = std::stoi(m[1]);
                pr.recipes.push_back(std::move(r));
            } else if (isShown(b) && !pr.recipes.empty()) {
                pr.recipes.back().outputs.push_back({b.body, b.mark == "sortie exacte"});
            }
        }
        if (!pr.recipes.empty())
            v.push_back(std::move(pr));
    }
    return v;
}

// ---- Marks -------------------------------------------------------------------

TEST(Guide, EveryShellBlockIsARecipeOrSaysWhyNot)
{
    std::string bad;
    for (const Page& p : pages()) {
        bool recipe_above = false;
        for (const Block& b : blocks(p)) {
            std::string at = p.path + ":" + std::to_string(b.line) + ": ";
            if (shell(b) && !isRecipe(b) && !isByHand(b))
                bad += at + "a ```" + b.info +
                       " block without <!-- recette --> or <!-- a la main : why -->\n";
            if (isRecipe(b) && !shell(b))
                bad += at + "<!-- recette --> above a block that is not ```sh\n";
            if (isShown(b) && !recipe_above)
                bad += at + "<!-- " + b.mark + " --> with no recipe above it in the page\n";
            if (!b.mark.empty() && !isRecipe(b) && !isByHand(b) && !isShown(b))
                bad += at + "unknown mark <!-- " + b.mark + " -->\n";
            recipe_above = recipe_above || isRecipe(b);
        }
    }
    EXPECT_EQ(bad, "");
}

// ---- Links -------------------------------------------------------------------

// The anchor GitHub gives a heading: lower case, punctuation dropped, blanks
// turned into hyphens; a repeated heading gets -1, -2...
std::set<std::string> anchors(const Page& p)
{
    std::set<std::string> v;
    std::map<std::string, int> seen;
    bool fenced = false;
    for (const std::string& l : p.lines) {
        if (l.rfind("```", 0) == 0)
            fenced = !fenced;
        size_t hashes = l.find_first_not_of('#');
        if (fenced || hashes == 0 || hashes > 6 || hashes == std::string::npos || l[hashes] != ' ')
            continue;
        std::string a;
        for (unsigned char c : trim(l.substr(hashes))) {
            if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80)
                a += static_cast<char>(std::tolower(c));
            else if (c == ' ')
                a += '-';
        }
        int n = seen[a]++;
        v.insert(n == 0 ? a : a + "-" + std::to_string(n));
    }
    return v;
}

// The prose of a page: fenced blocks and code spans left out, so that a
// "[x](y)" shown as code is no link.
std::string prose(const Page& p)
{
    std::string t;
    bool fenced = false;
    for (const std::string& l : p.lines) {
        if (l.rfind("```", 0) == 0) {
            fenced = !fenced;
            continue;
        }
        if (!fenced)
            t += l + "\n";
    }
    static const std::regex span("`[^`]*`");
    return std::regex_replace(t, span, "");
}

TEST(Guide, EveryLinkAndAnchorResolves)
{
    std::vector<Page> all = pages();
    std::map<std::string, std::set<std::string>> anchors_of;
    for (const Page& p : all)
        anchors_of[fs::weakly_canonical(sourceDir() + "/" + p.path).string()] = anchors(p);

    std::string bad;
    int links = 0;
    for (const Page& p : all) {
        std::string text = prose(p);
        static const std::regex link("\\]\\(([^)\\s]+)(\\s+\"[^\"]*\")?\\)");
        for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
            std::string target = (*it)[1];
            if (std::regex_search(target, std::regex("^[a-z]+:")))
                continue;  // http:, mailto: are not ours to check
            ++links;
            size_t hash = target.find('#');
            std::string file = target.substr(0, hash);
            std::string anchor = hash == std::string::npos ? "" : target.substr(hash + 1);
            fs::path dir = fs::path(sourceDir() + "/" + p.path).parent_path();
            std::string resolved =
                fs::weakly_canonical(file.empty() ? fs::path(sourceDir() + "/" + p.path)
                                                  : dir / file)
                    .string();
            if (!fs::exists(resolved)) {
                bad += p.path + ": " + target + ": no such file\n";
                continue;
            }
            if (anchor.empty())
                continue;
            auto a = anchors_of.find(resolved);
            if (a == anchors_of.end())
                bad += p.path + ": " + target + ": an anchor into a page that is not the guide\n";
            else if (!a->second.count(anchor))
                bad += p.path + ": " + target + ": no such heading\n";
        }
    }
    EXPECT_EQ(bad, "");
    EXPECT_GT(links, 20) << "the link pattern no longer finds the guide's links";
}

// ---- Recipes -----------------------------------------------------------------

// A line of a sortie block as a pattern: unless `exact`, each number stands
// for any number (stamps, pids and identifiers change from run to run), but
// not the digits that end a name ("c1", "SIGUSR1"); "…" stands for any text,
// and the typographic apostrophe also for the byte 0x92 that redacteur
// writes where its page shows one.
std::regex pattern(const std::string& shown, bool exact)
{
    auto digit = [&](size_t i) {
        return i < shown.size() && std::isdigit(static_cast<unsigned char>(shown[i]));
    };
    std::string re;
    for (size_t i = 0; i < shown.size();) {
        unsigned char c = static_cast<unsigned char>(shown[i]);
        if (digit(i)) {
            bool in_name = i > 0 && std::isalpha(static_cast<unsigned char>(shown[i - 1]));
            size_t end = i;
            while (digit(end))
                ++end;
            re += exact || in_name ? shown.substr(i, end - i) : "[0-9]+";
            i = end;
        } else if (shown.compare(i, 3, "…") == 0) {
            re += ".*";
            i += 3;
        } else if (shown.compare(i, 3, "’") == 0) {
            re += "(’|\\x92)";
            i += 3;
        } else {
            if (std::strchr("\\^$.|?*+()[]{}", c))
                re += '\\';
            re += static_cast<char>(c);
            ++i;
        }
    }
    return std::regex(re);
}

// Blanks at either end left out, a run of blanks or tabs taken as one: the
// columns of `ps` or a tab of /proc are not what a page is about.
std::string blanks(const std::string& s)
{
    std::string r;
    for (char c : trim(s)) {
        bool blank = c == ' ' || c == '\t';
        if (!blank)
            r += c;
        else if (r.back() != ' ')
            r += ' ';
    }
    return r;
}

// The first line of `shown` that the output lacks, in order; "" when all are there.
std::string missingLine(const Shown& shown, const std::string& output)
{
    std::vector<std::string> got = lines(output);
    for (std::string& g : got)
        g = blanks(g);
    size_t at = 0;
    for (const std::string& s : shown.lines) {
        std::string want = blanks(s);
        if (want.empty())
            continue;
        std::regex re = pattern(want, shown.exact);
        while (at < got.size() && !std::regex_match(got[at], re))
            ++at;
        if (at == got.size())
            return want;
        ++at;
    }
    return "";
}

class GuideRecipes : public testing::TestWithParam<PageRecipes> {};

// A line "@@fin 3 0" of the session: true for the marker `name`, its numbers
// in `numbers`.
bool marker(const std::string& line, const std::string& name, std::vector<long>& numbers)
{
    const std::string prefix = "@@" + name + " ";
    if (line.rfind(prefix, 0) != 0)
        return false;
    numbers.clear();
    std::istringstream in(line.substr(prefix.size()));
    for (long n; in >> n;)
        numbers.push_back(n);
    return true;
}

// What one recipe printed and how it ended, cut out of the page's session.
struct Ran {
    std::string out;
    int status = -1;                // -1: it never reached its end
    std::vector<int> failed_lines;  // lines of the session where a command failed
};

TEST_P(GuideRecipes, RunInOrderAndPrintWhatThePageShows)
{
    NEED_PRIVATE_IPC();
    if (sanitized())
        GTEST_SKIP() << "the guide's recipes run in the default build (the programs' own tests "
                        "cover the sanitizer builds)";
    const PageRecipes& pr = GetParam();
    // A folder of its own, where build/ is this build, as in the source
    // tree from which the guide's commands are typed.
    std::string dir = testing::TempDir() + "recettes-" + pr.name + "-" + std::to_string(getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::create_directory_symlink(buildDir(), dir + "/build");
    fs::create_symlink(sourceDir() + "/demo", dir + "/demo");

    // One shell for the whole page, as the reader's terminal: what a recipe
    // starts or sets is there for the next. Markers cut its output apart; a
    // command that fails, other than a recipe's last, is reported by line,
    // save a wait: its status is how the process it waited for ended.
    std::string script = "exec 2>&1\nset -o pipefail\ncd '" + dir +
                         "'\ntrap 's=$?; case $BASH_COMMAND in wait*) ;; "
                         "*) echo \"@@echec $LINENO $s\" ;; esac' ERR\n";
    int line = 4;
    std::vector<int> last_line;
    for (size_t i = 0; i < pr.recipes.size(); ++i) {
        script += "echo '@@debut " + std::to_string(i) + "'\n";
        line += 1;
        script += pr.recipes[i].script;
        line += static_cast<int>(lines(pr.recipes[i].script).size());
        last_line.push_back(line);
        script += "echo \"@@fin " + std::to_string(i) + " $?\"\n";
        line += 1;
    }
    // What still runs (or is stopped) at the end would be left in the
    // reader's terminal.
    script += "trap - ERR\nfor p in $(jobs -rp) $(jobs -sp); do\n"
              "  echo \"@@encore $(ps -o pid=,args= -p $p)\"; kill -9 $p\ndone\n";
    std::ofstream(dir + "/page.sh") << script;

    Options o;
    o.args = {dir + "/page.sh"};
    o.env = {"COLUMNS=80"};  // the width the pages are written for
    Result res = run("/bin/bash", o, seconds(240));
    ASSERT_TRUE(res.exited) << describe(res) << "\n" << res.out;

    std::vector<Ran> ran(pr.recipes.size());
    std::string left_running;
    Ran* current = nullptr;
    for (const std::string& l : lines(res.out)) {
        std::vector<long> n;
        if (marker(l, "debut", n) && n.size() == 1 && n[0] >= 0 &&
            static_cast<size_t>(n[0]) < ran.size())
            current = &ran[static_cast<size_t>(n[0])];
        else if (marker(l, "fin", n) && n.size() == 2 && current)
            current->status = static_cast<int>(n[1]);
        else if (marker(l, "echec", n) && n.size() == 2 && current)
            current->failed_lines.push_back(static_cast<int>(n[0]));
        else if (l.rfind("@@encore ", 0) == 0)
            left_running += l.substr(9) + "\n";
        else if (current)
            current->out += l + "\n";
    }
    for (size_t i = 0; i < pr.recipes.size(); ++i) {
        const Recipe& r = pr.recipes[i];
        std::string where = pr.page + ":" + std::to_string(r.line) + "\n" + r.script;
        ASSERT_EQ(ran[i].status, r.status) << where << "printed:\n" << ran[i].out;
        for (int f : ran[i].failed_lines)
            EXPECT_EQ(f, last_line[i]) << where << "a command before the last failed\n"
                                       << ran[i].out;
        for (const Shown& shown : r.outputs)
            EXPECT_EQ(missingLine(shown, ran[i].out), "") << where << "printed:\n" << ran[i].out;
    }
    EXPECT_EQ(left_running, "") << pr.page << ": processes left running at the end of the page";
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Guide, GuideRecipes, testing::ValuesIn(recipes()),
                         [](const testing::TestParamInfo<PageRecipes>& i) { return i.param.name; });

// The patterns of a sortie block, on output the programs really print.
TEST(Guide, ShownLinesMatchNumbersAnywhereButTextExactly)
{
    const std::string printed =
        "s : 1797935522: ms : 808338: j attends un access a la file d "
        "attente\ns : 1797935528: ms : 4: Redacteur (pid=77) a fini "
        "d\x92"
        "ecrire...\n la memoire 3 existe, je la detruit...\n2\n   77 c1\n   78 p1\n";
    const struct Case {
        Shown shown;
        bool found;
    } cases[] = {
        {{{"s : 1766372200: ms : 104211: j attends un access a la file d attente"}}, true},
        {{{"s : 1766372206: ms : 104503: Redacteur (pid=5001) a fini d’ecrire..."}}, true},
        {{{" la memoire 0 existe, je la detruit..."}}, true},
        {{{"s : 1: ms : 4: Redacteur (pid=5001) a fini d’ecrire...",
           "s : …: j attends un access…"}},
         false},
        {{{"s : 1: ms : 2: j attends un acces a la file d attente"}}, false},
        {{{"la memoire 3 est deja detruite..."}}, false},
        {{{"2"}, true}, true},
        {{{"1"}, true}, false},
        {{{" la memoire 0 existe, je la detruit..."}, true}, false},
        {{{"la  memoire\t3 existe, je la detruit..."}, true}, true},
        {{{"4243 c1", "4244 p1"}}, true},
        {{{"4243 c2"}}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(missingLine(c.shown, printed).empty(), c.found) << c.shown.lines.front();
}

}  // namespace
