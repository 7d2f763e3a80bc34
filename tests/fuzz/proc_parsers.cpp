// Fuzz target of the microscope's /proc parsers: any bytes, given to each
// parser in turn, must be refused or read within bounds.

#include "proc.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view texte(reinterpret_cast<const char*>(data), size);
    if (std::optional<microscope::Statut> s = microscope::lisStatut(texte))
        if (s->nom.size() > 64)
            __builtin_trap();
    if (std::optional<microscope::StatThread> t = microscope::lisStat(texte))
        if (t->nom.size() > 64)
            __builtin_trap();
    microscope::lisAppel(texte);
    // maps is read a line at a time.
    for (size_t debut = 0; debut < texte.size();) {
        size_t fin = texte.find('\n', debut);
        if (fin == std::string_view::npos)
            fin = texte.size();
        if (std::optional<microscope::Projection> p =
                microscope::lisProjection(texte.substr(debut, fin - debut)))
            if (p->fin < p->debut || p->chemin.size() > fin - debut)
                __builtin_trap();
        debut = fin + 1;
    }
    for (int s = -1; s < 70; ++s)
        microscope::nomSignal(s);
    // Walking the bytes as UTF-8 never reads past them, and each character
    // read is one that its bytes encode.
    for (size_t i = 0; i < texte.size();) {
        microscope::Caractere c = microscope::caractereUtf8(texte.substr(i));
        if (c.longueur > 4 || c.longueur > texte.size() - i || c.point > 0x10FFFF)
            __builtin_trap();
        if (c.longueur == 1 && c.point != static_cast<unsigned char>(texte[i]))
            __builtin_trap();
        i += c.longueur ? c.longueur : 1;
    }
    return 0;
}
