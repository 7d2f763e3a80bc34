// The trace reader from arbitrary bytes. Three form feeds in a row separate
// inputs (several trace files); the first byte chooses the size of the pieces
// an input is fed in, so that lines cut across reads are met too. What the
// reader hands on must keep its contract: lines no longer than kMaxLine and
// without their end, actors that exist, stamps of one actor that never go
// back, a stack of 0 to 2 elements.

#include "trace.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

class Checker : public trace::Sink {
public:
    const trace::Reader* reader = nullptr;
    std::size_t sources = 0;
    std::vector<std::int64_t> since;  // per actor: the stamp of its last change

    void state(std::size_t actor, std::int64_t us, trace::State s) override
    {
        if (actor >= reader->tracker().actors().size() || s > trace::State::Sharing)
            abort();
        if (actor >= since.size())
            since.resize(actor + 1, INT64_MIN);
        if (us < since[actor])
            abort();
        since[actor] = us;
    }
    void stack(std::size_t source, std::int64_t, int depth) override
    {
        if (source >= sources || depth < 0 || depth > 2)
            abort();
    }
    void remark(std::size_t actor, std::int64_t, trace::What) override
    {
        if (actor >= reader->tracker().actors().size())
            abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string_view> inputs;
    for (std::size_t at; (at = rest.find("\f\f\f")) != std::string_view::npos;) {
        inputs.push_back(rest.substr(0, at));
        rest.remove_prefix(at + 3);
    }
    inputs.push_back(rest);

    Checker check;
    check.sources = inputs.size();
    trace::Reader reader(check);
    check.reader = &reader;
    std::uint64_t lines = 0;
    for (std::size_t source = 0; source < inputs.size(); ++source) {
        trace::LineSplitter split;
        auto each = [&](std::string_view l, bool cut) {
            if (l.size() > trace::kMaxLine || l.find('\n') != std::string_view::npos ||
                (cut && l.size() < trace::kMaxLine - 1))
                abort();
            ++lines;
            reader.line(source, l, cut);
        };
        std::string_view in = inputs[source];
        for (std::size_t i = 0; i < in.size(); i += piece)
            split.feed(in.data() + i, std::min(piece, in.size() - i), each);
        split.finish(each);
    }
    reader.finish();

    const trace::Stats& s = reader.stats();
    if (s.lines != lines || s.recognised + s.out_of_range > s.lines || s.cut > s.lines)
        abort();
    if (reader.seen() && reader.first() > reader.last())
        abort();
    if (reader.seen() != (s.recognised > 0))
        abort();
    for (const trace::Actor& a : reader.tracker().actors())
        if (a.source >= inputs.size())
            abort();
    return 0;
}
