// chronogramme: the timing diagram of a run, drawn from its trace lines.
//
// One row per actor (the father and the child of alterneur, each redacteur,
// the eight threads of tamponlifo), time in seconds from the first line: when
// each actor waits, and when it holds the semaphore 414 or the mutex. Below
// the rows, the order in which the holders took their turn and whether two of
// them ever held at the same time.
//
//     $ alterneur | tee alterneur.log
//     $ chronogramme alterneur.log
//     $ chronogramme redacteur1.log redacteur2.log redacteur3.log
//     $ tamponlifo | chronogramme --svg pile.svg
//
// Both stamps are read: "s : <sec>: ms : <usec>: " and "<sec>:<usec>: ".
// Lines that are not trace lines of these programs are skipped.

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- Reading trace lines ---------------------------------------------------

struct Trace {
    double t = 0;     // seconds since the epoch
    std::string msg;  // the message, without its line end
};

bool chiffres(const std::string& s, size_t& i, long& v)
{
    size_t d = i;
    v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - d < 18)
        v = v * 10 + (s[i++] - '0');
    return i > d && !(i < s.size() && s[i] >= '0' && s[i] <= '9');
}

bool texte(const std::string& s, size_t& i, const char* lit)
{
    size_t n = strlen(lit);
    if (s.compare(i, n, lit) != 0)
        return false;
    i += n;
    return true;
}

// The toolkit's "s : <sec>: ms : <usec>: " or the threads' "<sec>:<usec>: ".
std::optional<Trace> lis_trace(const std::string& ligne)
{
    size_t i = 0;
    long sec = 0, usec = 0;
    bool ok;
    if (texte(ligne, i, "s : "))
        ok = chiffres(ligne, i, sec) && texte(ligne, i, ": ms : ") && chiffres(ligne, i, usec) &&
             texte(ligne, i, ": ");
    else
        ok = chiffres(ligne, i, sec) && texte(ligne, i, ":") && chiffres(ligne, i, usec) &&
             texte(ligne, i, ": ");
    if (!ok || usec >= 1000000)
        return std::nullopt;
    return Trace{static_cast<double>(sec) + usec / 1e6, ligne.substr(i)};
}

// ---- Actors and their states -----------------------------------------------

enum class Etat { Aucun, Vivant, Attend, Tient };

struct Segment {
    double debut, fin;
    Etat etat;
};

struct Acteur {
    std::string nom;        // row label, before disambiguation
    std::string ressource;  // what its holds are holds of
    size_t source = 0;      // index of the input it was read from
    int rang = 100;         // row order inside its resource, then first time
    int pid = 0;
    int etape = 0;      // redacteur: 0 queue, 1 token, 2 holds, 3 done
    bool tard = false;  // its give is traced after the give itself
    bool fini = false;
    bool commence = false;
    double premier = 0, dernier = 0;
    Etat etat = Etat::Aucun;
    double depuis = 0;
    std::vector<Segment> segments;
    std::vector<std::string> remarques;  // a stack found full or empty

    void passe(Etat e, double t)
    {
        if (!commence) {
            commence = true;
            premier = dernier = depuis = t;
            etat = e;
            return;
        }
        t = std::max(t, depuis);
        if (t > depuis && etat != Etat::Aucun)
            segments.push_back({depuis, t, etat});
        etat = e;
        depuis = t;
        dernier = std::max(dernier, t);
    }
    void termine(double t)
    {
        passe(Etat::Aucun, t);
        fini = true;
    }
    Etat a(double t) const
    {
        for (const Segment& s : segments)
            if (s.debut <= t && t < s.fin)
                return s.etat;
        return Etat::Aucun;
    }
};

struct Source {
    std::string nom;  // as given on the command line, "-" for standard input
    std::string court() const
    {
        if (nom == "-")
            return "entree standard";
        size_t p = nom.rfind('/');
        return p == std::string::npos ? nom : nom.substr(p + 1);
    }
};

class Lecteur {
public:
    std::vector<Acteur> acteurs;
    std::vector<Source> sources;
    std::map<size_t, bool> pile;  // sources holding tamponlifo lines
    bool vu = false;
    double fin = 0;

    void ligne(size_t source, const std::string& brute)
    {
        std::string l = brute;
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        std::optional<Trace> tr = lis_trace(l);
        if (!tr)
            return;
        if (alterneur(source, *tr) || redacteur(source, *tr) || tamponlifo(source, *tr)) {
            fin = vu ? std::max(fin, tr->t) : tr->t;
            vu = true;
        }
    }

    // Actors that the input left in the middle of something keep that state
    // up to the last line of all: a token never given back stays held while
    // the others wait for it.
    void clos()
    {
        for (Acteur& a : acteurs)
            if (!a.fini)
                a.termine(std::max(fin, a.depuis));
    }

private:
    std::smatch m;

    Acteur& nouveau(size_t source, const std::string& nom, const std::string& ressource)
    {
        acteurs.push_back(Acteur{});
        Acteur& a = acteurs.back();
        a.nom = nom;
        a.ressource = ressource;
        a.source = source;
        return a;
    }

    bool alterneur(size_t source, const Trace& tr)
    {
        static const std::regex re(
            R"(^\((\d+)\) Semaphore (pris|rendu) par le Processus (pere|fils) \((\d+)\) ?$)");
        if (!std::regex_match(tr.msg, m, re))
            return false;
        bool pris = m[2] == "pris";
        std::string nom = m[3].str() + " " + m[4].str();
        Acteur* a = nullptr;
        for (Acteur& b : acteurs)
            if (b.source == source && b.nom == nom && !b.fini)
                a = &b;
        if (!a) {
            a = &nouveau(source, nom, "semaphore 414");
            a->tard = true;
        }
        a->passe(pris ? Etat::Tient : Etat::Vivant, tr.t);
        return true;
    }

    // The first lines of a writer carry no pid: within one input, a queue
    // line starts a new writer, and each later line goes to the oldest writer
    // of that input still at the step before it.
    Acteur* a_l_etape(size_t source, int etape)
    {
        for (Acteur& a : acteurs)
            if (a.source == source && a.ressource == "semaphore 414" && !a.tard && !a.fini &&
                a.etape == etape)
                return &a;
        return nullptr;
    }

    Acteur& redacteur_a(size_t source, int etape, double t, Etat etat)
    {
        Acteur* a = a_l_etape(source, etape);
        if (!a) {
            a = &nouveau(source, "redacteur", "semaphore 414");
            a->passe(etat, t);
        }
        return *a;
    }

    bool redacteur(size_t source, const Trace& tr)
    {
        static const std::regex ecrit(R"(^Redacteur \(pid=(\d+)\) ecrit\.\.\.$)");
        static const std::regex a_fini(R"(^Redacteur \(pid=(\d+)\) a fini d.{1,3}ecrire\.\.\.$)");
        static const std::regex etat(R"(^etat de la memoire partagee: nbLecteurs=-?\d+$)");
        if (tr.msg == "j attends un access a la file d attente") {
            Acteur& a = nouveau(source, "redacteur", "semaphore 414");
            a.passe(Etat::Attend, tr.t);
            return true;
        }
        if (tr.msg == "j'attends un jeton semaphore") {
            Acteur& a = redacteur_a(source, 0, tr.t, Etat::Attend);
            a.etape = 1;
            return true;
        }
        if (tr.msg == "jai pris un jeton dans le semaphore") {
            Acteur& a = redacteur_a(source, 1, tr.t, Etat::Tient);
            a.passe(Etat::Tient, tr.t);
            a.etape = 2;
            return true;
        }
        if (std::regex_match(tr.msg, m, ecrit)) {
            Acteur& a = redacteur_a(source, 2, tr.t, Etat::Tient);
            if (a.pid == 0)
                a.pid = static_cast<int>(std::strtol(m[1].str().c_str(), nullptr, 10));
            return true;
        }
        if (std::regex_match(tr.msg, m, etat)) {
            redacteur_a(source, 2, tr.t, Etat::Tient);
            return true;
        }
        if (std::regex_match(tr.msg, m, a_fini)) {
            int pid = static_cast<int>(std::strtol(m[1].str().c_str(), nullptr, 10));
            Acteur* a = nullptr;
            for (Acteur& b : acteurs)
                if (b.source == source && !b.fini && b.etape == 2 && b.pid == pid)
                    a = &b;
            if (!a)
                a = &redacteur_a(source, 2, tr.t, Etat::Tient);
            a->pid = pid;
            a->etape = 3;
            a->termine(tr.t);
            return true;
        }
        return false;
    }

    bool tamponlifo(size_t source, const Trace& tr)
    {
        static const std::regex debut(R"(^debut du thread (?:producteur|consommateur) (\S+) ?$)");
        static const std::regex mutex(
            R"(^(?:producteur|consommateur) (\S+) (demande|obtient) (P|V)\(mutex\)\.\.\.$)");
        static const std::regex travail(
            R"(^(\S+) (?:depose\.\.\.|retire\.\.\.|a fini de deposer\.|a fini de retirer\.\.\.)$)");
        static const std::regex fin_thread(R"(^fin du thread (?:producteur|consommateur) (\S+)$)");
        static const std::regex trouve(
            R"(^(\S+) trouve le tampon (plein|vide), rien n est (?:depose|retire)\.$)");
        std::string nom, remarque;
        int quoi;
        if (std::regex_match(tr.msg, m, debut))
            nom = m[1], quoi = 0;
        else if (std::regex_match(tr.msg, m, mutex))
            nom = m[1], quoi = m[2] == "demande" ? (m[3] == "P" ? 1 : 3) : (m[3] == "P" ? 2 : 4);
        else if (std::regex_match(tr.msg, m, travail))
            nom = m[1], quoi = 5;
        else if (std::regex_match(tr.msg, m, fin_thread))
            nom = m[1], quoi = 6;
        else if (std::regex_match(tr.msg, m, trouve))
            nom = m[1], quoi = 5, remarque = m[1].str() + " trouve le tampon " + m[2].str();
        else
            return false;
        pile[source] = true;

        Acteur* a = nullptr;
        for (Acteur& b : acteurs)
            if (b.source == source && b.ressource == "mutex" && b.nom == nom && !b.fini)
                a = &b;
        if (!a) {
            a = &nouveau(source, nom, "mutex");
            static const char* ordre[] = {"c1", "p1", "p2", "p3", "p4", "c2", "c3", "c4"};
            for (int i = 0; i < 8; ++i)
                if (nom == ordre[i])
                    a->rang = i;
            // A thread first seen in its critical section holds the mutex.
            a->passe(quoi == 5 || quoi == 2 ? Etat::Tient : Etat::Vivant, tr.t);
        }
        if (!remarque.empty())
            a->remarques.push_back(remarque);
        switch (quoi) {
        case 1:
            a->passe(Etat::Attend, tr.t);
            break;
        case 2:
            a->passe(Etat::Tient, tr.t);
            break;
        // The unlock follows this line; the next holder's line comes after it.
        case 3:
            a->passe(Etat::Vivant, tr.t);
            break;
        case 6:
            a->termine(tr.t);
            break;
        default:
            break;
        }
        return true;
    }
};

// ---- Laying the diagram out ------------------------------------------------

struct Rangee {
    std::string nom;
    const Acteur* acteur;
};

struct Prise {
    double debut, fin;
    const Acteur* acteur;
};

struct Ressource {
    std::string nom;
    std::vector<Rangee> rangees;
    std::vector<Prise> prises;  // in the order they began
    std::vector<std::string> chevauchements;
};

// Decimal with a comma, at most three decimals, no trailing zeros.
std::string nombre(double v)
{
    char s[48];
    snprintf(s, sizeof s, "%.3f", v);
    std::string r = s;
    while (r.back() == '0')
        r.pop_back();
    if (r.back() == '.')
        r.pop_back();
    std::replace(r.begin(), r.end(), '.', ',');
    return r == "-0" ? "0" : r;
}

struct Diagramme {
    double t0 = 0, duree = 0;
    std::vector<Ressource> ressources;
    size_t nb_acteurs = 0;

    explicit Diagramme(const Lecteur& l)
    {
        double debut = l.fin;
        for (const Acteur& a : l.acteurs)
            debut = std::min(debut, a.premier);
        t0 = debut;
        duree = l.fin - debut;

        std::vector<const Acteur*> ordre;
        for (const Acteur& a : l.acteurs)
            ordre.push_back(&a);
        std::map<std::string, double> premier_par_ressource;
        for (const Acteur* a : ordre) {
            std::string r = nom_ressource(l, *a);
            auto it = premier_par_ressource.find(r);
            if (it == premier_par_ressource.end() || a->premier < it->second)
                premier_par_ressource[r] = a->premier;
        }
        std::stable_sort(ordre.begin(), ordre.end(), [&](const Acteur* x, const Acteur* y) {
            double rx = premier_par_ressource[nom_ressource(l, *x)];
            double ry = premier_par_ressource[nom_ressource(l, *y)];
            if (rx != ry)
                return rx < ry;
            if (nom_ressource(l, *x) != nom_ressource(l, *y))
                return nom_ressource(l, *x) < nom_ressource(l, *y);
            if (x->rang != y->rang)
                return x->rang < y->rang;
            return x->premier < y->premier;
        });

        std::map<std::string, int> usages;
        for (const Acteur* a : ordre)
            ++usages[nom_simple(l, *a)];
        for (const Acteur* a : ordre) {
            std::string r = nom_ressource(l, *a);
            Ressource* res = nullptr;
            for (Ressource& x : ressources)
                if (x.nom == r)
                    res = &x;
            if (!res) {
                ressources.push_back(Ressource{r, {}, {}, {}});
                res = &ressources.back();
            }
            std::string nom = nom_simple(l, *a);
            if (usages[nom] > 1 && l.sources.size() > 1)
                nom += " (" + l.sources[a->source].court() + ")";
            res->rangees.push_back({nom, a});
            ++nb_acteurs;
        }
        for (Ressource& res : ressources)
            examine(res);
    }

    // A writer that never reached its "ecrit" line is known by its input.
    static std::string nom_simple(const Lecteur& l, const Acteur& a)
    {
        if (a.ressource == "mutex" || a.tard)
            return a.nom;
        if (a.pid)
            return "redacteur " + std::to_string(a.pid);
        return l.sources.size() > 1 ? "redacteur (" + l.sources[a.source].court() + ")"
                                    : "redacteur ?";
    }

    static std::string nom_ressource(const Lecteur& l, const Acteur& a)
    {
        if (a.ressource != "mutex")
            return a.ressource;
        if (l.pile.size() > 1)
            return "mutex (" + l.sources[a.source].court() + ")";
        return "mutex";
    }

    std::string nom_de(const Ressource& res, const Acteur* a) const
    {
        for (const Rangee& r : res.rangees)
            if (r.acteur == a)
                return r.nom;
        return "?";
    }

    // A give of alterneur is traced just after the semaphore operation, so
    // its end stamp may pass the next take's by a little.
    static constexpr double kTolerance = 0.1;

    void examine(Ressource& res)
    {
        for (const Rangee& r : res.rangees)
            for (const Segment& s : r.acteur->segments)
                if (s.etat == Etat::Tient)
                    res.prises.push_back({s.debut, s.fin, r.acteur});
        std::stable_sort(res.prises.begin(), res.prises.end(),
                         [](const Prise& a, const Prise& b) { return a.debut < b.debut; });
        for (size_t i = 0; i < res.prises.size(); ++i)
            for (size_t j = 0; j < i; ++j) {
                const Prise& p = res.prises[j];
                const Prise& q = res.prises[i];
                double marge = p.acteur->tard ? kTolerance : 0;
                if (q.debut < p.fin - marge) {
                    res.chevauchements.push_back(nom_de(res, p.acteur) + " et " +
                                                 nom_de(res, q.acteur) + " a " +
                                                 nombre(q.debut - t0) + " s");
                }
            }
    }

    std::vector<std::string> resumes() const
    {
        std::vector<std::string> r;
        for (const Ressource& res : ressources) {
            if (res.prises.empty()) {
                r.push_back(res.nom + " : personne ne l a tenu");
                continue;
            }
            std::string s = res.nom + " : " + std::to_string(res.prises.size()) +
                            (res.prises.size() > 1 ? " prises" : " prise") + ", dans l ordre";
            for (size_t i = 0; i < res.prises.size(); ++i)
                s += (i ? ", " : " ") + nom_de(res, res.prises[i].acteur);
            if (res.chevauchements.empty()) {
                s += " ; jamais deux a la fois";
            } else {
                s += " ; CHEVAUCHEMENT :";
                for (size_t i = 0; i < res.chevauchements.size(); ++i)
                    s += (i ? ", " : " ") + res.chevauchements[i];
            }
            for (const Rangee& g : res.rangees)
                for (const std::string& rq : g.acteur->remarques)
                    s += " ; " + rq;
            r.push_back(s);
        }
        return r;
    }
};

// Splits `s` into lines of at most `largeur` characters at blanks; the lines
// after the first are indented by `retrait`.
std::vector<std::string> coupe(const std::string& s, size_t largeur, size_t retrait)
{
    std::vector<std::string> r;
    std::istringstream in(s);
    std::string mot, ligne;
    while (in >> mot) {
        size_t prefixe = r.empty() ? 0 : retrait;
        if (!ligne.empty() && prefixe + ligne.size() + 1 + mot.size() > largeur) {
            r.push_back(std::string(prefixe, ' ') + ligne);
            ligne.clear();
        }
        ligne += (ligne.empty() ? "" : " ") + mot;
    }
    if (!ligne.empty())
        r.push_back(std::string(r.empty() ? 0 : retrait, ' ') + ligne);
    return r;
}

bool entier(double v)
{
    return std::fabs(v - std::round(v)) < 1e-6;
}

// Seconds per column and per tick: round values, as fine as the width allows.
struct Echelle {
    double colonne = 1;
    int pas = 10;  // columns between two ticks
    int colonnes = 1;
};

Echelle echelle(double duree, int place)
{
    static const double mantisses[] = {1, 1.5, 2, 2.5, 3, 4, 5, 6, 8};
    Echelle e;
    bool trouve = false;
    for (int p = -3; p <= 6 && !trouve; ++p)
        for (double m : mantisses) {
            double s = m * std::pow(10.0, p);
            int n = static_cast<int>(std::floor(duree / s + 1e-9)) + 1;
            if (n <= place) {
                e.colonne = s;
                e.colonnes = n;
                trouve = true;
                break;
            }
        }
    if (!trouve) {
        e.colonne = duree / (place - 1);
        e.colonnes = place;
    }
    // Ticks on round times, far enough apart for their labels: 1, 2 or 5
    // times a power of ten when that is not too sparse, else another round
    // value, else the closest.
    static const double ronds[] = {1, 2, 5};
    static const double autres[] = {1.5, 2.5, 3, 4, 6, 8};
    auto plus_petit = [&](const double* debut, const double* fin) {
        for (int p = -3; p <= 7; ++p)
            for (const double* m = debut; m != fin; ++m) {
                double t = *m * std::pow(10.0, p);
                double k = t / e.colonne;
                if (k < 1 - 1e-9 || !entier(k))
                    continue;
                size_t large = 0;
                for (int i = 0; i * k < e.colonnes; ++i)
                    large = std::max(large, nombre(i * t).size());
                if (k + 1e-9 >= static_cast<double>(std::max<size_t>(large + 2, 8)))
                    return static_cast<int>(std::round(k));
            }
        return 0;
    };
    int a = plus_petit(std::begin(ronds), std::end(ronds));
    int b = plus_petit(std::begin(autres), std::end(autres));
    if (a && (a <= 16 || !b || a <= b))
        e.pas = a;
    else if (b)
        e.pas = b;
    else
        e.pas = std::max(a, 8);
    return e;
}

std::string texte_diagramme(const Diagramme& d, int largeur)
{
    size_t marge = std::string("temps (s)").size();
    for (const Ressource& r : d.ressources)
        for (const Rangee& g : r.rangees)
            marge = std::max(marge, g.nom.size());
    marge += 2;
    int place = std::max(10, largeur - static_cast<int>(marge) - 1);
    Echelle e = echelle(d.duree, place);

    size_t w = static_cast<size_t>(std::max(largeur, 20));
    std::string out;
    for (const std::string& l :
         coupe("chronogramme : " + std::to_string(d.nb_acteurs) +
                   (d.nb_acteurs > 1 ? " acteurs" : " acteur") + " sur " + nombre(d.duree) +
                   " s, une colonne pour " + nombre(e.colonne) + " s",
               w, 4))
        out += l + "\n";

    std::string etiquettes = "temps (s)";
    etiquettes.resize(marge, ' ');
    std::string axe(marge, ' ');
    for (int c = 0; c < e.colonnes; ++c) {
        bool tic = c % e.pas == 0;
        axe += tic ? '+' : '-';
        if (tic) {
            std::string n = nombre(c * e.colonne);
            if (etiquettes.size() <= marge + c && marge + c + n.size() <= marge + e.colonnes + 1) {
                etiquettes.resize(marge + c, ' ');
                etiquettes += n;
            }
        }
    }
    out += etiquettes + "\n" + axe + "\n";

    std::string dessine;  // every mark drawn, for the legend
    for (const Ressource& r : d.ressources)
        for (const Rangee& g : r.rangees) {
            std::string ligne = g.nom;
            ligne.resize(marge, ' ');
            for (int c = 0; c < e.colonnes; ++c) {
                // The state at the middle of the column: two holds that never
                // overlap never share a column.
                switch (g.acteur->a(d.t0 + (c + 0.5) * e.colonne)) {
                case Etat::Tient:
                    ligne += '#';
                    break;
                case Etat::Attend:
                    ligne += '-';
                    break;
                case Etat::Vivant:
                    ligne += '.';
                    break;
                case Etat::Aucun:
                    ligne += ' ';
                    break;
                }
            }
            while (!ligne.empty() && ligne.back() == ' ')
                ligne.pop_back();
            dessine += ligne.substr(std::min(marge, ligne.size()));
            out += ligne + "\n";
        }

    // The legend names the marks that the rows use, on as many lines as the
    // width needs.
    std::vector<std::string> legende;
    if (dessine.find('#') != std::string::npos)
        legende.emplace_back("# tient le semaphore ou le mutex");
    if (dessine.find('-') != std::string::npos)
        legende.emplace_back("- l attend");
    if (dessine.find('.') != std::string::npos)
        legende.emplace_back(". en vie");
    std::string ligne;
    for (const std::string& l : legende) {
        if (!ligne.empty() && ligne.size() + 3 + l.size() > w) {
            out += ligne + "\n";
            ligne.clear();
        }
        ligne += (ligne.empty() ? "" : "   ") + l;
    }
    if (!ligne.empty())
        out += ligne + "\n";
    for (const std::string& s : d.resumes())
        for (const std::string& l : coupe(s, w, 4))
            out += l + "\n";
    return out;
}

// ---- SVG -------------------------------------------------------------------

std::string xml(const std::string& s)
{
    std::string r;
    for (unsigned char c : s) {
        switch (c) {
        case '&':
            r += "&amp;";
            break;
        case '<':
            r += "&lt;";
            break;
        case '>':
            r += "&gt;";
            break;
        case '"':
            r += "&quot;";
            break;
        case '\'':
            r += "&apos;";
            break;
        default:
            r += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
        }
    }
    return r;
}

std::string px(double v)
{
    char s[32];
    snprintf(s, sizeof s, "%.1f", v);
    return s;
}

std::string svg_diagramme(const Diagramme& d)
{
    const double rang = 26, haut = 16, gauche_texte = 10, zone = 800, car = 7.8;
    size_t marge_car = 9;
    for (const Ressource& r : d.ressources)
        for (const Rangee& g : r.rangees)
            marge_car = std::max(marge_car, g.nom.size());
    const double x0 = gauche_texte + car * static_cast<double>(marge_car) + 16;
    Echelle e = echelle(d.duree, 100);
    double pleine = e.colonne * std::ceil(d.duree / (e.colonne * e.pas) - 1e-9) * e.pas;
    if (pleine <= 0)
        pleine = e.colonne * e.pas;
    const double echelle_px = zone / pleine;
    const double y_axe = 56;
    const double y_rangs = y_axe + 14;

    size_t nb_rangs = d.nb_acteurs;
    const double largeur = x0 + zone + 30;
    // Summaries wrapped to the picture's width, at about 7.8 pixels a letter.
    std::vector<std::string> resumes;
    for (const std::string& r : d.resumes())
        for (const std::string& l : coupe(r, static_cast<size_t>((largeur - 20) / car), 4))
            resumes.push_back(l);
    const double y_legende = y_rangs + rang * static_cast<double>(nb_rangs) + 20;
    const double hauteur = y_legende + 30 + 18 * static_cast<double>(resumes.size()) + 10;

    std::ostringstream o;
    o << "<?xml version='1.0' encoding='UTF-8'?>\n"
      << "<svg xmlns='http://www.w3.org/2000/svg' width='" << px(largeur) << "' height='"
      << px(hauteur) << "' viewBox='0 0 " << px(largeur) << " " << px(hauteur)
      << "' font-family='monospace' font-size='13'>\n"
      << "<title>chronogramme</title>\n"
      << "<rect width='100%' height='100%' fill='#ffffff'/>\n"
      << "<text x='" << px(gauche_texte)
      << "' y='22' font-size='15'>chronogramme : " << d.nb_acteurs
      << (d.nb_acteurs > 1 ? " acteurs" : " acteur") << " sur " << xml(nombre(d.duree))
      << " s</text>\n";

    o << "<g class='axe' stroke='#999999'>\n"
      << "<text x='" << px(gauche_texte) << "' y='" << px(y_axe - 8)
      << "' stroke='none'>temps (s)</text>\n";
    double pas_s = e.colonne * e.pas;
    for (int i = 0; i * pas_s <= pleine + 1e-9; ++i) {
        double x = x0 + i * pas_s * echelle_px;
        o << "<line x1='" << px(x) << "' y1='" << px(y_axe) << "' x2='" << px(x) << "' y2='"
          << px(y_rangs + rang * static_cast<double>(nb_rangs)) << "'"
          << " stroke-dasharray='2,3'/>\n"
          << "<text x='" << px(x) << "' y='" << px(y_axe - 8)
          << "' text-anchor='middle' stroke='none'>" << xml(nombre(i * pas_s)) << "</text>\n";
    }
    o << "</g>\n";

    size_t n = 0;
    for (const Ressource& r : d.ressources)
        for (const Rangee& g : r.rangees) {
            double y = y_rangs + rang * static_cast<double>(n++);
            double ym = y + rang / 2;
            o << "<g class='acteur' data-ressource='" << xml(r.nom) << "'>\n"
              << "<text x='" << px(gauche_texte) << "' y='" << px(ym + 4) << "'>" << xml(g.nom)
              << "</text>\n";
            for (const Segment& s : g.acteur->segments) {
                double x = x0 + (s.debut - d.t0) * echelle_px;
                double w = std::max(0.5, (s.fin - s.debut) * echelle_px);
                switch (s.etat) {
                case Etat::Vivant:
                    o << "<line class='vivant' x1='" << px(x) << "' y1='" << px(ym) << "' x2='"
                      << px(x + w) << "' y2='" << px(ym)
                      << "' stroke='#555555' stroke-width='1'/>\n";
                    break;
                case Etat::Attend:
                    o << "<rect class='attend' x='" << px(x) << "' y='" << px(ym - haut / 4)
                      << "' width='" << px(w) << "' height='" << px(haut / 2)
                      << "' fill='#f0b955'/>\n";
                    break;
                case Etat::Tient:
                    o << "<rect class='tient' x='" << px(x) << "' y='" << px(ym - haut / 2)
                      << "' width='" << px(w) << "' height='" << px(haut) << "' fill='#2b6cb0'/>\n";
                    break;
                case Etat::Aucun:
                    break;
                }
            }
            o << "</g>\n";
        }

    o << "<g class='legende'>\n"
      << "<rect x='" << px(x0) << "' y='" << px(y_legende - 10)
      << "' width='24' height='16' fill='#2b6cb0'/>\n"
      << "<text x='" << px(x0 + 30) << "' y='" << px(y_legende + 3)
      << "'>tient le semaphore ou le mutex</text>\n"
      << "<rect x='" << px(x0 + 320) << "' y='" << px(y_legende - 6)
      << "' width='24' height='8' fill='#f0b955'/>\n"
      << "<text x='" << px(x0 + 350) << "' y='" << px(y_legende + 3) << "'>l attend</text>\n"
      << "<line x1='" << px(x0 + 460) << "' y1='" << px(y_legende - 2) << "' x2='" << px(x0 + 484)
      << "' y2='" << px(y_legende - 2) << "' stroke='#555555'/>\n"
      << "<text x='" << px(x0 + 490) << "' y='" << px(y_legende + 3) << "'>en vie</text>\n"
      << "</g>\n";
    for (size_t i = 0; i < resumes.size(); ++i)
        o << "<text class='resume' xml:space='preserve' x='" << px(gauche_texte) << "' y='"
          << px(y_legende + 30 + 18 * static_cast<double>(i)) << "'>" << xml(resumes[i])
          << "</text>\n";
    o << "</svg>\n";
    return o.str();
}

// ---- Command line ----------------------------------------------------------

void usage()
{
    fputs("usage : chronogramme [--largeur N] [--svg FICHIER] [FICHIER...]\n"
          "\n"
          "Lit les lignes de trace de alterneur, redacteur et tamponlifo dans les\n"
          "fichiers donnes (\"-\" ou aucun : l entree standard) et dessine le\n"
          "chronogramme : une rangee par acteur, le temps en secondes depuis la\n"
          "premiere ligne, quand chacun attend (-) et quand il tient (#) le\n"
          "semaphore ou le mutex. Un fichier par redacteur.\n"
          "\n"
          "  --largeur N     largeur du dessin (par defaut celle du terminal, 80 sinon)\n"
          "  --svg FICHIER   ecrit le dessin en SVG dans FICHIER (\"-\" : la sortie)\n"
          "\n"
          "Code de retour : 0, 1 sans aucune ligne de trace ou si un fichier est\n"
          "illisible, 2 pour un mauvais argument.\n",
          stdout);
}

[[noreturn]] void mauvais_argument(const std::string& ligne)
{
    fprintf(stderr, "chronogramme: %s\n", ligne.c_str());
    exit(2);
}

int largeur_terminal()
{
    if (const char* c = getenv("COLUMNS")) {
        char* fin = nullptr;
        long v = strtol(c, &fin, 10);
        if (*c && *fin == '\0' && v > 0 && v < 10000)
            return static_cast<int>(v);
    }
    winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

}  // namespace

namespace {

int chronogramme(int argc, char** argv)
{
    std::vector<std::string> fichiers;
    std::optional<std::string> svg;
    std::optional<int> largeur;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (options && (a == "--help" || a == "-h")) {
            usage();
            return 0;
        } else if (options && a == "--") {
            options = false;
        } else if (options && (a == "--svg" || a.rfind("--svg=", 0) == 0)) {
            if (a == "--svg" && i + 1 >= argc)
                mauvais_argument("--svg attend un nom de fichier");
            svg = a == "--svg" ? argv[++i] : a.substr(6);
            if (svg->empty())
                mauvais_argument("--svg attend un nom de fichier");
        } else if (options && (a == "--largeur" || a.rfind("--largeur=", 0) == 0)) {
            if (a == "--largeur" && i + 1 >= argc)
                mauvais_argument("--largeur attend un nombre de colonnes");
            std::string v = a == "--largeur" ? argv[++i] : a.substr(10);
            char* fin = nullptr;
            long n = strtol(v.c_str(), &fin, 10);
            if (v.empty() || *fin != '\0' || n < 20 || n > 10000)
                mauvais_argument("largeur refusee : " + v + " (de 20 a 10000 colonnes)");
            largeur = static_cast<int>(n);
        } else if (options && a.size() > 1 && a[0] == '-') {
            mauvais_argument("option inconnue : " + a + " (voir chronogramme --help)");
        } else {
            fichiers.push_back(a);
        }
    }
    if (fichiers.empty())
        fichiers.emplace_back("-");

    Lecteur lecteur;
    for (size_t s = 0; s < fichiers.size(); ++s) {
        Source source;
        source.nom = fichiers[s];
        lecteur.sources.push_back(source);
        std::ifstream fichier;
        std::istream* in = &std::cin;
        if (fichiers[s] != "-") {
            fichier.open(fichiers[s], std::ios::binary);
            if (!fichier) {
                perror(("chronogramme: " + fichiers[s]).c_str());
                return 1;
            }
            in = &fichier;
        }
        std::string ligne;
        while (std::getline(*in, ligne))
            lecteur.ligne(s, ligne);
        if (in->bad()) {
            perror(("chronogramme: lecture de " + fichiers[s]).c_str());
            return 1;
        }
    }
    if (!lecteur.vu) {
        fprintf(stderr, "chronogramme: aucune ligne de trace de alterneur, redacteur ou "
                        "tamponlifo dans l entree\n");
        return 1;
    }
    lecteur.clos();
    Diagramme d(lecteur);

    if (!svg) {
        std::string t = texte_diagramme(d, largeur ? *largeur : largeur_terminal());
        fwrite(t.data(), 1, t.size(), stdout);
        return 0;
    }
    std::string image = svg_diagramme(d);
    if (*svg == "-") {
        fwrite(image.data(), 1, image.size(), stdout);
        return 0;
    }
    FILE* f = fopen(svg->c_str(), "w");
    if (!f) {
        perror(("chronogramme: " + *svg).c_str());
        return 1;
    }
    if (fwrite(image.data(), 1, image.size(), f) != image.size() || fclose(f) != 0) {
        perror(("chronogramme: " + *svg).c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Out of memory, or a regular expression the library cannot run.
    try {
        return chronogramme(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "chronogramme: %s\n", e.what());
        return 1;
    }
}
