// Text and JSON forms of a sample. The JSON field names are stable: scripts
// and the tests read them.

#include "sortie.h"

#include "proc.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>

namespace microscope {

namespace {

// The time of day in the local zone, without the date: a change made yesterday at 09:15:00 reads
// the same as one made today.
std::string heure(long t)
{
    // Zero and negative times mean that no change is recorded, so they never reach the conversion,
    // which would show the epoch as a real hour.
    if (t <= 0)
        return "jamais";
    time_t tt = t;
    tm l;
    localtime_r(&tt, &l);
    char s[16];
    strftime(s, sizeof s, "%H:%M:%S", &l);
    return s;
}

// The last process to act on an object, as in "1234 redacteur (fini)". A pid of zero or less gives
// "aucun", and an empty program name is left out, so the pid can stand alone.
std::string qui(const Objet& o)
{
    if (o.dernier_pid <= 0)
        return "aucun";
    std::string s = std::to_string(o.dernier_pid);
    if (!o.dernier_programme.empty())
        s += " " + o.dernier_programme;
    if (!o.dernier_vivant)
        s += " (fini)";
    return s;
}

// Both kinds of stop, T and t, read as "T arrete", while S and D keep their own letter. Since
// texteProcessus groups threads by this text, T and t can share a line but S and D cannot. Other
// letters, such as X or I, become "?".
const char* etatNom(char e)
{
    switch (e) {
    case 'R':
        return "R en cours";
    case 'S':
        return "S endormi";
    case 'D':
        return "D endormi";
    case 'T':
    case 't':
        return "T arrete";
    case 'Z':
        return "Z zombie";
    default:
        return "?";
    }
}

// One entry per signal, each starting with a space so that the caller can append the result
// straight after a word. The signals of kSignauxMontres appear whatever their state, with "-" when
// nothing applies; the others appear only while pending.
std::string lesSignaux(const Processus& p)
{
    std::string s;
    for (int n = 1; n <= 64; ++n) {
        // Signal n is bit n-1 of the kernel's masks: signal 10 is 0x200. The one must be 64 bits
        // wide, since the shift goes up to 63.
        uint64_t bit = uint64_t{1} << (n - 1);
        bool montre = false;
        for (int m : kSignauxMontres)
            montre = montre || m == n;
        if (!montre && !(p.en_attente & bit))
            continue;
        std::string f;
        auto ajoute = [&](bool oui, const char* mot) {
            if (oui)
                f += (f.empty() ? "" : ",") + std::string(mot);
        };
        ajoute(p.interceptes & bit, "intercepte");
        ajoute(p.bloques & bit, "bloque");
        ajoute(p.en_attente & bit, "EN ATTENTE");
        // The mask holds a single bit, so front() is that signal's name; signaux has to return at
        // least one name for each bit from 1 to 64.
        s += " " + signaux(bit).front() + "=" + (f.empty() ? "-" : f);
    }
    return s;
}

}  // namespace

// UTF-8 text stays UTF-8. Names from /proc may hold any byte: a byte that
// is not UTF-8 becomes U+FFFD, and controls (C0, DEL, C1, the line and
// paragraph separators) are escaped, never raw.
std::string echappe(const std::string& t)
{
    // The surrounding quotes are part of the result, so callers must not add their own.
    std::string s = "\"";
    for (size_t i = 0; i < t.size();) {
        Caractere c = caractereUtf8(std::string_view(t).substr(i));
        if (c.longueur == 0) {
            s += "\\ufffd";
            ++i;
            continue;
        }
        if (c.point == '"' || c.point == '\\') {
            s += '\\';
            s += static_cast<char>(c.point);
        } else if (c.point < 0x20 || (c.point >= 0x7f && c.point <= 0x9f) || c.point == 0x2028 ||
                   c.point == 0x2029) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(c.point));
            s += u;
        } else {
            s.append(t, i, c.longueur);
        }
        i += c.longueur;
    }
    return s + "\"";
}

std::string liste(uint64_t masque)
{
    // The opening bracket counts as one character, so a size above 1 tells that a name is already
    // there and a comma is due.
    std::string s = "[";
    for (const std::string& n : signaux(masque))
        s += (s.size() > 1 ? ", " : "") + echappe(n);
    return s + "]";
}

std::vector<std::string> texteObjets(const Instantane& s)
{
    std::vector<std::string> v;
    // Reused for each object, then copied into the vector. snprintf cuts a longer line at 511
    // characters and still terminates it.
    char l[512];
    for (const Objet& o : s.objets) {
        const char* genre = o.semaphore ? "semaphore" : "segment  ";
        // Absent is tested before unreadable, and both before the values, so a line shows figures
        // only for an object that is present and readable.
        if (!o.present) {
            snprintf(l, sizeof l, "%d %s absent", o.cle, genre);
        } else if (!o.lisible) {
            snprintf(l, sizeof l, "%d %s illisible", o.cle, genre);
        } else if (o.semaphore) {
            // The strings returned by qui and heure are temporaries that live until the end of
            // this statement, which is long enough for their c_str() pointers.
            snprintf(l, sizeof l, "%d %s valeur %d  attente %d  zero %d  dernier %s  %s%s", o.cle,
                     genre, o.valeur, o.en_attente, o.attente_zero, qui(o).c_str(),
                     heure(o.changement).c_str(), constatSur(s, o.cle) ? "  UNITE PERDUE" : "");
        } else {
            std::string nb = o.nbLecteurs ? std::to_string(*o.nbLecteurs) : "?";
            snprintf(l, sizeof l, "%d %s attachements %lu  nbLecteurs %s  dernier %s  %s%s", o.cle,
                     genre, o.attachements, nb.c_str(), qui(o).c_str(), heure(o.changement).c_str(),
                     constatSur(s, o.cle) ? "  COMPTE FAUX" : "");
        }
        v.emplace_back(l);
    }
    return v;
}

std::vector<std::string> texteDiagnostic(const Instantane& s)
{
    std::vector<std::string> v;
    for (const Constat& c : s.constats) {
        v.push_back(c.texte);
        v.push_back("  " + c.suite());
    }
    return v;
}

std::vector<std::string> texteProcessus(const Instantane& s, bool regroupe)
{
    std::vector<std::string> v;
    // The text built here is also the grouping key: threads waiting on two different semaphores
    // have different texts and stay apart. A known wait takes precedence over the unreadable mark.
    auto etatThread = [](const Thread& t) {
        std::string w = etatNom(t.etat);
        if (t.attend)
            w += ", attend " + t.attend->mots;
        else if (!t.lisible)
            w += ", appel systeme illisible";
        return w;
    };
    for (const Processus& p : s.processus) {
        std::string l = "pid " + std::to_string(p.pid) + " " + p.programme + " (pere " +
                        std::to_string(p.ppid) + ")";
        // lisProcessusUn returns before reading the threads of such a process, so there are none
        // to list.
        if (!p.lisible) {
            v.push_back(l + " processus d un autre utilisateur (uid " + std::to_string(p.uid) +
                        "), illisible");
            continue;
        }
        v.push_back(l + " signaux" + lesSignaux(p));
        // On the screen, the other threads in one state share a line, in
        // the order their states first appear, each named at the end by its
        // own name (c1) or, without one, by its id.
        struct Groupe {
            std::string etat;
            // Pointers into p.threads, valid because the sample is const and outlives the groups.
            std::vector<const Thread*> membres;
        };
        std::vector<Groupe> groupes;
        for (const Thread& t : p.threads) {
            std::string w = etatThread(t);
            if (t.tid == p.pid) {
                v.push_back("  thread principal " + w);
            } else if (!regroupe) {
                v.push_back("  thread " + nomThread(p, t) + " " + w);
            } else {
                auto g = std::find_if(groupes.begin(), groupes.end(),
                                      [&](const Groupe& x) { return x.etat == w; });
                if (g == groupes.end())
                    groupes.push_back({w, {&t}});
                else
                    g->membres.push_back(&t);
            }
        }
        // Groups are written once all the threads are seen, hence after the main thread. A group
        // of one has the same form as an ungrouped thread; a larger one reads like "3 threads S
        // endormi : c1 c2 c3".
        for (const Groupe& g : groupes) {
            if (g.membres.size() == 1) {
                v.push_back("  thread " + nomThread(p, *g.membres[0]) + " " + g.etat);
                continue;
            }
            std::string qui;
            for (const Thread* t : g.membres)
                qui += " " + etiquette(p, *t);
            v.push_back("  " + std::to_string(g.membres.size()) + " threads " + g.etat + " :" +
                        qui);
        }
    }
    if (s.processus.empty())
        v.emplace_back("aucun processus des programmes dans cet espace de noms");
    return v;
}

std::string texte(const Instantane& s)
{
    std::string t = "espace de noms IPC " + s.espace + "\n\nObjets\n";
    for (const std::string& l : texteObjets(s))
        t += "  " + l + "\n";
    // The diagnostic heading appears only when there is a finding, unlike the two other sections.
    if (!s.constats.empty()) {
        t += "\nDiagnostic\n";
        for (const std::string& l : texteDiagnostic(s))
            t += "  " + l + "\n";
    }
    t += "\nProcessus\n";
    for (const std::string& l : texteProcessus(s))
        t += "  " + l + "\n";
    return t;
}

std::string json(const Instantane& s)
{
    std::string j = "{\"espace\": " + echappe(s.espace) + ", \"objets\": [";
    // The comma goes before each element except the first, because JSON allows none after the
    // last. The flag must be set again before each array.
    bool premier = true;
    for (const Objet& o : s.objets) {
        j += premier ? "\n  {" : ",\n  {";
        premier = false;
        j += "\"cle\": " + std::to_string(o.cle) + ", \"type\": \"" +
             (o.semaphore ? "semaphore" : "segment") + "\", \"role\": " + echappe(o.role) +
             ", \"present\": " + (o.present ? "true" : "false");
        // An absent object stops at "present": scripts must test it before looking for the fields
        // below. An unreadable one still carries them, so "lisible" has to be checked before its
        // figures are used.
        if (o.present) {
            j += ", \"lisible\": " + std::string(o.lisible ? "true" : "false") +
                 ", \"id\": " + std::to_string(o.id);
            if (o.semaphore)
                j += ", \"valeur\": " + std::to_string(o.valeur) +
                     ", \"en_attente\": " + std::to_string(o.en_attente) +
                     ", \"attente_zero\": " + std::to_string(o.attente_zero);
            else
                j +=
                    ", \"attachements\": " + std::to_string(o.attachements) +
                    ", \"nbLecteurs\": " + (o.nbLecteurs ? std::to_string(*o.nbLecteurs) : "null") +
                    ", \"taille\": " + std::to_string(o.taille);
            j += ", \"dernier_pid\": " + std::to_string(o.dernier_pid) +
                 ", \"dernier_programme\": " +
                 (o.dernier_programme.empty() ? "null" : echappe(o.dernier_programme)) +
                 ", \"dernier_vivant\": " + (o.dernier_vivant ? "true" : "false") +
                 ", \"changement\": " + std::to_string(o.changement);
            // Only semaphores carry their finding here; one about a segment is found by its key in
            // the "diagnostic" array.
            if (o.semaphore) {
                const Constat* c = constatSur(s, o.cle);
                j +=
                    ", \"unite_perdue\": " + std::string(c ? "true" : "false") +
                    ", \"conseil\": " + (c && !c->etapes.empty() ? echappe(c->commande()) : "null");
            }
        }
        j += "}";
    }
    j += "\n], \"processus\": [";
    premier = true;
    for (const Processus& p : s.processus) {
        j += premier ? "\n  {" : ",\n  {";
        premier = false;
        // An unreadable process keeps the full set of fields, with an empty "threads" array; its
        // signal masks come from the status file, read before the threads.
        j += "\"pid\": " + std::to_string(p.pid) + ", \"ppid\": " + std::to_string(p.ppid) +
             ", \"programme\": " + echappe(p.programme) + ", \"uid\": " + std::to_string(p.uid) +
             ", \"lisible\": " + (p.lisible ? "true" : "false") + ", \"threads\": [";
        // Separate from premier, which still belongs to the enclosing loop over processes.
        bool pt = true;
        for (const Thread& t : p.threads) {
            j += pt ? "{" : ", {";
            pt = false;
            j += "\"tid\": " + std::to_string(t.tid) + ", \"nom\": " + echappe(t.nom) +
                 ", \"etat\": \"" + std::string(1, t.etat) + "\", \"attend\": ";
            // "cle" is a number only for a wait on a semaphore whose key decris found; for other
            // calls it is null.
            if (!t.attend)
                j += "null";
            else
                j += "{\"appel\": " + echappe(t.attend->appel) +
                     ", \"cle\": " + (t.attend->cle >= 0 ? std::to_string(t.attend->cle) : "null") +
                     ", \"description\": " + echappe(t.attend->mots) + "}";
            j += "}";
        }
        // "en_attente" joins the signals pending for the process with those pending for its
        // threads, so it does not tell which thread holds one.
        j += "], \"signaux\": {\"interceptes\": " + liste(p.interceptes) +
             ", \"bloques\": " + liste(p.bloques) + ", \"en_attente\": " + liste(p.en_attente) +
             "}}";
    }
    j += "\n], \"diagnostic\": [";
    premier = true;
    for (const Constat& c : s.constats) {
        j += premier ? "\n  {" : ",\n  {";
        premier = false;
        // An empty string becomes null, so scripts can tell a missing value without comparing
        // text.
        auto ouNul = [](const std::string& t) { return t.empty() ? "null" : echappe(t); };
        j += "\"genre\": " + echappe(c.genre) + ", \"cle\": " + std::to_string(c.cle) +
             ", \"perdu_par\": " + (c.perdu_par > 0 ? std::to_string(c.perdu_par) : "null") +
             ", \"programme\": " + ouNul(c.programme) +
             ", \"en_attente\": " + std::to_string(c.en_attente) +
             ", \"texte\": " + echappe(c.texte) + ", \"commande\": " + ouNul(c.commande()) +
             ", \"attendre\": " + ouNul(c.attendre) + "}";
    }
    j += "\n]}\n";
    return j;
}

}  // namespace microscope
