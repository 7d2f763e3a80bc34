// The diagnosis works from what one sample shows: each semaphore's value,
// waiters and last operator (and whether it lives), the count and the attach
// count of segment 115, and where each living process of the scheme is
// blocked. From a process's place follows what it holds:
//
//   redacteur  blocked on 417: nothing; on 414: the queue's unit; asleep
//              (writing): the token
//   lecteur    blocked on 417: nothing; on 416 while its take left 417 at 0:
//              the queue's unit (coming in), otherwise counted (leaving); on
//              414: the queue's unit and the mutex; asleep (reading): counted
//   alterneur  the unit of 414 when its take was the last operation on it
//
// A process whose place is not shown (running, stopped, in another call,
// unreadable) may hold anything its program uses; the other programs hold
// nothing, a process of no program of ours only while it waits on a key.
// A unit is lost when its semaphore is at 0, the process whose take left it
// there has ended, and no living process holds it or may hold it.
//
// The mends keep one order, so that no writer can come in beside a living
// reader at any moment: the count first (under the mutex, or while the mutex
// is lost and nobody can change it), then the mutex, and the token only once
// the count is 0 and no reader is inside.

#include "diagnostic.h"

#include "modele.h"

#include <algorithm>

namespace microscope {

namespace {

constexpr key_t kJeton = 414;
constexpr key_t kMutex = 416;
constexpr key_t kFile = 417;
constexpr key_t kSegment = 115;

enum class Tient { non, oui, peutEtre };

// What a living process holds, as far as its place shows.
struct Place {
    Tient file = Tient::non;
    Tient mutex = Tient::non;
    Tient jeton = Tient::non;
    Tient compte = Tient::non;  // counted in nbLecteurs
};

const Objet* objet(const Instantane& s, key_t cle)
{
    for (const Objet& o : s.objets)
        if (o.cle == cle && o.present && o.lisible)
            return &o;
    return nullptr;
}

const Thread* principal(const Processus& p)
{
    for (const Thread& t : p.threads)
        if (t.tid == p.pid)
            return &t;
    return nullptr;
}

bool vivant(const Processus& p)
{
    const Thread* t = principal(p);
    return !t || (t->etat != 'Z' && t->etat != 'X');
}

// Its take is the last operation on the semaphore and left it at 0.
bool dernierPreneur(const Objet* o, pid_t pid)
{
    return o && o->valeur == 0 && o->par_semop && o->dernier_pid == pid;
}

Place inconnue(const std::string& programme)
{
    Place x;
    x.file = x.jeton = Tient::peutEtre;
    if (programme != "redacteur")
        x.mutex = x.compte = Tient::peutEtre;
    return x;
}

Place place(const Processus& p, const Instantane& s)
{
    const Objet* file = objet(s, kFile);
    const Objet* jeton = objet(s, kJeton);
    const bool lecteur = p.programme == "lecteur";
    const bool redacteur = p.programme == "redacteur";
    const Thread* t = principal(p);
    const bool lu = p.lisible && t && t->lisible && (t->etat == 'S' || t->etat == 'D') && t->attend;
    Place x;
    if (p.programme == "alterneur") {
        // One unit between the father and the child: its holder made the
        // last take.
        bool attend = lu && t->attend->appel == "semop" && t->attend->cle == kJeton;
        if (!attend && dernierPreneur(jeton, p.pid))
            x.jeton = Tient::oui;
        return x;
    }
    if (!lecteur && !redacteur) {
        // The other programs use none of the keys, but for ipcetat's recount
        // under the mutex; another process is shown only while it waits on
        // one of the keys, and may hold the others.
        if (p.programme == "ipcetat")
            x.mutex = Tient::peutEtre;
        if (lu && t->attend->appel == "semop" && t->attend->cle >= 0) {
            x = inconnue("");
            const int cle = t->attend->cle;
            if (cle == kFile)
                x.file = Tient::non;
            else if (cle == kMutex)
                x.mutex = Tient::non;
            else
                x.jeton = Tient::non;
        }
        return x;
    }
    if (!lu)
        return inconnue(p.programme);
    const Attente& a = *t->attend;
    if (a.appel == "semop" && a.cle >= 0) {
        if (lecteur && a.cle == kFile)
            return x;
        if (lecteur && a.cle == kMutex) {
            // Coming in it holds the queue's unit, whose take was the last
            // operation on 417; leaving it gave that unit back long ago.
            if (dernierPreneur(file, p.pid))
                x.file = Tient::oui;
            else
                x.compte = Tient::oui;
            return x;
        }
        if (lecteur && a.cle == kJeton) {
            x.file = x.mutex = Tient::oui;
            return x;
        }
        if (redacteur && a.cle == kFile)
            return x;
        if (redacteur && a.cle == kJeton) {
            x.file = Tient::oui;
            return x;
        }
    }
    if (a.appel == "sommeil" && lecteur) {
        x.compte = Tient::oui;
        return x;
    }
    if (a.appel == "sommeil" && redacteur) {
        x.jeton = Tient::oui;
        return x;
    }
    return inconnue(p.programme);
}

// How many living processes hold, or may hold, each thing.
struct Bilan {
    int oui = 0;
    int peutEtre = 0;
    bool libre() const { return oui == 0 && peutEtre == 0; }
    void ajoute(Tient t)
    {
        oui += t == Tient::oui;
        peutEtre += t == Tient::peutEtre;
    }
};

struct Etat {
    Bilan file, mutex, jeton, compte;
    Bilan jetonHorsLecteurs;       // the token, by processes other than readers
    std::vector<pid_t> lecteurs;   // counted, alive
    std::vector<pid_t> ecrivains;  // holding the token, alive
};

// Processes that have the segment attached and whose place is not known:
// not among those shown (another PID namespace, a hidden /proc, one not
// looked at yet), or shown where nothing says they are attached. They may be
// readers inside. Readers and writers attach before they queue and detach
// only on their way out, so that those whose place is known are attached.
int invisibles(const Instantane& s)
{
    const Objet* seg = objet(s, kSegment);
    if (!seg)
        return 0;
    long places = 0;
    for (const Processus& p : s.processus) {
        if (!vivant(p) || (p.programme != "lecteur" && p.programme != "redacteur"))
            continue;
        Place x = place(p, s);
        places += x.file != Tient::peutEtre && x.jeton != Tient::peutEtre;
    }
    return static_cast<int>(std::max(0L, static_cast<long>(seg->attachements) - places));
}

Etat etat(const Instantane& s)
{
    Etat e;
    for (const Processus& p : s.processus) {
        if (!vivant(p))
            continue;
        Place x = place(p, s);
        e.file.ajoute(x.file);
        e.mutex.ajoute(x.mutex);
        e.jeton.ajoute(x.jeton);
        e.compte.ajoute(x.compte);
        if (p.programme != "lecteur")
            e.jetonHorsLecteurs.ajoute(x.jeton);
        if (x.compte == Tient::oui)
            e.lecteurs.push_back(p.pid);
        if (x.jeton == Tient::oui && p.programme != "lecteur")
            e.ecrivains.push_back(p.pid);
    }
    int n = invisibles(s);
    for (Bilan* b : {&e.file, &e.mutex, &e.jeton, &e.compte, &e.jetonHorsLecteurs})
        b->peutEtre += n;
    return e;
}

std::string pids(const std::vector<pid_t>& v)
{
    std::string s;
    for (size_t i = 0; i < v.size() && i < 8; ++i)
        s += (i ? " " : "") + std::to_string(v[i]);
    if (v.size() > 8)
        s += " ...";
    return s;
}

std::string qui(const Objet& o)
{
    std::string s = "pid " + std::to_string(o.dernier_pid) + " (";
    if (!o.dernier_programme.empty())
        s += o.dernier_programme + ", ";
    return s + "fini)";
}

std::string lecteurs(int n)
{
    return std::to_string(n) + (n > 1 ? " lecteurs" : " lecteur");
}

// The unit of `o` was taken by a process that has ended and nobody alive
// holds it or may hold it.
bool perdue(const Objet* o, const Bilan& tenue)
{
    return o && o->semaphore && o->valeur == 0 && o->par_semop && o->dernier_pid > 0 &&
           !o->dernier_vivant && tenue.libre();
}

Constat perte(const Objet& o, const char* genre, const std::string& quoi)
{
    Constat c;
    c.genre = genre;
    c.cle = o.cle;
    c.perdu_par = o.dernier_pid;
    c.programme = o.dernier_programme;
    c.en_attente = o.en_attente;
    c.texte = "semaphore " + std::to_string(o.cle) + " : UNITE PERDUE : " + quoi;
    if (o.en_attente > 0)
        c.texte += ", " + std::to_string(o.en_attente) + " en attente";
    return c;
}

}  // namespace

std::string Constat::commande() const
{
    if (etapes.empty())
        return "";
    std::string s = "ipcetat";
    for (const std::string& e : etapes)
        s += " " + e;
    return s;
}

std::string Constat::suite() const
{
    return etapes.empty() ? "a attendre : " + attendre : "pour reparer : " + commande();
}

std::string Constat::complet() const
{
    return texte + " ; " + suite();
}

bool Constat::memeBlocage(const Constat& c) const
{
    return genre == c.genre && cle == c.cle && perdu_par == c.perdu_par;
}

Dedans lecteursDedans(const Instantane& s)
{
    Etat e = etat(s);
    Dedans d;
    d.certains = e.compte.oui;
    d.possibles = e.compte.peutEtre;
    d.pids = e.lecteurs;
    return d;
}

std::vector<Constat> diagnostique(const Instantane& s)
{
    std::vector<Constat> v;
    const Etat e = etat(s);
    const Objet* file = objet(s, kFile);
    const Objet* mutex = objet(s, kMutex);
    const Objet* jeton = objet(s, kJeton);
    const Objet* seg = objet(s, kSegment);

    if (perdue(file, e.file)) {
        Constat c =
            perte(*file, "file_perdue",
                  "l unite de la file a ete prise par " + qui(*file) + ", qui ne la rendra plus");
        c.etapes = {"--rends", "417"};
        v.push_back(c);
    }

    // The count means something once readers have used the mutex here.
    const bool mutexPerdu = perdue(mutex, e.mutex);
    const int compte = seg && seg->nbLecteurs ? *seg->nbLecteurs : 0;
    const int dedans = e.compte.oui, peutEtre = e.compte.peutEtre;
    const bool compteFaux =
        mutex && seg && seg->nbLecteurs && (compte > dedans + peutEtre || compte < dedans);
    // The count is changed under the mutex: free, or lost (then nobody can
    // change it meanwhile).
    const bool recompte = mutex && (mutex->valeur > 0 || mutexPerdu);
    const std::string attendreMutex =
        "que le mutex 416 soit rendu par celui qui le tient" +
        std::string(mutex && mutex->dernier_vivant
                        ? " (pid " + std::to_string(mutex->dernier_pid) + ")"
                        : "");

    if (compteFaux) {
        Constat c;
        c.genre = "compteur_faux";
        c.cle = kSegment;
        c.en_attente = jeton ? jeton->en_attente : 0;
        c.texte = "segment 115 : COMPTE FAUX : nbLecteurs " + std::to_string(compte) + ", mais " +
                  (dedans == 0 ? "aucun lecteur vivant dedans"
                               : lecteurs(dedans) + (dedans == 1 ? " vivant" : " vivants") +
                                     " dedans (pid " + pids(e.lecteurs) + ")");
        if (compte > dedans + peutEtre)
            c.texte += " : " + std::to_string(compte - dedans - peutEtre) +
                       " de trop (lecteurs finis sans se retirer du compte, ou nbLecteurs mis a "
                       "la main)";
        if (dedans > 0)
            c.texte += " ; le dernier lecteur vivant rendra le jeton";
        if (recompte)
            c.etapes = {"--recompte"};
        else
            c.attendre = attendreMutex;
        v.push_back(c);
    }

    if (mutexPerdu) {
        Constat c = perte(*mutex, "mutex_perdu",
                          "le mutex des lecteurs a ete pris par " + qui(*mutex) +
                              ", qui ne le rendra plus");
        // A reader let in by the mutex joins those counted without taking
        // the token: never while a writer may hold it.
        const bool lecteursApres = compteFaux ? dedans + peutEtre > 0 : compte > 0;
        if (lecteursApres && !e.jetonHorsLecteurs.libre()) {
            c.attendre = "la fin de l ecriture" +
                         (e.ecrivains.empty() ? std::string() : " de pid " + pids(e.ecrivains));
        } else {
            if (compteFaux)
                c.etapes = {"--recompte"};
            c.etapes.insert(c.etapes.end(), {"--rends", "416"});
        }
        v.push_back(c);
    }

    // The token is lost only while no reader is inside: otherwise the last
    // one gives it back once the count is right.
    if (perdue(jeton, e.jeton) && e.compte.libre()) {
        // The kind follows from what is seen, so that every mode names it
        // alike; the taker's program, known or not, is only in the words.
        const std::string qu = qui(*jeton);
        bool alterne = false;
        for (const Processus& p : s.processus)
            alterne = alterne || (vivant(p) && p.programme == "alterneur");
        const bool pourLecteurs = compte > 0;
        Constat c =
            alterne        ? perte(*jeton, "alternance_perdue",
                                   "l unite d alterneur a ete prise par " + qu + ", qui ne la rendra plus")
            : pourLecteurs ? perte(*jeton, "jeton_sans_lecteur",
                                   "le jeton a ete pris pour les lecteurs par " + qu +
                                       " et aucun lecteur vivant ne le rendra")
                           : perte(*jeton, "jeton_perdu",
                                   "le jeton a ete pris par " + qu + ", qui ne le rendra plus");
        if (compte != 0 && !recompte) {
            c.attendre = attendreMutex;
        } else {
            if (compte != 0)
                c.etapes = {"--recompte"};
            c.etapes.insert(c.etapes.end(), {"--rends", "414"});
        }
        v.push_back(c);
    }
    return v;
}

}  // namespace microscope
