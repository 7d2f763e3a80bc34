/*
 * Turns the argument list into a single Commande that main() then carries out. lis_arguments()
 * tries the forms in a fixed order: help, no argument, --detruire alone, a mend, then CLE=VALEUR
 * pairs. Keys are compared as numbers once cle_nommee() has read them, so two spellings of one key
 * count as the same. The first problem found ends the reading, and its reason travels back in the
 * Commande.
 */
#include "arguments.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace ipcetat {
namespace {

std::optional<long> nombre(const std::string& texte)
{
    // Digits with an optional minus, nothing else: strtol alone would take
    // leading blanks and a plus sign.
    size_t debut = !texte.empty() && texte[0] == '-' ? 1 : 0;
    // The size test refuses both an empty text and a lone "-".
    if (texte.size() == debut || texte.find_first_not_of("0123456789", debut) != std::string::npos)
        return std::nullopt;
    // Out of range, strtol gives LONG_MIN or LONG_MAX: refused all the same.
    return strtol(texte.c_str(), nullptr, 10);
}

// Base 0 lets 414, 0x19e and 0636 name the same key. The segment is reached only by the name
// nbLecteurs, not by its number.
std::optional<key_t> cle_nommee(const std::string& nom)
{
    if (nom == "nbLecteurs")
        return kSegment;
    char* fin = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // refuse a good key.
    errno = 0;
    long v = strtol(nom.c_str(), &fin, 0);
    // The empty test matters for "=5": strtol stops at once on the terminator, which looks like a
    // full read.
    if (nom.empty() || *fin != '\0' || errno != 0)
        return std::nullopt;
    if (v == kJeton || v == kMutex || v == kFile)
        return static_cast<key_t>(v);
    return std::nullopt;
}

// One CLE=VALEUR argument; an empty optional with the reason in erreur.
std::optional<Affectation> lis_affectation(const std::string& arg, std::string& erreur)
{
    // The caller has checked that there is a '='. Only the first one splits: "414=1=2" leaves
    // "1=2", which nombre() refuses.
    size_t egal = arg.find('=');
    std::string nom = arg.substr(0, egal);
    std::string texte = arg.substr(egal + 1);
    std::optional<key_t> cle = cle_nommee(nom);
    if (!cle) {
        if (nom == "115" || nom == "0x73")
            erreur = "le segment 115 se remplit par nbLecteurs=N, pas par " + arg;
        else
            erreur = "cle inconnue : " + nom + " (414, 416, 417 ou nbLecteurs)";
        return std::nullopt;
    }
    std::optional<long> v = nombre(texte);
    if (!v) {
        erreur = "pas un nombre entier : " + arg;
        return std::nullopt;
    }
    if (*cle == kSegment) {
        if (*v < INT32_MIN || *v > INT32_MAX) {
            erreur = "nbLecteurs doit tenir dans un entier de 32 bits : " + texte;
            return std::nullopt;
        }
    } else if (*v < 0 || *v > kValeurMax) {
        erreur = "valeur refusee par le noyau pour un semaphore : " + texte + " (de 0 a 32767)";
        return std::nullopt;
    }
    return Affectation{*cle, *v};
}

// Starts from a new Commande, so the values or steps read before the problem are dropped.
Commande refus(const std::string& ligne)
{
    Commande c;
    c.action = Action::refuse;
    c.erreur = ligne;
    return c;
}

}  // namespace

Commande lis_arguments(const std::vector<std::string>& args)
{
    Commande c;
    // Help wins wherever it stands, even beside arguments that would be refused.
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") {
            c.action = Action::aide;
            return c;
        }

    if (args.empty())
        return c;

    if (args.size() == 1 && args[0] == "--detruire") {
        c.action = Action::detruit;
        return c;
    }

    // A mend is its own command: its steps look at the scheme again before
    // each one, which a value set beside them would not.
    bool repare = false;
    // Looked for before any reading, so that "414=1 --rends 417" is refused just as the reverse
    // order is.
    for (const std::string& a : args)
        repare = repare || a == "--rends" || a == "--recompte";
    if (repare) {
        c.action = Action::repare;
        for (size_t i = 0; i < args.size(); ++i) {
            Etape e{Etape::Genre::recompte, kSegment};
            if (args[i] == "--rends") {
                if (i + 1 == args.size())
                    return refus("--rends attend une cle (414, 416 ou 417)");
                // Moves on to the key, so the loop does not read it again as an option.
                std::optional<key_t> k = cle_nommee(args[++i]);
                if (!k || *k == kSegment)
                    return refus("--rends attend une cle de semaphore (414, 416 ou 417) : " +
                                 args[i]);
                e = {Etape::Genre::rends, *k};
            } else if (args[i] != "--recompte") {
                return refus("une reparation (--rends, --recompte) s emploie seule : " + args[i]);
            }
            for (const Etape& f : c.etapes)
                if (f.genre == e.genre && f.cle == e.cle)
                    return refus("etape donnee deux fois : " + args[i]);
            c.etapes.push_back(e);
        }
        return c;
    }

    // Every argument is checked before anything is touched.
    c.action = Action::affecte;
    for (const std::string& a : args) {
        if (a == "--detruire")
            return refus("--detruire s emploie seul");
        if (a.find('=') == std::string::npos)
            return refus("argument inconnu : " + a + " (voir ipcetat --help)");
        std::string erreur;
        std::optional<Affectation> f = lis_affectation(a, erreur);
        if (!f)
            return refus(erreur);
        // "414=1 0x19e=2" is refused at its second argument.
        for (const Affectation& g : c.affectations)
            if (g.cle == f->cle)
                return refus("cle donnee deux fois : " + a);
        c.affectations.push_back(*f);
    }
    return c;
}

std::string cle_texte(key_t cle)
{
    // The longest text is 11 + 4 + 8 + 1 characters, 25 bytes with the terminator.
    char s[32];
    snprintf(s, sizeof s, "%d (0x%08x)", cle, static_cast<unsigned>(cle));
    return s;
}

}  // namespace ipcetat
