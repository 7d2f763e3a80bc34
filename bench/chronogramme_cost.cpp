// Chronogramme at any size: traces of 20,000 to 1,280,000 lines (doubling),
// made here, drawn as text, as SVG and as the page to explore, each run timed
// against one awk pass over the same file in the same run, with its peak
// resident memory. The cost of drawing should grow with the trace and no
// faster; the page of the longest is also opened in chromium.
//
// A trace is a run of tamponlifo repeated: eight threads that ask for the
// mutex, then hold it in turn while they deposit or remove, with stamps that
// go on from one run to the next. Its holds last 20 ms instead of 2 s so that
// the longest trace spans under an hour, like one long session.

#include "bench.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>
#include <variant>

namespace bench {
namespace {

constexpr long kFirst = 20000;
constexpr long kLast = 1280000;
constexpr long kReference = 80000;  // the time per line of kLast is read against this

// Writes exactly `lines` trace lines; false when the file cannot be written.
bool write_trace(const std::string& path, long lines)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    static const char* const names[8] = {"p1", "p2", "c3", "p3", "p4", "c1", "c2", "c4"};
    long long t = 1797910813402950LL;  // µs
    long written = 0;
    unsigned seed = 12345;
    auto line = [&](long long us, const std::string& text) {
        if (written < lines) {
            fprintf(f, "%lld:%lld: %s\n", us / 1000000, us % 1000000, text.c_str());
            ++written;
        }
    };
    while (written < lines) {
        // Threads start in creation order but reach the mutex in a varying order.
        int order[8];
        for (int i = 0; i < 8; ++i)
            order[i] = i;
        for (int i = 7; i > 0; --i) {
            seed = seed * 1103515245u + 12345u;
            int j = static_cast<int>((seed >> 16) % static_cast<unsigned>(i + 1));
            std::swap(order[i], order[j]);
        }
        for (int i = 0; i < 8; ++i) {
            const std::string n = names[order[i]];
            const std::string who = (n[0] == 'p' ? "producteur " : "consommateur ") + n;
            // A start line is stamped before the previous thread's request.
            line(t + 7 * i, "debut du thread " + who + " ");
            line(t + 300 + 30 * i, who + " demande P(mutex)...");
        }
        t += 600;
        for (int k : order) {
            const std::string n = names[k];
            const bool p = n[0] == 'p';
            const std::string who = (p ? "producteur " : "consommateur ") + n;
            line(t, who + " obtient P(mutex)...");
            line(t + 1, n + (p ? " depose..." : " retire..."));
            t += 20000;
            line(t, n + (p ? " a fini de deposer." : " a fini de retirer..."));
            line(t + 10, who + " demande V(mutex)...");
            line(t + 25, who + " obtient V(mutex)...");
            line(t + 26, "fin du thread " + who);
            t += 90;
        }
        t += 1000;
    }
    return fclose(f) == 0;
}

struct Run {
    bool ok = false;
    double wall = NAN;    // ns
    double rss_kb = NAN;  // peak resident memory
};

// Runs argv, stdout to `out` (or /dev/null), stopped by the kernel past
// `cpu_s` seconds of processor time so that a slow drawing cannot stall the
// bench.
Run timed(const std::vector<std::string>& argv, const std::string& out, int cpu_s)
{
    Run r;
    long long start = now();
    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        rlimit lim{static_cast<rlim_t>(cpu_s), static_cast<rlim_t>(cpu_s + 1)};
        setrlimit(RLIMIT_CPU, &lim);
        int null = open("/dev/null", O_RDWR);
        int o = out.empty() ? null : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(o, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
    }
    r.wall = static_cast<double>(now() - start);
    r.rss_kb = static_cast<double>(ru.ru_maxrss);
    r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return r;
}

struct Size {
    long lines = 0;
    std::vector<double> awk, text, svg, html;  // wall times, ns
    double text_rss = NAN, svg_rss = NAN;
    double svg_bytes = NAN, html_bytes = NAN;
};

// A program of PATH, or "".
std::string on_path(const std::string& name)
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string p = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(p.c_str(), X_OK) == 0)
            return p;
        at = end + 1;
    }
    return "";
}

// The page opened in headless chromium by the tests' driver: from the start
// of the load to the first drawing, in ms; or why it was not measured.
std::variant<double, std::string> open_page(const std::string& page, const std::string& dir)
{
    std::string source = BENCH_RESULTS;
    source.resize(source.rfind("/bench/"));
    std::string node = on_path("node"), chromium = on_path("chromium");
    std::string driver = source + "/tests/browser/page.mjs";
    if (node.empty() || chromium.empty())
        return std::string(
            "not measured: needs node and chromium (apt-get install nodejs npm chromium)");
    if (access((source + "/tests/browser/node_modules/playwright-core").c_str(), F_OK) != 0)
        return std::string("not measured: needs the driver (cd tests/browser && npm ci)");
    std::string profile = dir + "/chromium-profile";
    std::filesystem::create_directories(profile);
    std::string out = dir + "/open.json";
    Run r = timed({node, driver, "--page", page, "--chromium", chromium, "--profil", profile}, out,
                  120);
    std::filesystem::remove_all(profile);
    FILE* f = fopen(out.c_str(), "r");
    std::string json;
    if (f) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            json.append(buf, n);
        fclose(f);
    }
    unlink(out.c_str());
    size_t at = json.find("\"ouverture_ms\":");
    if (!r.ok || at == std::string::npos)
        return std::string("not measured: the driver failed");
    return std::strtod(json.c_str() + at + 15, nullptr);
}

std::string count(long n)
{
    std::string s = std::to_string(n);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3)
        s.insert(static_cast<size_t>(i), ",");
    return s;
}

std::string per_line(double ns, long lines)
{
    return format("%.0f ns", ns / static_cast<double>(lines));
}

// The awk that PATH gives, by the name of what it links to (mawk, gawk...).
std::string which_awk()
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::error_code e;
        auto real = std::filesystem::canonical(dirs.substr(at, end - at) + "/awk", e);
        if (!e)
            return real.filename().string();
        at = end + 1;
    }
    return "awk";
}

}  // namespace

std::string chronogramme_cost(const Config& c, const std::string& dir)
{
    const std::string chrono = program("chronogramme");
    const std::string big = count(kLast);
    const std::string text_name = "Chronogramme: text of " + big + " lines";
    const std::string svg_name = "Chronogramme: SVG of " + big + " lines";
    const std::string html_name = "Chronogramme: page (HTML) of " + big + " lines";
    if (!executable(chrono)) {
        missing(text_name, "≤ 2× `awk`", "not built");
        missing(svg_name, "≤ 2× `awk`", "not built");
        missing(html_name, "≤ 2× `awk`", "not built");
        return "";
    }
    progress("chronogramme at every size, text, SVG and page, against awk");

    std::map<long, Size> sizes;
    long text_stop = 0, svg_stop = 0,
         html_stop = 0;  // the size whose drawing was stopped or failed
    std::variant<double, std::string> opened = std::string("not measured");
    for (long n = kFirst; n <= kLast; n *= 2) {
        Size& s = sizes[n];
        s.lines = n;
        std::string trace = dir + "/chrono-" + std::to_string(n) + ".log";
        std::string picture = dir + "/chrono-" + std::to_string(n) + ".svg";
        std::string page = dir + "/chrono-" + std::to_string(n) + ".html";
        if (!write_trace(trace, n)) {
            progress("could not write " + trace);
            break;
        }
        // Interleaved, so that the reference sees the machine as the tool does.
        for (int r = 0; r < c.chrono_runs; ++r) {
            Run a =
                timed({"awk", "{ n += length($0) } END { print n }", trace}, "", c.chrono_cpu_s);
            if (a.ok)
                s.awk.push_back(a.wall);
            if (!text_stop) {
                Run t = timed({chrono, "--largeur", "120", trace}, "", c.chrono_cpu_s);
                text_stop = t.ok ? 0 : n;
                if (t.ok) {
                    s.text.push_back(t.wall);
                    s.text_rss = std::isnan(s.text_rss) ? t.rss_kb : std::max(s.text_rss, t.rss_kb);
                }
            }
            if (!svg_stop) {
                Run g = timed({chrono, "--svg", picture, trace}, "", c.chrono_cpu_s);
                svg_stop = g.ok ? 0 : n;
                if (g.ok) {
                    s.svg.push_back(g.wall);
                    s.svg_rss = std::isnan(s.svg_rss) ? g.rss_kb : std::max(s.svg_rss, g.rss_kb);
                    struct stat sb {};
                    if (stat(picture.c_str(), &sb) == 0)
                        s.svg_bytes = static_cast<double>(sb.st_size);
                }
            }
            if (!html_stop) {
                Run h = timed({chrono, "--html", page, trace}, "", c.chrono_cpu_s);
                html_stop = h.ok ? 0 : n;
                if (h.ok) {
                    s.html.push_back(h.wall);
                    struct stat sb {};
                    if (stat(page.c_str(), &sb) == 0)
                        s.html_bytes = static_cast<double>(sb.st_size);
                }
            }
        }
        if (n == kLast && !html_stop)
            opened = open_page(page, dir);
        unlink(trace.c_str());
        unlink(picture.c_str());
        unlink(page.c_str());
        progress("  " + count(n) + " lines: awk " + duration(median(s.awk)) + ", text " +
                 duration(median(s.text)) + ", SVG " + duration(median(s.svg)) + ", page " +
                 duration(median(s.html)));
    }

    const Size& last = sizes[kLast];
    const Size& ref = sizes[kReference];
    const Size& half = sizes[kLast / 2];
    // Once a size is stopped (or fails), the larger ones are not drawn.
    auto why = [&](long at) {
        return "not measured: stopped at " + count(at) +
               format(" lines (over %d s of processor time, or failed)", c.chrono_cpu_s);
    };
    const std::string text_why = why(text_stop), svg_why = why(svg_stop), html_why = why(html_stop);
    double awk = median(last.awk);
    auto time_rows = [&](const std::string& name, const std::string& kind,
                         const std::vector<double>& t, const std::vector<double>& t_ref,
                         const std::string& stopped) {
        const std::string target = "≤ 2× `awk`";
        if (t.empty() || std::isnan(awk)) {
            missing(name, target, t.empty() ? stopped : "awk did not run");
        } else {
            double m = median(t);
            rows.push_back(
                {name, format("median %s (n=%zu)", duration(m).c_str(), t.size()),
                 "one `awk` pass over the same file (" + which_awk() + "): " + duration(awk),
                 ratio(m / awk), target, verdict(m <= 2 * awk)});
        }
        const std::string pl_name =
            "Chronogramme: " + kind + ", time per line at " + big + " lines";
        const std::string pl_target = "≤ 1.5× at " + count(kReference);
        if (t.empty() || t_ref.empty())
            return missing(pl_name, pl_target, stopped);
        double a = median(t) / static_cast<double>(kLast);
        double b = median(t_ref) / static_cast<double>(kReference);
        rows.push_back(
            {pl_name, per_line(median(t), kLast),
             "at " + count(kReference) + " lines: " + per_line(median(t_ref), kReference),
             ratio(a / b), pl_target, verdict(a <= 1.5 * b)});
    };
    auto memory_row = [&](const std::string& kind, double rss, double rss_half,
                          const std::string& stopped) {
        const std::string name = "Chronogramme: " + kind + ", peak memory at " + big + " lines";
        const std::string target = "< 100 bytes a line, growing linearly";
        if (std::isnan(rss) || std::isnan(rss_half))
            return missing(name, target, stopped);
        double bytes = rss * 1024 / static_cast<double>(kLast);
        // Linear growth at most doubles the peak when the trace doubles.
        double growth = rss / rss_half;
        rows.push_back({name, kilobytes(rss) + format(", %.0f bytes a line", bytes),
                        "at " + count(kLast / 2) + " lines: " + kilobytes(rss_half), ratio(growth),
                        target, verdict(bytes < 100 && growth <= 2.1)});
    };
    time_rows(text_name, "text", last.text, ref.text, text_why);
    time_rows(svg_name, "SVG", last.svg, ref.svg, svg_why);
    time_rows(html_name, "page", last.html, ref.html, html_why);
    memory_row("text", last.text_rss, half.text_rss, text_why);
    memory_row("SVG", last.svg_rss, half.svg_rss, svg_why);
    auto size_row = [&](const char* what, double bytes, double most, const char* target,
                        const std::string& why) {
        const std::string name =
            std::string("Chronogramme: size of the ") + what + " of " + big + " lines";
        if (std::isnan(bytes))
            missing(name, target, why);
        else
            rows.push_back(
                {name, kilobytes(bytes / 1024), "—", "—", target, verdict(bytes < most)});
    };
    size_row("SVG", last.svg_bytes, 2e6, "< 2 MB", svg_why);
    size_row("page", last.html_bytes, 5e6, "< 5 MB", html_why);
    const std::string open_name = "Chronogramme: the page of " + big + " lines opened in chromium";
    if (const double* ms = std::get_if<double>(&opened))
        rows.push_back({open_name, format("%.0f ms", *ms), "from the load to the first drawing",
                        "—", "< 3 s", verdict(*ms < 3000)});
    else
        missing(open_name, "< 3 s", std::get<std::string>(opened));

    // Every size, for the results file.
    std::string t = "| Lines | `awk` | Text | Text per line | Text peak | SVG | SVG per line | "
                    "SVG peak | SVG size | Page | Page size |\n"
                    "|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const auto& [lines, s] : sizes) {
        const long n = lines;  // a lambda cannot capture a structured binding in C++17
        auto cell_t = [&](const std::vector<double>& v) {
            return v.empty() ? "—" : duration(median(v));
        };
        auto cell_pl = [&](const std::vector<double>& v) {
            return v.empty() ? std::string("—") : per_line(median(v), n);
        };
        auto cell_m = [&](double kb) {
            return std::isnan(kb) ? std::string("—")
                                  : kilobytes(kb) + format(" (%.0f B/line)",
                                                           kb * 1024 / static_cast<double>(n));
        };
        t += "| " + count(n) + " | " + cell_t(s.awk) + " | " + cell_t(s.text) + " | " +
             cell_pl(s.text) + " | " + cell_m(s.text_rss) + " | " + cell_t(s.svg) + " | " +
             cell_pl(s.svg) + " | " + cell_m(s.svg_rss) + " | " +
             (std::isnan(s.svg_bytes) ? std::string("—") : kilobytes(s.svg_bytes / 1024)) + " | " +
             cell_t(s.html) + " | " +
             (std::isnan(s.html_bytes) ? std::string("—") : kilobytes(s.html_bytes / 1024)) +
             " |\n";
    }
    return t;
}

}  // namespace bench
