// One sample of the kernel's state, read without changing it: the objects
// (objets.cpp), then the processes (processus.cpp), then who the objects'
// last operators are.

#include "lecture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace microscope {

std::string_view lisFichier(const std::string& chemin, char (&tampon)[kTailleMax])
{
    int fd = open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    size_t n = 0;
    while (n < sizeof tampon) {
        ssize_t r = read(fd, tampon + n, sizeof tampon - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r < 0 && n == 0) {
                int e = errno;
                close(fd);
                errno = e;
                return {};
            }
            break;
        }
        n += static_cast<size_t>(r);
        // These files are made whole at each read: a short read is the end.
        if (n < sizeof tampon)
            break;
    }
    close(fd);
    errno = 0;
    return {tampon, n};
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

Lecteur::Lecteur() : espace_(lien("/proc/self/ns/ipc"))
{
}

void Lecteur::rapporte(const std::string& quoi, int err)
{
    erreurs_.push_back("microscope: " + quoi + ": " + strerror(err));
}

Instantane Lecteur::lis(double t)
{
    erreurs_.clear();
    ++tour_;
    Instantane s;
    s.t = t;
    s.espace = espace_;
    semids_.clear();
    for (const Cle& c : kCles) {
        s.objets.push_back(c.semaphore ? lisSemaphore(c) : lisSegment(c));
        if (c.semaphore && s.objets.back().id >= 0)
            semids_[s.objets.back().id] = c.cle;
    }
    // Listing /proc is most of the cost: done every fourth sample, and at
    // once when an object changed, since a new process is then likely.
    std::string signature;
    for (const Objet& o : s.objets)
        signature += std::to_string(o.id) + ":" + std::to_string(o.valeur) + ":" +
                     std::to_string(o.en_attente) + ":" + std::to_string(o.attente_zero) + ":" +
                     std::to_string(o.attachements) + ";";
    bool tous = tour_ % 4 == 0 || signature != signature_;
    signature_ = signature;
    tout_liste_ = tous;
    s.processus = lisProcessus(semids_, tous);
    connus_.clear();
    for (const Processus& p : s.processus)
        connus_.push_back(p.pid);
    qui(s.objets, s.processus);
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

Instantane echantillon(Lecteur& l, const Modele& modele, Enregistrement* e, double t)
{
    int64_t debut = e ? maintenant() : 0;
    Instantane s = l.lis(t);
    if (e && l.procLisible())
        e->echantillon(modele.precedent(), s, debut, maintenant(), l.toutListe());
    return s;
}

}  // namespace microscope
