// One sample of the kernel's state, read without changing it: the objects
// (objets.cpp), then the processes (processus.cpp), then who the objects'
// last operators are.

#include "lecture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace microscope {

std::string_view lisDescripteur(int fd, char (&tampon)[kTailleMax])
{
    size_t n = 0;
    while (n < sizeof tampon) {
        ssize_t r = pread(fd, tampon + n, sizeof tampon - n, static_cast<off_t>(n));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r < 0 && n == 0)
                return {};
            break;
        }
        n += static_cast<size_t>(r);
        // These files are made whole at each read from their start: a short
        // read is the end.
        if (n < sizeof tampon)
            break;
    }
    errno = 0;
    return {tampon, n};
}

std::string_view lisFichier(const std::string& chemin, char (&tampon)[kTailleMax])
{
    int fd = open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string_view t = lisDescripteur(fd, tampon);
    int e = errno;
    close(fd);
    errno = e;
    return t;
}

std::string lien(const std::string& chemin)
{
    char s[256];
    ssize_t n = readlink(chemin.c_str(), s, sizeof s - 1);
    if (n < 0)
        return "";
    s[n] = '\0';
    return s;
}

bool numerique(const char* nom)
{
    if (!*nom)
        return false;
    for (const char* c = nom; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

Lecteur::Lecteur()
    : espace_(lien("/proc/self/ns/ipc")),
      pid_propre_(lien("/proc/self") == std::to_string(getpid()))
{
}

long Lecteur::dernierPid()
{
    if (!pid_propre_)
        return -1;
    // "0.00 0.01 0.05 1/187 4242": the last field is the last pid given out.
    static char tampon[kTailleMax];
    std::string_view t = ouverts_.lis(0, "/proc/loadavg", tampon);
    size_t fin = t.find_last_not_of(" \n");
    size_t debut = fin == std::string_view::npos ? fin : t.find_last_of(' ', fin);
    if (debut == std::string_view::npos || fin - debut > 10)
        return -1;
    std::string dernier(t.substr(debut + 1, fin - debut));
    return numerique(dernier.c_str()) ? strtol(dernier.c_str(), nullptr, 10) : -1;
}

const std::string& Lecteur::origineConnue(pid_t pid, const std::string& nom, uint64_t adresse)
{
    if (origines_.size() > 1024)
        origines_.clear();
    Origines& o = origines_[pid];
    // An exec maps everything anew: forgotten when the name changes, and
    // with the process when it leaves.
    if (o.nom != nom || o.fichiers.size() > 256) {
        o.nom = nom;
        o.fichiers.clear();
    }
    auto it = o.fichiers.find(adresse);
    if (it == o.fichiers.end())
        it = o.fichiers.emplace(adresse, origine(pid, adresse)).first;
    return it->second;
}

void Lecteur::rapporte(const std::string& quoi, int err)
{
    erreurs_.push_back("microscope: " + quoi + ": " + strerror(err));
}

bool Lecteur::Empreinte::operator==(const Empreinte& e) const
{
    return id == e.id && valeur == e.valeur && en_attente == e.en_attente &&
           attente_zero == e.attente_zero && dernier == e.dernier && changement == e.changement &&
           attachements == e.attachements && nb == e.nb;
}

Lecteur::Empreinte Lecteur::empreinte(const Objet& o, bool coherence)
{
    Empreinte e;
    if (!o.present)
        return e;
    e.id = o.id;
    e.valeur = o.valeur;
    if (!coherence) {
        e.en_attente = o.en_attente;
        e.attente_zero = o.attente_zero;
    }
    e.dernier = o.dernier_pid;
    // The segment's times move with our own read of the count.
    e.changement = o.semaphore ? o.changement : 0;
    e.attachements = o.attachements;
    if (coherence)
        e.nb = o.nbLecteurs;
    return e;
}

Instantane Lecteur::lis(double t)
{
    erreurs_.clear();
    ++tour_;
    Instantane s;
    s.t = t;
    s.espace = espace_;
    semids_.clear();
    std::vector<key_t> changees;
    for (const Cle& c : kCles) {
        s.objets.push_back(c.semaphore ? lisSemaphore(c) : lisSegment(c));
        const Objet& o = s.objets.back();
        if (c.semaphore && o.id >= 0)
            semids_[o.id] = c.cle;
        // The count is read later, with the processes: its changes come
        // with a take or a give of 416.
        auto avant = empreintes_.find(c.cle);
        if (avant == empreintes_.end() || !(avant->second == empreinte(o, false)))
            changees.push_back(c.cle);
    }
    s.processus = lisProcessus(semids_, s.objets, changees);
    qui(s.objets, s.processus);

    // The objects again: one that changed meanwhile (a take, a give, the
    // count) may have moved a process after it was read. A process that
    // only came to wait holds nothing more.
    size_t rapportees = erreurs_.size();
    for (size_t i = 0; i < s.objets.size(); ++i) {
        Objet o = kCles[i].semaphore ? lisSemaphore(kCles[i], false) : lisSegment(kCles[i]);
        if (!o.semaphore)
            lisLecteurs(o, s.processus);
        if (!(empreinte(o, true) == empreinte(s.objets[i], true)))
            s.coherent = false;
        empreintes_[kCles[i].cle] = empreinte(s.objets[i], false);
    }
    erreurs_.resize(rapportees);
    return s;
}

std::vector<Objet> Lecteur::objets(const std::vector<Processus>& procs)
{
    erreurs_.clear();
    std::vector<Objet> v;
    semids_.clear();
    for (const Cle& c : kCles) {
        v.push_back(c.semaphore ? lisSemaphore(c) : lisSegment(c));
        if (c.semaphore && v.back().id >= 0)
            semids_[v.back().id] = c.cle;
    }
    qui(v, procs);
    return v;
}

// The reader count, and who the last operators are: among the processes
// shown, else alive (not a zombie) and named while they are.
void Lecteur::qui(std::vector<Objet>& objets, const std::vector<Processus>& procs)
{
    char tampon[64];
    for (Objet& o : objets) {
        if (!o.semaphore)
            lisLecteurs(o, procs);
        if (o.dernier_pid <= 0)
            continue;
        auto montre = std::find_if(procs.begin(), procs.end(),
                                   [&](const Processus& p) { return p.pid == o.dernier_pid; });
        if (montre != procs.end()) {
            o.dernier_vivant = montre->threads.empty() || montre->threads.front().etat != 'Z';
            o.dernier_programme = montre->programme;
            continue;
        }
        std::string stat = "/proc/" + std::to_string(o.dernier_pid) + "/stat";
        int fd = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n = read(fd, tampon, sizeof tampon - 1);
        close(fd);
        if (n <= 0)
            continue;
        tampon[n] = '\0';
        const char* ferme = strrchr(tampon, ')');
        const char* ouvre = strchr(tampon, '(');
        o.dernier_vivant = ferme && ferme[1] == ' ' && ferme[2] != 'Z' && ferme[2] != 'X';
        if (ouvre && ferme && ferme > ouvre)
            o.dernier_programme.assign(ouvre + 1, ferme);
    }
}

std::string Lecteur::origine(pid_t pid, uint64_t adresse)
{
    static char tampon[kTailleMax];
    int fd = open(("/proc/" + std::to_string(pid) + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string reste, fichier, trouve;
    uint64_t fin_fichier = 0;
    bool fini = false;
    for (ssize_t r; !fini && (r = read(fd, tampon, sizeof tampon)) > 0;) {
        reste.append(tampon, static_cast<size_t>(r));
        size_t debut = 0;
        for (size_t f; !fini && (f = reste.find('\n', debut)) != std::string::npos; debut = f + 1) {
            std::optional<Projection> m =
                lisProjection(std::string_view(reste).substr(debut, f - debut));
            if (!m)
                continue;
            std::string chemin(m->chemin);
            if (chemin.empty() && m->debut == fin_fichier)
                chemin = fichier;  // the bss of the file before
            if (!chemin.empty() && chemin[0] == '/') {
                fichier = chemin;
                fin_fichier = m->fin;
            }
            if (adresse >= m->debut && adresse < m->fin) {
                trouve = chemin;
                fini = true;
            }
        }
        reste.erase(0, debut);
        if (reste.size() > kTailleMax)
            reste.clear();
    }
    close(fd);
    return trouve;
}

Instantane Lecteur::lisCoherent(double t, int essais)
{
    // A read that failed in one try is reported, whichever try is kept.
    std::vector<std::string> toutes;
    Instantane s;
    for (int i = 0; i < essais && (i == 0 || (!s.coherent && proc_lisible_)); ++i) {
        s = lis(t);
        for (const std::string& e : erreurs_)
            if (std::find(toutes.begin(), toutes.end(), e) == toutes.end())
                toutes.push_back(e);
    }
    erreurs_ = toutes;
    return s;
}

Instantane echantillon(Lecteur& l, const Modele& modele, Enregistrement* e, double t, bool coherent)
{
    int64_t debut = e ? maintenant() : 0;
    Instantane s = coherent ? l.lisCoherent(t) : l.lis(t);
    if (e && l.procLisible())
        e->echantillon(modele.precedent(), s, debut, maintenant(), l.toutListe());
    return s;
}

}  // namespace microscope
