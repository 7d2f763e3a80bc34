// The recording: records written as the changes come, a line each, pushed
// to the file after each sample so that a run cut short leaves all it saw.

#include "enregistrement.h"

#include "sortie.h"

#include <sys/time.h>

#include <cerrno>

namespace microscope {

// Turns successive states of the watched objects and processes into JSON lines holding only what
// differs. Samples and events each reduce to a time stamp plus two states; one comparison walks
// both and calls a writer per difference, and the writers format their fields and hand them to a
// common line function. A file must be opened first, otherwise records are dropped silently. The
// first failed write is remembered with its errno, stops later records, and is what pushing and
// closing then report.
int64_t maintenant()
{
    timeval t{};
    gettimeofday(&t, nullptr);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

// Closes without the final "fin_enregistrement" line, which only ferme() writes.
Enregistrement::~Enregistrement()
{
    if (f_)
        fclose(f_);
}

bool Enregistrement::ouvre(const std::string& chemin, const char* source, int periode_ms,
                           const std::string& espace)
{
    if (f_)
        fclose(f_);
    f_ = fopen(chemin.c_str(), "w");
    if (!f_)
        return false;
    std::string l = "{\"format\": \"microscope-enregistrement\", \"version\": 1, \"source\": " +
                    echappe(source) + ", \"periode_ms\": " + std::to_string(periode_ms) +
                    ", \"horloge\": \"gettimeofday\", \"espace\": " + echappe(espace) +
                    ", \"us\": " + std::to_string(maintenant()) + "}\n";
    // Flushing the header at once makes an unwritable target fail here, before the first record.
    if (fputs(l.c_str(), f_) == EOF || fflush(f_) != 0) {
        erreur_ = true;
        errno_ = errno;
    }
    return !erreur_;
}

// `champs` is empty or starts with ", ", since it is glued right after the closing quote of
// `quoi`; `quoi` is not escaped, so it must be a plain word. An exact `fin` of pid 42 at 5 gives
// {"us": 5, "quoi": "fin", "pid": 42}.
void Enregistrement::ligne(const Moment& m, const char* quoi, const std::string& champs)
{
    if (!f_ || erreur_)
        return;
    std::string l = "{\"us\": " + std::to_string(m.us);
    // An exact time writes no "depuis" at all: a reader tells the three cases apart by absent,
    // number or null.
    if (m.genre == Moment::Genre::Fenetre)
        l += ", \"depuis\": " + std::to_string(m.depuis);
    else if (m.genre == Moment::Genre::DejaLa)
        l += ", \"depuis\": null";
    l += ", \"quoi\": \"";
    l += quoi;
    l += "\"" + champs + "}\n";
    if (fputs(l.c_str(), f_) == EOF) {
        erreur_ = true;
        errno_ = errno;
    }
}

void Enregistrement::objet(const Moment& m, const Objet& o)
{
    std::string c = ", \"cle\": " + std::to_string(o.cle) + ", \"type\": \"" +
                    (o.semaphore ? "semaphore" : "segment") +
                    "\", \"present\": " + (o.present ? "true" : "false");
    if (o.present && o.lisible) {
        c += ", \"id\": " + std::to_string(o.id);
        if (o.semaphore)
            c += ", \"valeur\": " + std::to_string(o.valeur) +
                 ", \"en_attente\": " + std::to_string(o.en_attente) +
                 ", \"attente_zero\": " + std::to_string(o.attente_zero);
        else
            c += ", \"attachements\": " + std::to_string(o.attachements) +
                 ", \"nbLecteurs\": " + (o.nbLecteurs ? std::to_string(*o.nbLecteurs) : "null");
        c += ", \"dernier_pid\": " + std::to_string(o.dernier_pid);
    } else if (o.present) {
        c += ", \"lisible\": false";
    }
    ligne(m, "objet", c);
}

void Enregistrement::apparait(const Moment& m, const Processus& p)
{
    ligne(m, "processus",
          ", \"pid\": " + std::to_string(p.pid) + ", \"ppid\": " + std::to_string(p.ppid) +
              ", \"programme\": " + echappe(p.programme) +
              ", \"lisible\": " + (p.lisible ? "true" : "false"));
}

void Enregistrement::fin(const Moment& m, pid_t pid)
{
    ligne(m, "fin", ", \"pid\": " + std::to_string(pid));
}

void Enregistrement::thread(const Moment& m, pid_t pid, const Thread& t)
{
    std::string c = ", \"pid\": " + std::to_string(pid) + ", \"tid\": " + std::to_string(t.tid) +
                    ", \"nom\": " + echappe(t.nom) + ", \"etat\": \"" + std::string(1, t.etat) +
                    "\", \"attend\": ";
    if (!t.attend)
        c += "null";
    else
        c += "{\"appel\": " + echappe(t.attend->appel) +
             ", \"cle\": " + (t.attend->cle >= 0 ? std::to_string(t.attend->cle) : "null") +
             ", \"mutex\": " + (t.attend->mutex ? "true" : "false") + "}";
    ligne(m, "thread", c);
}

void Enregistrement::finThread(const Moment& m, pid_t pid, pid_t tid)
{
    ligne(m, "fin_thread",
          ", \"pid\": " + std::to_string(pid) + ", \"tid\": " + std::to_string(tid));
}

void Enregistrement::signaux(const Moment& m, const Processus& p)
{
    ligne(m, "signaux",
          ", \"pid\": " + std::to_string(p.pid) + ", \"interceptes\": " + liste(p.interceptes) +
              ", \"bloques\": " + liste(p.bloques) + ", \"en_attente\": " + liste(p.en_attente));
}

namespace {

// The key and type are not compared because ecart() has already matched on them. A new last pid
// alone counts as a change, even when the value is back to what it was.
bool memeObjet(const Objet& a, const Objet& b)
{
    return a.present == b.present && a.lisible == b.lisible && a.id == b.id &&
           a.valeur == b.valeur && a.en_attente == b.en_attente &&
           a.attente_zero == b.attente_zero && a.dernier_pid == b.dernier_pid &&
           a.attachements == b.attachements && a.nbLecteurs == b.nbLecteurs;
}

bool memeThread(const Thread& a, const Thread& b)
{
    // Comparing has_value() first is what allows b.attend to be dereferenced below once a.attend
    // is known to be set.
    if (a.etat != b.etat || a.nom != b.nom || a.attend.has_value() != b.attend.has_value())
        return false;
    return !a.attend || (a.attend->appel == b.attend->appel && a.attend->cle == b.attend->cle &&
                         a.attend->mutex == b.attend->mutex);
}

}  // namespace

void Enregistrement::echantillon(const Instantane* avant, const Instantane& cur, int64_t debut,
                                 int64_t fin_us, bool tout_liste)
{
    // A change seen now happened after the previous sample began reading; a
    // new process, after the previous full listing began.
    Moment m{fin_us, avant ? Moment::Genre::Fenetre : Moment::Genre::DejaLa, debut_precedent_};
    // Both moments must be built before the two starts are overwritten below. With full listings
    // begun at 100 and 300 and a partial one at 200, the sample ending at 310 dates a changed
    // object (200, 310] but a new process (100, 310].
    Moment nouveau{fin_us, m.genre, debut_liste_};
    debut_precedent_ = debut;
    if (tout_liste || !avant)
        debut_liste_ = debut;
    ecart(avant, cur, m, nouveau);
}

void Enregistrement::evenement(const Instantane& avant, const Instantane& cur, int64_t us,
                               int64_t depuis)
{
    // An empty or reversed window falls back to an exact time: `depuis` 100 with `us` 100 is
    // written as exactly 100, as is the default of -1.
    Moment m{us, depuis >= 0 && depuis < us ? Moment::Genre::Fenetre : Moment::Genre::Exact,
             depuis};
    ecart(&avant, cur, m, m);
}

// With no `avant`, everything in `cur` is written as new. Only the objects of `cur` are walked, so
// one that disappears must stay listed there with `present` false to be recorded.
void Enregistrement::ecart(const Instantane* avant, const Instantane& cur, const Moment& m,
                           const Moment& nouveau)
{
    for (const Objet& o : cur.objets) {
        const Objet* a = nullptr;
        if (avant)
            for (const Objet& x : avant->objets)
                if (x.cle == o.cle && x.semaphore == o.semaphore)
                    a = &x;
        if (!a || !memeObjet(*a, o))
            objet(m, o);
    }
    auto trouve = [](const Instantane* s, pid_t pid) -> const Processus* {
        if (s)
            for (const Processus& p : s->processus)
                if (p.pid == pid)
                    return &p;
        return nullptr;
    };
    // An ended process gets this one record; its threads get no "fin_thread" of their own.
    if (avant)
        for (const Processus& p : avant->processus)
            if (!trouve(&cur, p.pid))
                fin(m, p.pid);
    for (const Processus& p : cur.processus) {
        const Processus* a = trouve(avant, p.pid);
        const Moment& mp = a ? m : nouveau;
        // The same pid can be announced again, for instance after an exec changes its program.
        // This record comes before those of its threads and signals, so a reader knows the pid
        // first.
        if (!a || a->programme != p.programme || a->ppid != p.ppid)
            apparait(mp, p);
        for (const Thread& t : p.threads) {
            const Thread* ta = nullptr;
            if (a)
                for (const Thread& x : a->threads)
                    if (x.tid == t.tid)
                        ta = &x;
            if (!ta || !memeThread(*ta, t))
                thread(mp, p.pid, t);
        }
        if (a)
            for (const Thread& t : a->threads) {
                bool reste = false;
                for (const Thread& x : p.threads)
                    reste = reste || x.tid == t.tid;
                if (!reste)
                    finThread(m, p.pid, t.tid);
            }
        // A new process gets its signals written even when all the sets are empty, which gives
        // later differences a starting point.
        if (!a || a->interceptes != p.interceptes || a->bloques != p.bloques ||
            a->en_attente != p.en_attente)
            signaux(mp, p);
    }
}

bool Enregistrement::pousse()
{
    if (f_ && !erreur_ && fflush(f_) != 0) {
        erreur_ = true;
        errno_ = errno;
    }
    // Other calls may have changed errno since the failure, so the saved one is put back for the
    // caller; it is 0 when nothing failed.
    errno = errno_;
    return !erreur_;
}

bool Enregistrement::ferme(int64_t us)
{
    if (!f_)
        return true;
    ligne(Moment{us, Moment::Genre::Exact, 0}, "fin_enregistrement", "");
    // The result can be ignored, as a failure stays in `erreur_`; the close below then does not
    // replace the first errno with its own.
    pousse();
    if (fclose(f_) != 0 && !erreur_) {
        erreur_ = true;
        errno_ = errno;
    }
    // fclose() ends the stream even when it fails, so the pointer is cleared either way and the
    // destructor does not close it twice.
    f_ = nullptr;
    errno = errno_;
    return !erreur_;
}

}  // namespace microscope
