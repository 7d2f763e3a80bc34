// The model: names of the pids seen, lost units, and the journal of changes
// between two samples. It reads nothing itself, so that it can be fed
// recorded samples.

#include "modele.h"

#include "proc.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <unordered_map>

namespace microscope {

// Turns successive samples into French journal lines, holding in prec_ the one sample that the
// next is compared with. Modele::avance first has complete fill in program names and settle the
// jams, then compares objects, jams, processes, threads and pending signals with prec_, and stores
// the new sample last. premier words a whole sample with no comparison. The helpers build the
// wording, and some of it also decides: a thread is said to have changed when its etatMots differ.
const int kSignauxMontres[4] = {SIGINT, SIGUSR1, SIGALRM, SIGTERM};

// Bit s - 1 stands for signal s, so a mask of 0x4002 gives signals 2 and 15, SIGINT then SIGTERM.
// An empty mask gives an empty list.
std::vector<std::string> signaux(uint64_t masque)
{
    std::vector<std::string> noms;
    for (int s = 1; s <= 64; ++s) {
        if (!(masque >> (s - 1) & 1))
            continue;
        const char* nom = nomSignal(s);
        // A signal without a name is numbered from SIGRTMIN when it is real-time, else by its
        // plain number. SIGRTMIN is asked for at run time because the C library keeps the first
        // real-time signals for itself.
        noms.push_back(nom ? nom
                           : (s >= SIGRTMIN ? "SIGRT" + std::to_string(s - SIGRTMIN)
                                            : "SIG" + std::to_string(s)));
    }
    return noms;
}

std::string horodate(double t)
{
    char s[32];
    // Padded to eight columns so that the lines stay aligned: 12.3456 gives "12.346" after two
    // spaces, then two more before the text.
    snprintf(s, sizeof s, "%8.3f  ", t);
    return s;
}

const Constat* constatSur(const Instantane& s, key_t cle)
{
    // The first match wins. The pointer is into s.constats, so it lasts only as long as that
    // vector is left alone.
    for (const Constat& c : s.constats)
        if (c.cle == cle)
            return &c;
    return nullptr;
}

namespace {

// A Linux thread starts with its creator's name, so a name equal to the program's tells nothing
// about the thread and its tid is shown instead.
bool nomPropre(const Processus& p, const Thread& t)
{
    return !t.nom.empty() && t.nom != p.programme;
}

}  // namespace

std::string etiquette(const Processus& p, const Thread& t)
{
    if (!nomPropre(p, t))
        return std::to_string(t.tid);
    // Any process may name its threads with any bytes: controls are not
    // sent to the terminal.
    std::string s = t.nom;
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    return s;
}

std::string nomThread(const Processus& p, const Thread& t)
{
    std::string e = etiquette(p, t);
    // Threads may share a name, so the tid is added to tell them apart; without a name of its own,
    // the label is already the tid.
    return nomPropre(p, t) ? e + " (" + std::to_string(t.tid) + ")" : e;
}

namespace {

// Starts with its own space so that callers can append it directly, as in " (pid 4242 nom, fini)";
// with no last operator it adds nothing.
std::string quiEst(const Objet& o)
{
    if (o.dernier_pid <= 0)
        return "";
    std::string s = "pid " + std::to_string(o.dernier_pid);
    if (!o.dernier_programme.empty())
        s += " " + o.dernier_programme;
    if (!o.dernier_vivant)
        s += ", fini";
    return " (" + s + ")";
}

std::string nomObjet(const Objet& o)
{
    return (o.semaphore ? "semaphore " : "segment ") + std::to_string(o.cle);
}

std::string sujet(const Processus& p, const Thread& t)
{
    std::string s = "pid " + std::to_string(p.pid) + " " + p.programme;
    if (t.tid != p.pid)
        s += " thread " + nomThread(p, t);
    return s;
}

std::string etatMots(const Thread& t)
{
    // A known wait comes before the state letter, which would only say that the thread sleeps.
    if (t.attend)
        return "attend " + t.attend->mots;
    switch (t.etat) {
    case 'R':
        return "en cours d execution";
    case 'T':
    case 't':
        return "arrete";
    case 'Z':
        return "zombie";
    default:
        return "endormi";
    }
}

// The processes of a sample by pid: a sample can hold a thousand.
std::unordered_map<pid_t, const Processus*> parPid(const std::vector<Processus>& v)
{
    // The map points into v, which must outlive it and not be resized meanwhile.
    std::unordered_map<pid_t, const Processus*> m;
    m.reserve(v.size());
    for (const Processus& p : v)
        m.emplace(p.pid, &p);
    return m;
}

const Processus* trouve(const std::unordered_map<pid_t, const Processus*>& m, pid_t pid)
{
    auto it = m.find(pid);
    return it == m.end() ? nullptr : it->second;
}

const Thread* trouveThread(const Processus& p, pid_t tid)
{
    for (const Thread& t : p.threads)
        if (t.tid == tid)
            return &t;
    return nullptr;
}

// `a` is the same object in the last sample, or null if it had none. The order of the branches
// matters: once past the creation, destruction, new id and absence cases, both samples hold the
// same present object, so `a` can be dereferenced and its values compared.
void lignesObjet(const Objet* a, const Objet& o, std::vector<std::string>& j)
{
    if ((!a || !a->present) && o.present) {
        if (o.semaphore)
            j.push_back(nomObjet(o) + " cree (id " + std::to_string(o.id) + "), valeur " +
                        std::to_string(o.valeur) + quiEst(o));
        else
            j.push_back(nomObjet(o) + " cree (id " + std::to_string(o.id) + ", " +
                        std::to_string(o.taille) + " octets)");
    } else if (a && a->present && !o.present) {
        j.push_back(nomObjet(o) + " detruit");
        return;
    } else if (a && a->present && o.present && a->id != o.id) {
        j.push_back(nomObjet(o) + " detruit puis recree (id " + std::to_string(o.id) + ")");
    } else if (!a || !o.present) {
        return;
    } else if (o.semaphore) {
        if (a->valeur != o.valeur)
            j.push_back(nomObjet(o) + " : valeur " + std::to_string(a->valeur) + " -> " +
                        std::to_string(o.valeur) + quiEst(o));
    } else {
        if (a->attachements != o.attachements)
            j.push_back(nomObjet(o) + " : attachements " + std::to_string(a->attachements) +
                        " -> " + std::to_string(o.attachements) + quiEst(o));
        // Compared only when both samples could read the count; one that appears or vanishes gives
        // no line.
        if (a->nbLecteurs && o.nbLecteurs && *a->nbLecteurs != *o.nbLecteurs)
            j.push_back(nomObjet(o) + " : nbLecteurs " + std::to_string(*a->nbLecteurs) + " -> " +
                        std::to_string(*o.nbLecteurs));
    }
}

// A jam once when it appears, again when its mend changes (a wait that
// became a command), and its end.
void lignesConstats(const Instantane& a, const Instantane& cur, std::vector<std::string>& j)
{
    for (const Constat& c : cur.constats) {
        auto avant = std::find_if(a.constats.begin(), a.constats.end(),
                                  [&](const Constat& x) { return x.memeBlocage(c); });
        if (avant == a.constats.end() || avant->commande() != c.commande() ||
            avant->attendre != c.attendre)
            j.push_back(c.complet());
    }
    // The opposite pass: a jam of the last sample that matches none now has ended.
    for (const Constat& c : a.constats) {
        if (std::any_of(cur.constats.begin(), cur.constats.end(),
                        [&](const Constat& x) { return x.memeBlocage(c); }))
            continue;
        j.push_back(c.genre == "compteur_faux"
                        ? "segment 115 : nbLecteurs de nouveau juste"
                        : "semaphore " + std::to_string(c.cle) + " : plus d unite perdue");
    }
}

void lignesSignaux(const Processus* a, const Processus& p, std::vector<std::string>& j)
{
    // With no earlier sample of the process, each pending signal counts as new.
    uint64_t avant = a ? a->en_attente : 0;
    if (p.en_attente == avant)
        return;
    std::string qui = "pid " + std::to_string(p.pid) + " " + p.programme;
    for (int b = 0; b < 64; ++b) {
        uint64_t bit = uint64_t{1} << b;
        // Only differences speak: going from 0x2 to 0x4000 gives SIGINT "delivre" and SIGTERM "en
        // attente". A signal that came and went between two samples leaves no trace. front() is
        // valid because a single bit always yields one name.
        if (p.en_attente & bit & ~avant)
            j.push_back(qui + " : " + signaux(bit).front() + " en attente" +
                        (p.bloques & bit ? " (bloque)" : ""));
        else if (avant & bit & ~p.en_attente)
            j.push_back(qui + " : " + signaux(bit).front() + " delivre");
    }
}

}  // namespace

void Modele::nomme(Instantane& s)
{
    for (Objet& o : s.objets) {
        // Only an empty name is filled, from the names remembered in noms_, so an operator that
        // has since ended can still be named.
        if (o.dernier_pid > 0 && o.dernier_programme.empty()) {
            auto it = noms_.find(o.dernier_pid);
            if (it != noms_.end())
                o.dernier_programme = it->second;
        }
    }
}

namespace {

bool memesBlocages(const std::vector<Constat>& a, const std::vector<Constat>& b)
{
    // Lists of different lengths are unequal, and the same jams in another order count as a change
    // too.
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(), [](const Constat& x, const Constat& y) {
            return x.memeBlocage(y) && x.commande() == y.commande() && x.attendre == y.attendre;
        });
}

}  // namespace

void Modele::complete(Instantane& cur)
{
    // Done before nomme, so that this sample's own processes can name the last operators.
    for (const Processus& p : cur.processus)
        if (!p.programme.empty())
            noms_[p.pid] = p.programme;
    nomme(cur);
    // A sample read while an object changed keeps the jams of the last one
    // that could be judged.
    const std::vector<Constat> avant = prec_ ? prec_->constats : std::vector<Constat>{};
    // Cleared for each sample; it is set again only when a change of jams could not be confirmed.
    suspens_ = false;
    if (!cur.coherent) {
        cur.constats = avant;
        return;
    }
    cur.constats = diagnostique(cur);
    // A second look is taken only when the jams differ from the last ones and a confirme_ was
    // given, so a steady state costs no extra sample.
    if (!confirme_ || memesBlocages(cur.constats, avant))
        return;
    std::optional<Instantane> v = confirme_();
    if (v && v->coherent) {
        nomme(*v);
        // Only the jams come from the second sample; the objects and processes of cur stay as
        // first read.
        cur.constats = diagnostique(*v);
    } else {
        // No coherent second sample: the last jams stand, and suspens_ records that the change is
        // still undecided.
        cur.constats = avant;
        suspens_ = true;
    }
}

// Changes nothing in the model. The jams come from cur.constats, which complete fills, so cur
// should have gone through avance first.
std::vector<std::string> Modele::premier(const Instantane& cur) const
{
    std::vector<std::string> j;
    j.push_back("espace de noms IPC " + cur.espace);
    for (const Objet& o : cur.objets) {
        if (!o.present)
            j.push_back(nomObjet(o) + " absent");
        else if (o.semaphore)
            j.push_back(nomObjet(o) + " : valeur " + std::to_string(o.valeur) + ", " +
                        std::to_string(o.en_attente) + " en attente" + quiEst(o));
        else
            j.push_back(nomObjet(o) + " : " + std::to_string(o.attachements) + " attachements" +
                        (o.nbLecteurs ? ", nbLecteurs " + std::to_string(*o.nbLecteurs) : ""));
    }
    for (const Constat& c : cur.constats)
        j.push_back(c.complet());
    for (const Processus& p : cur.processus) {
        j.push_back("pid " + std::to_string(p.pid) + " " + p.programme + " (pere " +
                    std::to_string(p.ppid) + ")" +
                    (p.lisible ? ""
                               : " : processus d un autre "
                                 "utilisateur, illisible"));
        for (const Thread& t : p.threads)
            j.push_back(sujet(p, t) + " : " + etatMots(t));
        // The null earlier process makes each signal already pending show.
        lignesSignaux(nullptr, p, j);
    }
    return j;
}

std::vector<std::string> Modele::avance(Instantane& cur)
{
    complete(cur);
    std::vector<std::string> j;
    // The first sample has nothing to be compared with: it becomes the reference and gives no
    // line.
    if (!prec_) {
        prec_ = cur;
        return j;
    }
    // A reference, not a copy: `a` and the pointers in avantParPid lead into prec_, so prec_ must
    // not be replaced before the last comparison.
    const Instantane& a = *prec_;
    for (const Objet& o : cur.objets) {
        const Objet* avant = nullptr;
        for (const Objet& x : a.objets)
            if (x.cle == o.cle && x.semaphore == o.semaphore)
                avant = &x;
        lignesObjet(avant, o, j);
    }
    lignesConstats(a, cur, j);
    const auto avantParPid = parPid(a.processus), maintenant = parPid(cur.processus);
    for (const Processus& p : a.processus)
        if (!trouve(maintenant, p.pid))
            j.push_back("pid " + std::to_string(p.pid) + " " + p.programme + " a fini");
    for (const Processus& p : cur.processus) {
        const Processus* avant = trouve(avantParPid, p.pid);
        if (!avant) {
            j.push_back("pid " + std::to_string(p.pid) + " " + p.programme + " apparait (pere " +
                        std::to_string(p.ppid) + ")" +
                        (p.lisible ? "" : " : processus d un autre utilisateur, illisible"));
        } else if (avant->programme != p.programme) {
            j.push_back("pid " + std::to_string(p.pid) + " devient " + p.programme);
        }
        for (const Thread& t : p.threads) {
            const Thread* ta = avant ? trouveThread(*avant, t.tid) : nullptr;
            // Said only for a process already known; a new process has its own "apparait" line.
            if (avant && !ta)
                j.push_back(sujet(p, t) + " apparait");
            std::string mots = etatMots(t);
            if (!ta) {
                // A new thread in plain sleep with no known wait is left out, as it would tell
                // nothing.
                if (t.attend || t.etat != 'S')
                    j.push_back(sujet(p, t) + " : " + mots);
            } else if (etatMots(*ta) != mots) {
                // Going from a wait to running is worded as a release, with who woke the thread
                // when known; any other change just gives the new state.
                if (ta->attend && !t.attend && t.etat == 'R')
                    j.push_back(sujet(p, t) + " : debloque" +
                                (t.reveille_par.empty() ? "" : " par " + t.reveille_par) +
                                " (attendait " + ta->attend->mots + "), en cours d execution");
                else
                    j.push_back(sujet(p, t) + " : " + mots);
            }
        }
        // The main thread is left out here, since its tid is the process's pid.
        if (avant)
            for (const Thread& t : avant->threads)
                if (!trouveThread(p, t.tid) && t.tid != p.pid)
                    j.push_back(sujet(p, t) + " a fini");
        lignesSignaux(avant, p, j);
    }
    // The jams settled by complete are stored too, so they carry over through several incoherent
    // samples in a row.
    prec_ = cur;
    return j;
}

}  // namespace microscope
