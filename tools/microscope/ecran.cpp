// The full-screen view. It redraws from the latest sample at each period and
// at each resize; what does not fit is cut, so that 80x24 always holds the
// three parts, except a line that gives a mend: it is wrapped, so that the
// command stays whole at any width (and a process's signals go to a row of
// their own).

#include "ecran.h"

#include "sortie.h"

#include <curses.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace microscope {

namespace {

volatile sig_atomic_t fin = 0;

void arrete(int)
{
    fin = 1;
}

bool actif = false;

// For a crash: the terminal's modes before the screen, and the bytes that
// leave it (alternate screen, hidden cursor, attributes), made ready before
// anything can go wrong, since the handler may only write them.
termios modes_avant;
bool modes_lus = false;
char remise[256];
size_t taille_remise = 0;

void panne(int sig)
{
    if (taille_remise > 0)
        (void)!write(STDOUT_FILENO, remise, taille_remise);
    if (modes_lus)
        tcsetattr(STDIN_FILENO, TCSANOW, &modes_avant);
    signal(sig, SIG_DFL);
    raise(sig);
}

void prepareRemise()
{
    size_t n = 0;
    for (const char* cap : {"sgr0", "cnorm", "rmcup"}) {
        // tigetstr wants a writable name in older headers.
        char nom[8];
        snprintf(nom, sizeof nom, "%s", cap);
        const char* seq = tigetstr(nom);
        if (!seq || seq == reinterpret_cast<char*>(-1))
            continue;
        size_t l = strlen(seq);
        if (n + l >= sizeof remise)
            break;
        snprintf(remise + n, sizeof remise - n, "%s", seq);
        n += l;
    }
    taille_remise = n;
}

// Every way out, the crash paths that reach exit included, gives the
// terminal back as it was.
void restaure()
{
    if (actif) {
        actif = false;
        endwin();
    }
}

enum Couleur { kNormal = 0, kTitre = 1, kAttente = 2, kPerte = 3 };
bool couleurs = false;

void ligne(int y, const std::string& texte, int attribut = A_NORMAL, Couleur c = kNormal)
{
    if (y < 0 || y >= LINES)
        return;
    int a = attribut | (couleurs && c != kNormal ? static_cast<int>(COLOR_PAIR(c)) : 0);
    attron(a);
    mvaddnstr(y, 0, texte.c_str(), COLS);
    attroff(a);
}

bool alarme(const std::string& l)
{
    return l.find("UNITE PERDUE") != std::string::npos ||
           l.find("COMPTE FAUX") != std::string::npos;
}

// The rows of a line that gives a mend: words wrapped at `largeur`, the rows
// after the first indented, and the command (from "ipcetat " to the end)
// kept as one word, on a row of its own when it does not fit after the others.
std::vector<std::string> rangees(const std::string& texte, int largeur)
{
    const size_t l = static_cast<size_t>(std::max(largeur, 1));
    const size_t commande = texte.rfind("ipcetat ");
    if (texte.size() <= l || commande == std::string::npos)
        return {texte};
    size_t i = texte.find_first_not_of(' ');
    std::vector<std::string> mots;
    while (i < commande) {
        size_t bout = std::min(texte.find(' ', i), commande);
        if (bout > i)
            mots.push_back(texte.substr(i, bout - i));
        i = bout + 1;
    }
    mots.push_back(texte.substr(commande));

    const std::string retrait = "    ";
    std::vector<std::string> v{texte.substr(0, texte.find_first_not_of(' '))};
    bool vide = true;  // nothing on the last row yet but its blanks
    for (const std::string& m : mots) {
        if (!vide && v.back().size() + 1 + m.size() > l) {
            v.push_back(retrait.size() + m.size() <= l ? retrait : "");
            vide = true;
        }
        v.back() += (vide ? "" : " ") + m;
        vide = false;
    }
    return v;
}

// The parts one below the other, each line written once: what does not fit
// is left out, so that a short terminal shows a title or a row on a line,
// never both.
void dessine(const Instantane& s, const std::deque<std::string>& journal, Direct& direct,
             unsigned long recus)
{
    erase();
    int y = 0;
    std::string source =
        direct.evenements()
            ? "evenements du noyau, " + std::to_string(recus) + " depuis l image precedente"
            : "periode " + std::to_string(direct.periode()) + " ms";
    ligne(y++, "microscope  " + s.espace + "  " + source + "  q : quitter", A_REVERSE, kTitre);
    std::string refus = direct.refus();
    if (!refus.empty())
        ligne(y++, refus, A_BOLD, kPerte);
    ligne(y++, "Objets", A_BOLD);
    for (const std::string& l : texteObjets(s)) {
        bool perte = alarme(l);
        ligne(y++, " " + l, perte ? A_BOLD : A_NORMAL, perte ? kPerte : kNormal);
    }
    int reste = LINES - y;
    if (reste <= 0) {
        refresh();
        return;
    }
    // A third of the rest for the journal, when a title and rows fit.
    int pour_journal = reste >= 4 ? std::max(3, reste / 3) : 0;
    int milieu = reste - pour_journal;

    // The jams and their mends come first: they are what to act on, each
    // mend kept whole.
    std::vector<std::string> diag;
    for (const std::string& l : texteDiagnostic(s))
        for (const std::string& r : rangees(" " + l, COLS))
            diag.push_back(r);
    if (!diag.empty() && milieu >= 2) {
        ligne(y++, "Diagnostic", A_BOLD, kPerte);
        --milieu;
        for (size_t i = 0; i < diag.size() && milieu > 0; ++i, --milieu)
            ligne(y++, diag[i], A_BOLD, kPerte);
    }
    if (milieu >= 2) {
        ligne(y++, "Processus et threads", A_BOLD);
        int place = milieu - 1;
        // A process's line too wide for the pane puts its signals on a row
        // of their own, so that their states (EN ATTENTE) are seen whole.
        std::vector<std::string> procs;
        for (const std::string& l : texteProcessus(s, true)) {
            size_t coupe = l.find(" signaux ");
            if (static_cast<int>(l.size()) + 1 <= COLS || coupe == std::string::npos ||
                l.rfind("pid ", 0) != 0) {
                procs.push_back(l);
            } else {
                procs.push_back(l.substr(0, coupe));
                procs.push_back("  " + l.substr(coupe));
            }
        }
        for (size_t i = 0; i < procs.size() && place > 0; ++i, --place) {
            if (place == 1 && i + 1 < procs.size()) {
                ligne(y++, " ... " + std::to_string(procs.size() - i) + " lignes de plus");
                break;
            }
            bool attend = procs[i].find(", attend ") != std::string::npos;
            ligne(y++, " " + procs[i], A_NORMAL, attend ? kAttente : kNormal);
        }
    }
    if (pour_journal > 0) {
        y = LINES - pour_journal;
        ligne(y++, "Journal", A_BOLD);
        // The latest entries that fit, gathered from the bottom up: an entry
        // of several rows at the top keeps its last ones, its command among
        // them.
        const size_t place = static_cast<size_t>(std::max(0, LINES - y));
        std::vector<std::pair<std::string, bool>> bas;
        for (size_t i = journal.size(); i-- > 0 && bas.size() < place;) {
            bool perte = alarme(journal[i]);
            std::vector<std::string> r =
                perte ? rangees(journal[i], COLS) : std::vector<std::string>{journal[i]};
            for (size_t k = r.size(); k-- > 0;)
                bas.emplace_back(r[k], perte);
        }
        for (size_t k = std::min(bas.size(), place); k-- > 0;)
            ligne(y++, bas[k].first, bas[k].second ? A_BOLD : A_NORMAL,
                  bas[k].second ? kPerte : kNormal);
    }
    refresh();
}

}  // namespace

int pleinEcran(Direct& direct)
{
    const int periode_ms = direct.periode();
    struct sigaction sa = {};
    sa.sa_handler = arrete;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &sa, nullptr);

    modes_lus = tcgetattr(STDIN_FILENO, &modes_avant) == 0;
    if (!initscr())
        return 1;
    actif = true;
    std::atexit(restaure);
    prepareRemise();
    struct sigaction crash = {};
    crash.sa_handler = panne;
    sigemptyset(&crash.sa_mask);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT})
        sigaction(s, &crash, nullptr);
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    const char* sans = getenv("NO_COLOR");
    couleurs = (!sans || !*sans) && has_colors();
    if (couleurs) {
        start_color();
        use_default_colors();
        init_pair(kTitre, COLOR_CYAN, -1);
        init_pair(kAttente, COLOR_YELLOW, -1);
        init_pair(kPerte, COLOR_RED, -1);
    }

    using horloge = std::chrono::steady_clock;
    const auto depart = horloge::now();
    const auto periode = std::chrono::milliseconds(periode_ms);
    std::deque<std::string> journal;
    auto note = [&](const std::vector<std::string>& lignes) {
        for (const std::string& l : lignes) {
            journal.push_back(l);
            if (journal.size() > 1000)
                journal.pop_front();
        }
    };

    note(direct.debut());
    auto prochain = depart + periode;
    int statut = 0;
    int perdue = 0;  // errno of a screen that could not be written
    bool change = true;
    unsigned long recus = 0;
    while (!fin) {
        // A frame when something changed: with events, what arrived since
        // the last one; otherwise each sample.
        if (change)
            dessine(direct.etat(), journal, direct, recus);
        change = false;
        // ncurses drops what it cannot write: a terminal that refuses output
        // (hung up, gone) fails even a write of nothing.
        if (write(STDOUT_FILENO, "", 0) < 0) {
            perdue = errno;
            statut = 1;
            break;
        }
        auto attente =
            std::chrono::duration_cast<std::chrono::milliseconds>(prochain - horloge::now());
        timeout(static_cast<int>(std::max<long long>(0, attente.count())));
        int c = getch();
        if (c == 'q' || c == 'Q')
            break;
        if (c == KEY_RESIZE || c != ERR) {
            change = true;
            continue;  // redraw now, read when the period is over
        }
        if (horloge::now() < prochain)
            continue;
        prochain += periode;
        if (prochain < horloge::now())
            prochain = horloge::now() + periode;
        double t = std::chrono::duration<double>(horloge::now() - depart).count();
        std::vector<std::string> lignes = direct.avance(t);
        if (!direct.procLisible() || !direct.pousse()) {
            statut = 1;
            break;
        }
        unsigned long avant = recus;
        recus = direct.recus();
        change = !direct.evenements() || !lignes.empty() || recus != avant;
        note(lignes);
    }
    restaure();
    if (perdue)
        fprintf(stderr, "microscope: sortie standard: %s\n", strerror(perdue));
    for (const std::string& e : direct.erreurs())
        fprintf(stderr, "%s\n", e.c_str());
    return statut;
}

}  // namespace microscope
