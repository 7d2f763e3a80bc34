// Whole inputs, line by line.

#include "trace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace trace {

// Splits an input's bytes into lines and takes each from stamp to message to tracker, then on to
// the sink. Counts and the stamp range build up across inputs. finish() closes open actors at the
// largest stamp, so it comes last.
bool Reader::read(int fd, std::size_t source)
{
    current_source_ = source;
    line_in_source_ = 0;
    LineSplitter split;
    auto each = [&](std::string_view l, bool cut) { line(source, l, cut); };
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // The unfinished last line is dropped here; lines already handed over stay counted.
        if (n < 0)
            return false;
        if (n == 0)
            break;
        split.feed(buf, static_cast<std::size_t>(n), each);
    }
    split.finish(each);
    return true;
}

void Reader::line(std::size_t source, std::string_view text, bool cut)
{
    if (source != current_source_) {
        current_source_ = source;
        line_in_source_ = 0;
    }
    ++line_in_source_;
    ++stats_.lines;
    if (cut)
        ++stats_.cut;
    Stamped st;
    Stamp s = parse_stamp(text, st);
    if (s == Stamp::None)
        return;
    Message m;
    if (!classify(st.message, m))
        return;
    // Tested only after classify(), so other text with a bad stamp is not counted.
    if (s == Stamp::OutOfRange) {
        if (stats_.out_of_range++ == 0) {
            stats_.first_bad_source = source;
            stats_.first_bad_line = line_in_source_;
        }
        return;
    }
    ++stats_.recognised;
    if (!seen_) {
        first_ = last_ = st.us;
        seen_ = true;
    }
    // Stamps may go back: 5, 3, 9 leaves 3 and 9.
    first_ = std::min(first_, st.us);
    last_ = std::max(last_, st.us);
    std::size_t actor = tracker_.feed(source, st.us, m);
    // An index equal to the size means no actor.
    if (actor < tracker_.actors().size())
        tracker_.sink().line(actor, st.us, st.prefix, text);
}

void Reader::finish()
{
    // If nothing was recognised, last_ is 0 and no actor exists to close.
    tracker_.finish(last_);
}

}  // namespace trace
