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
    fputs("usage : chronogramme [--largeur N] [--svg FICHIER] [FICHIER...]\n"
          "\n"
          "Lit les lignes de trace de alterneur, redacteur, lecteur et tamponlifo\n"
          "dans les fichiers donnes (\"-\" ou aucun : l entree standard) et dessine\n"
          "le chronogramme : une rangee par acteur, le temps en secondes depuis la\n"
          "premiere ligne, quand chacun attend (-), tient (#) le semaphore ou le\n"
          "mutex, ou lit avec d autres lecteurs (=). Un fichier par redacteur.\n"
          "\n"
          "  --largeur N     largeur du dessin (par defaut celle du terminal, 80 sinon)\n"
          "  --svg FICHIER   ecrit le dessin en SVG dans FICHIER (\"-\" : la sortie)\n"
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

int chronogramme(int argc, char** argv)
{
    std::vector<std::string> files;
    std::optional<std::string> svg;
    std::optional<int> width;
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
        } else if (options && (a == "--svg" || a.rfind("--svg=", 0) == 0)) {
            if (a == "--svg" && i + 1 >= argc)
                bad_argument("--svg attend un nom de fichier");
            svg = a == "--svg" ? argv[++i] : a.substr(6);
            if (svg->empty())
                bad_argument("--svg attend un nom de fichier");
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
    if (files.empty())
        files.emplace_back("-");

    chrono::Model model;
    if (!chrono::read_inputs(files, model))
        return 1;

    if (!svg) {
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
    std::string image = chrono::draw_svg(model);
    if (*svg == "-") {
        if (!write_all(stdout, image) || fflush(stdout) != 0) {
            perror("chronogramme: sortie");
            return 1;
        }
        return 0;
    }
    FILE* f = fopen(svg->c_str(), "w");
    if (!f) {
        perror(("chronogramme: " + chrono::printable(*svg)).c_str());
        return 1;
    }
    bool ok = write_all(f, image);
    if (fclose(f) != 0 || !ok) {
        perror(("chronogramme: " + chrono::printable(*svg)).c_str());
        return 1;
    }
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
