// Inputs, one after the other, each in one pass.

#include "read.h"

#include "draw.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace chrono {

namespace {

// The reason printed comes from errno, so it must still hold the failing call's value when this is
// called.
void complain(const std::string& what)
{
    std::fprintf(stderr, "chronogramme: %s: %s\n", printable(what).c_str(), std::strerror(errno));
}

// Zero takes the singular, as in French: "0 ligne", "1 ligne", "2 lignes".
std::string lines(std::uint64_t n)
{
    return std::to_string(n) + (n > 1 ? " lignes" : " ligne");
}

}  // namespace

// Recordings go into one Kernel, then each trace file streams through a single reader into m,
// whose rows are built once all input is in. On false, m may already hold sources and changes from
// the inputs read so far, so it should not be drawn.
bool read_inputs(const std::vector<std::string>& files, const std::vector<std::string>& recordings,
                 Model& m)
{
    Kernel k;
    for (const std::string& f : recordings)
        if (!read_recording(f, k))
            return false;
    // Stable, so values of one key with equal stamps stay in the order they were read.
    for (auto& [key, v] : k.values)
        std::stable_sort(v.begin(), v.end(),
                         [](const Value& a, const Value& b) { return a.us < b.us; });
    trace::Reader reader(m);
    for (std::size_t s = 0; s < files.size(); ++s) {
        // Added before reading, so that index s, handed to the reader below, names this input in
        // m.sources.
        m.sources.push_back(Source{files[s]});
        int fd = STDIN_FILENO;
        if (files[s] != "-") {
            fd = open(files[s].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                complain(files[s]);
                return false;
            }
        }
        bool ok = reader.read(fd, s);
        // close() may overwrite errno, and complain() needs the one left by the read.
        int saved = errno;
        if (fd != STDIN_FILENO)
            close(fd);
        if (!ok) {
            errno = saved;
            complain("lecture de " + files[s]);
            return false;
        }
    }
    const trace::Stats& st = reader.stats();
    std::string bad;
    if (st.out_of_range > 0)
        bad = lines(st.out_of_range) + " de trace au temps hors limites (secondes negatives ou " +
              "au-dela de 9000000000000, microsecondes d un million ou plus), la premiere : " +
              m.sources[st.first_bad_source].short_name() + ", ligne " +
              std::to_string(st.first_bad_line);
    // Without a usable trace line, a recording can still be enough, but not if trace lines were
    // rejected for their times: that ends in an error.
    if (!reader.seen() && !(k.any && bad.empty())) {
        if (!bad.empty())
            std::fprintf(stderr, "chronogramme: aucune ligne de trace utilisable : %s\n",
                         printable(bad).c_str());
        else
            std::fprintf(stderr, "chronogramme: aucune ligne de trace de alterneur, redacteur, "
                                 "lecteur ou tamponlifo dans l entree\n");
        return false;
    }
    if (!bad.empty())
        std::fprintf(stderr, "chronogramme: laisse de cote : %s\n", printable(bad).c_str());
    reader.finish();
    if (std::uint64_t late = reader.tracker().late())
        std::fprintf(stderr,
                     "chronogramme: %s de trace plus ancienne%s que la precedente du meme acteur, "
                     "dessinee%s a l heure de celle-ci (des fichiers dans le desordre ?)\n",
                     lines(late).c_str(), late > 1 ? "s" : "", late > 1 ? "s" : "");
    if (k.skipped > 0)
        std::fprintf(
            stderr,
            "chronogramme: laisse de cote : %s d enregistrement illisible%s, la premiere : %s\n",
            lines(k.skipped).c_str(), k.skipped > 1 ? "s" : "", k.first_skipped.c_str());
    // Rows must exist before attach() sets the kernel's lines beside them. It also takes k by
    // move, so the skipped count is reported above.
    m.build(reader);
    if (!recordings.empty())
        m.attach(std::move(k));
    return true;
}

}  // namespace chrono
