// A recording of the kernel's side from arbitrary bytes, then drawn beside
// an empty trace as text and as a page: whatever the records say, the
// reader and the drawings must keep to their bounds.

#include "draw.h"
#include "model.h"
#include "recording.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    chrono::Kernel k;
    chrono::RecordingReader reader("fuzz.jsonl", k);
    // Fed in two pieces, so that a line cut across reads is met too.
    std::size_t half = size / 2;
    reader.feed(reinterpret_cast<const char*>(data), half);
    reader.feed(reinterpret_cast<const char*>(data) + half, size - half);
    if (!reader.finish() || !k.any)
        return 0;
    chrono::Model m;
    trace::Reader traces(m);
    traces.finish();
    m.build(traces);
    m.attach(k);
    chrono::draw_text(m, 80);
    chrono::draw_html(m);
    return 0;
}
