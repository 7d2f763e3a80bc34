// microscope: the kernel's side of a run, live. The IPC objects of the
// programs' keys (414, 417, 416 and segment 115), the processes of the
// programs in this IPC namespace with, per thread, what it is blocked in and
// on what, their signals caught, blocked and pending, and a journal of what
// changes, a lost unit flagged: each change as the kernel's events tell it,
// where it allows them (root, BTF), otherwise from one sample to the next.
//
//     $ microscope                   full screen, q to quit
//     $ microscope --journal         the journal only, as it happens
//     $ microscope --une-fois        one snapshot as text
//     $ microscope --json            one snapshot as JSON
//     $ microscope --enregistre F    also records each change to F (JSON lines)
//
// Run it in the IPC namespace of the programs (the same shell, or a
// ./demo --ici). It only looks: it creates, sets and removes nothing.
// A bad argument: one line, status 2; /proc or IPC unreadable, or the
// events refused to --evenements: status 1.

#include "direct.h"
#include "ecran.h"
#include "lecture.h"
#include "modele.h"
#include "sortie.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

using namespace microscope;

namespace {

constexpr int kPeriodeDefaut = 100;
constexpr int kPeriodeMin = 10;
constexpr int kPeriodeMax = 60000;

volatile sig_atomic_t fin = 0;

void arrete(int)
{
    fin = 1;
}

void usage()
{
    fputs("usage : microscope [--journal | --une-fois | --json] [--periode MS]\n"
          "                  [--evenements | --echantillons] [--enregistre FICHIER]\n"
          "\n"
          "Montre en direct, dans l espace de noms IPC courant, ce que tient le noyau :\n"
          "les objets des cles 414, 417, 416 et 115 (valeur, attentes, dernier pid),\n"
          "les processus des programmes et, pour chaque thread, ce qu il attend, leurs\n"
          "signaux interceptes, bloques et en attente, et le journal des changements.\n"
          "\n"
          "  microscope               plein ecran (q pour quitter)\n"
          "  microscope --journal     seulement le journal, au fil de l eau\n"
          "  microscope --une-fois    un instantane en texte, puis fin\n"
          "  microscope --json        un instantane en JSON, puis fin\n"
          "  --periode MS             un echantillon toutes les MS millisecondes\n"
          "                           (de 10 a 60000, 100 par defaut)\n"
          "  --evenements             les evenements du noyau (eBPF) ou rien : si le noyau\n"
          "                           les refuse, le dit et finit avec le code 1\n"
          "  --echantillons           echantillonner meme quand le noyau permettrait les\n"
          "                           evenements\n"
          "\n"
          "En root (ou avec CAP_BPF et CAP_PERFMON), le journal et l ecran suivent les\n"
          "evenements du noyau : chaque prise, don, attente, reveil et signal, a l heure\n"
          "des lignes de trace. Ailleurs ils echantillonnent, et le disent en une ligne.\n"
          "  --enregistre FICHIER     ecrit aussi chaque changement dans FICHIER, une\n"
          "                           ligne JSON chacun, a l heure des lignes de trace\n"
          "                           (avec l ecran ou le journal)\n"
          "\n"
          "Il ne cree, ne modifie et ne detruit rien.\n"
          "Code de retour : 0, 2 pour un mauvais argument, 1 si /proc ou les objets IPC\n"
          "sont illisibles.\n",
          stdout);
}

[[noreturn]] void mauvais_argument(const std::string& ligne)
{
    fprintf(stderr, "microscope: %s\n", ligne.c_str());
    exit(2);
}

int periode(const std::string& texte)
{
    if (texte.empty() || texte.size() > 6 ||
        texte.find_first_not_of("0123456789") != std::string::npos)
        mauvais_argument("periode invalide : " + texte + " (de 10 a 60000 millisecondes)");
    long v = std::strtol(texte.c_str(), nullptr, 10);  // six digits at most
    if (v < kPeriodeMin || v > kPeriodeMax)
        mauvais_argument("periode invalide : " + texte + " (de 10 a 60000 millisecondes)");
    return static_cast<int>(v);
}

// Output that could not be written (a full disk, a closed pipe) is an error.
bool sortieEnPanne()
{
    if (fflush(stdout) == 0 && !ferror(stdout))
        return false;
    perror("microscope: sortie standard");
    return true;
}

int rapporte(const Lecteur& l)
{
    for (const std::string& e : l.erreurs())
        fprintf(stderr, "%s\n", e.c_str());
    return l.erreurs().empty() ? 0 : 1;
}

// The journal on standard output, a line as soon as it is known.
int journal(Lecteur& lecteur, Direct& direct)
{
    struct sigaction sa = {};
    sa.sa_handler = arrete;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &sa, nullptr);

    using horloge = std::chrono::steady_clock;
    const auto depart = horloge::now();
    std::set<std::string> dites;  // errors already reported
    auto ecrit = [&](const std::vector<std::string>& lignes) {
        for (const std::string& l : lignes)
            printf("%s\n", l.c_str());
        for (const std::string& e : lecteur.erreurs())
            if (dites.insert(e).second)
                fprintf(stderr, "%s\n", e.c_str());
    };
    std::vector<std::string> premieres = direct.debut();
    if (!direct.procLisible())
        return rapporte(lecteur);
    ecrit(premieres);
    if (sortieEnPanne())
        return 1;

    const int periode_ms = direct.periode();
    timespec prochain;
    clock_gettime(CLOCK_MONOTONIC, &prochain);
    while (!fin) {
        if (direct.evenements()) {
            // Woken by the first event; the period only bounds how long a
            // signal that came just before the wait may go unseen.
            pollfd p = {direct.descripteur(), POLLIN, 0};
            if (poll(&p, 1, periode_ms) < 0 && errno != EINTR)
                return 1;
        } else {
            prochain.tv_nsec += static_cast<long>(periode_ms % 1000) * 1000000L;
            prochain.tv_sec += periode_ms / 1000 + prochain.tv_nsec / 1000000000L;
            prochain.tv_nsec %= 1000000000L;
            while (!fin &&
                   clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &prochain, nullptr) == EINTR) {
            }
        }
        if (fin)
            break;
        double t = std::chrono::duration<double>(horloge::now() - depart).count();
        std::vector<std::string> lignes = direct.avance(t);
        if (!direct.procLisible())
            return rapporte(lecteur);
        ecrit(lignes);
        if (sortieEnPanne() || !direct.pousse())
            return 1;
    }
    return dites.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    enum class Mode { Ecran, Journal, UneFois, Json } mode = Mode::Ecran;
    bool mode_donne = false;
    int periode_ms = kPeriodeDefaut;
    enum class Source { Choix, Evenements, Echantillons } source = Source::Choix;
    std::string fichier;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage();
            return sortieEnPanne() ? 1 : 0;
        }
        Mode m;
        if (a == "--journal") {
            m = Mode::Journal;
        } else if (a == "--une-fois") {
            m = Mode::UneFois;
        } else if (a == "--json") {
            m = Mode::Json;
        } else if (a == "--periode") {
            if (i + 1 == argc)
                mauvais_argument("--periode attend un nombre de millisecondes");
            periode_ms = periode(argv[++i]);
            continue;
        } else if (a.rfind("--periode=", 0) == 0) {
            periode_ms = periode(a.substr(10));
            continue;
        } else if (a == "--evenements" || a == "--echantillons") {
            Source v = a == "--evenements" ? Source::Evenements : Source::Echantillons;
            if (source != Source::Choix && source != v)
                mauvais_argument("--evenements ou --echantillons, pas les deux");
            source = v;
            continue;
        } else if (a == "--enregistre" || a.rfind("--enregistre=", 0) == 0) {
            if (a == "--enregistre" && i + 1 == argc)
                mauvais_argument("--enregistre attend un nom de fichier");
            fichier = a == "--enregistre" ? argv[++i] : a.substr(13);
            if (fichier.empty())
                mauvais_argument("--enregistre attend un nom de fichier");
            continue;
        } else {
            mauvais_argument("argument inconnu : " + a + " (voir microscope --help)");
        }
        if (mode_donne && m != mode)
            mauvais_argument("un seul mode a la fois : --journal, --une-fois ou --json");
        mode = m;
        mode_donne = true;
    }

    if (!fichier.empty() && (mode == Mode::UneFois || mode == Mode::Json))
        mauvais_argument("--enregistre suit une execution : avec l ecran ou --journal");

    Lecteur lecteur;
    Modele modele;
    Enregistrement enregistrement;
    Enregistrement* enr = nullptr;
    // The recording ends with a last line; a write that failed is one line
    // and status 1.
    auto termine = [&](int statut) {
        if (enr && !enregistrement.ferme(maintenant())) {
            perror(("microscope: " + fichier).c_str());
            return 1;
        }
        return statut;
    };
    switch (mode) {
    case Mode::UneFois:
    case Mode::Json: {
        Instantane s = lecteur.lisCoherent(0);
        if (!lecteur.procLisible())
            return rapporte(lecteur);
        modele.avance(s);
        fputs((mode == Mode::Json ? json(s) : texte(s)).c_str(), stdout);
        if (sortieEnPanne())
            return 1;
        return rapporte(lecteur);
    }
    case Mode::Journal:
    case Mode::Ecran: {
        Direct direct(lecteur, modele, source == Source::Echantillons, periode_ms);
        // Without a terminal there is no screen to draw: the journal instead.
        bool ecran = mode == Mode::Ecran && isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0;
        if (source == Source::Evenements && !direct.evenements()) {
            fprintf(stderr, "microscope: %s\n", direct.refus(false).c_str());
            return 1;
        }
        // The recording says which source it comes from.
        if (!fichier.empty()) {
            if (!enregistrement.ouvre(fichier, direct.evenements() ? "evenements" : "echantillons",
                                      direct.evenements() ? 0 : periode_ms,
                                      lien("/proc/self/ns/ipc"))) {
                perror(("microscope: " + fichier).c_str());
                return 1;
            }
            enr = &enregistrement;
            direct.enregistre(enr);
        }
        std::string refus = direct.refus();
        if (!refus.empty() && !ecran)
            fprintf(stderr, "microscope: %s\n", refus.c_str());
        int statut = termine(ecran ? pleinEcran(direct) : journal(lecteur, direct));
        // The screen said it on its status line; here once more, to stay.
        if (ecran && !refus.empty())
            fprintf(stderr, "microscope: %s\n", refus.c_str());
        return statut;
    }
    }
    return 0;
}
