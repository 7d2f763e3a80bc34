// chronogramme: the timing diagram of a run, drawn from its trace lines.
//
// One row per actor (the father and the child of alterneur, each redacteur
// and each lecteur, the eight threads of tamponlifo and their stack), time in
// seconds from the first line: when each actor waits, and when it holds the
// semaphore 414 or the mutex, alone or, for readers, together. Below the
// rows, the order in which the holders took their turn and whether two of
// them ever held at the same time.
//
//     $ alterneur | tee alterneur.log
//     $ chronogramme alterneur.log
//     $ chronogramme redacteur1.log redacteur2.log lecteur1.log
//     $ tamponlifo | chronogramme --svg pile.svg
//     $ chronogramme --noyau noyau.jsonl --html pile.html tamponlifo.log
//
// With --noyau, a recording of microscope --enregistre is drawn beside the
// trace: the waits that the kernel saw and the trace does not say, apart,
// with the uncertainty of the sampling, and the values of the objects.
// --html writes a page to explore, --trace-event the Trace Event format of
// Perfetto and about:tracing.
//
// Both stamps are read: "s : <sec>: ms : <usec>: " and "<sec>:<usec>: ".
// Lines that are not trace lines of these programs are skipped.

#include "draw.h"
#include "read.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

void usage()
{
    // A table: kept as written.
    // clang-format off
    fputs("usage : chronogramme [--largeur N] [--svg FICHIER] [--html FICHIER]\n"
          "                    [--trace-event FICHIER] [--noyau ENREGISTREMENT]... [FICHIER...]\n"
          "\n"
          "Lit les lignes de trace de alterneur, redacteur, lecteur et tamponlifo\n"
          "dans les fichiers donnes (\"-\" ou aucun : l entree standard) et dessine\n"
          "le chronogramme : une rangee par acteur, le temps en secondes depuis la\n"
          "premiere ligne, quand chacun attend (-), tient (#) le semaphore ou le\n"
          "mutex, ou lit, seul ou avec d autres lecteurs (=). Un fichier par\n"
          "redacteur.\n"
          "\n"
          "  --largeur N     largeur du dessin (par defaut celle du terminal, 80 sinon)\n"
          "  --svg FICHIER   ecrit le dessin en SVG dans FICHIER (\"-\" : la sortie)\n"
          "  --html FICHIER  ecrit une page a explorer (zoom, curseur, lignes de trace)\n"
          "  --trace-event FICHIER\n"
          "                  ecrit le format Trace Event (Perfetto, about:tracing)\n"
          "  --noyau ENREGISTREMENT\n"
          "                  ajoute ce qu a vu le noyau (microscope --enregistre) : les\n"
          "                  attentes que la trace ne dit pas, les valeurs des objets\n"
          "\n"
          "Code de retour : 0, 1 sans aucune ligne de trace ou si un fichier est\n"
          "illisible, 2 pour un mauvais argument.\n",
          stdout);
    // clang-format on
}

[[noreturn]] void bad_argument(const std::string& line)
{
    fprintf(stderr, "chronogramme: %s\n", line.c_str());
    exit(2);
}

int terminal_width()
{
    if (const char* c = getenv("COLUMNS")) {
        char* end = nullptr;
        long v = strtol(c, &end, 10);
        if (*c && *end == '\0' && v > 0 && v < 10000)
            return static_cast<int>(v);
    }
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

bool write_all(FILE* f, const std::string& s)
{
    return fwrite(s.data(), 1, s.size(), f) == s.size();
}

// Writes `image` to `path` ("-": standard output); false after a French
// line on standard error.
bool write_file(const std::string& path, const std::string& image)
{
    if (path == "-") {
        if (!write_all(stdout, image) || fflush(stdout) != 0) {
            perror("chronogramme: sortie");
            return false;
        }
        return true;
    }
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        perror(("chronogramme: " + chrono::printable(path)).c_str());
        return false;
    }
    bool ok = write_all(f, image);
    if (fclose(f) != 0 || !ok) {
        perror(("chronogramme: " + chrono::printable(path)).c_str());
        return false;
    }
    return true;
}

int chronogramme(int argc, char** argv)
{
    std::vector<std::string> files, recordings;
    std::optional<std::string> svg, html, trace_event;
    std::optional<int> width;
    // --svg, --html, --trace-event: an option that takes a file name.
    auto file_option = [&](const std::string& a, int& i, const char* name,
                           std::optional<std::string>& into) {
        std::string opt = std::string("--") + name;
        if (a != opt && a.rfind(opt + "=", 0) != 0)
            return false;
        if (a == opt && i + 1 >= argc)
            bad_argument(opt + " attend un nom de fichier");
        into = a == opt ? argv[++i] : a.substr(opt.size() + 1);
        if (into->empty())
            bad_argument(opt + " attend un nom de fichier");
        return true;
    };
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (options && (a == "--help" || a == "-h")) {
            usage();
            if (fflush(stdout) != 0 || ferror(stdout)) {
                perror("chronogramme: sortie");
                return 1;
            }
            return 0;
        } else if (options && a == "--") {
            options = false;
        } else if (options && (file_option(a, i, "svg", svg) || file_option(a, i, "html", html) ||
                               file_option(a, i, "trace-event", trace_event))) {
            continue;
        } else if (options && (a == "--noyau" || a.rfind("--noyau=", 0) == 0)) {
            std::optional<std::string> r;
            if (a == "--noyau" && i + 1 >= argc)
                bad_argument("--noyau attend un enregistrement de microscope --enregistre");
            r = a == "--noyau" ? argv[++i] : a.substr(8);
            if (r->empty())
                bad_argument("--noyau attend un enregistrement de microscope --enregistre");
            recordings.push_back(*r);
        } else if (options && (a == "--largeur" || a.rfind("--largeur=", 0) == 0)) {
            if (a == "--largeur" && i + 1 >= argc)
                bad_argument("--largeur attend un nombre de colonnes");
            std::string v = a == "--largeur" ? argv[++i] : a.substr(10);
            char* end = nullptr;
            long n = strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 20 || n > 10000)
                bad_argument("largeur refusee : " + v + " (de 20 a 10000 colonnes)");
            width = static_cast<int>(n);
        } else if (options && a.size() > 1 && a[0] == '-') {
            bad_argument("option inconnue : " + a + " (voir chronogramme --help)");
        } else {
            files.push_back(a);
        }
    }
    // A recording alone is drawn without waiting for a terminal's input.
    if (files.empty() && (recordings.empty() || !isatty(STDIN_FILENO)))
        files.emplace_back("-");
    int to_stdout =
        (svg && *svg == "-") + (html && *html == "-") + (trace_event && *trace_event == "-");
    if (to_stdout > 1)
        bad_argument("une seule sortie sur \"-\" a la fois");

    chrono::Model model;
    model.keep_lines = html.has_value();
    if (!chrono::read_inputs(files, recordings, model))
        return 1;

    if (!svg && !html && !trace_event) {
        bool ok = true;
        chrono::draw_text(model, width ? *width : terminal_width(), [&](std::string_view piece) {
            ok = ok && fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
        });
        if (!ok || fflush(stdout) != 0) {
            perror("chronogramme: sortie");
            return 1;
        }
        return 0;
    }
    if (svg && !write_file(*svg, chrono::draw_svg(model)))
        return 1;
    if (html && !write_file(*html, chrono::draw_html(model)))
        return 1;
    if (trace_event && !write_file(*trace_event, chrono::draw_trace_event(model)))
        return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Out of memory is the one exception left.
    try {
        return chronogramme(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "chronogramme: %s\n", e.what());
        return 1;
    }
}
