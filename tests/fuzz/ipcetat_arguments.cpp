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
    if (c.action != ipcetat::Action::affecte) {
        if (!c.affectations.empty())
            abort();
        return 0;
    }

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
