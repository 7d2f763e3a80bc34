// ipcetat's command line from arbitrary bytes: NUL bytes split the input into
// arguments, as argv would hold them. Whatever it reads, the parser answers
// one of its actions, and what it accepts is what the tool can apply.

#include "arguments.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args;
    std::string arg;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += static_cast<char>(data[i]);
        }
    }
    if (!arg.empty())
        args.push_back(arg);

    const ipcetat::Commande c = ipcetat::lis_arguments(args);
    bool aide = false;
    for (const std::string& a : args)
        aide = aide || a == "--help" || a == "-h";
    if (aide != (c.action == ipcetat::Action::aide))
        abort();
    if (args.empty() != (c.action == ipcetat::Action::montre))
        abort();
    if ((c.action == ipcetat::Action::refuse) == c.erreur.empty())
        abort();
    if (c.action != ipcetat::Action::affecte && !c.affectations.empty())
        abort();
    if (c.action != ipcetat::Action::repare && !c.etapes.empty())
        abort();
    if (c.action == ipcetat::Action::repare) {
        // Each step is a semaphore's unit or the count, none twice, and
        // nothing but steps was given.
        size_t mots = 0;
        for (size_t i = 0; i < c.etapes.size(); ++i) {
            const ipcetat::Etape& e = c.etapes[i];
            bool rends = e.genre == ipcetat::Etape::Genre::rends;
            if (rends ? e.cle != ipcetat::kJeton && e.cle != ipcetat::kMutex &&
                            e.cle != ipcetat::kFile
                      : e.cle != ipcetat::kSegment)
                abort();
            mots += rends ? 2 : 1;
            for (size_t j = 0; j < i; ++j)
                if (c.etapes[j].genre == e.genre && c.etapes[j].cle == e.cle)
                    abort();
        }
        if (mots != args.size() || c.etapes.empty())
            abort();
        return 0;
    }
    if (c.action != ipcetat::Action::affecte)
        return 0;

    // Every argument became one value for a distinct object, in range.
    if (c.affectations.size() != args.size())
        abort();
    for (size_t i = 0; i < c.affectations.size(); ++i) {
        const ipcetat::Affectation& f = c.affectations[i];
        if (f.cle == ipcetat::kSegment) {
            if (f.valeur < INT32_MIN || f.valeur > INT32_MAX)
                abort();
        } else if (f.cle == ipcetat::kJeton || f.cle == ipcetat::kMutex ||
                   f.cle == ipcetat::kFile) {
            if (f.valeur < 0 || f.valeur > ipcetat::kValeurMax)
                abort();
        } else {
            abort();
        }
        for (size_t j = 0; j < i; ++j)
            if (c.affectations[j].cle == f.cle)
                abort();
    }
    return 0;
}
