// The two stamps of the trace lines.

#include "trace.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace trace {

namespace {

// A cursor over the line, read by hand: this runs once for every line.
struct Cursor {
    const char* p;
    const char* end;

    bool literal(const char* lit, std::size_t n)
    {
        if (static_cast<std::size_t>(end - p) < n || *p != *lit || std::memcmp(p, lit, n) != 0)
            return false;
        p += n;
        return true;
    }
    bool literal(char c)
    {
        if (p == end || *p != c)
            return false;
        ++p;
        return true;
    }
    // A run of digits, however long: `big` tells that it passed `limit`.
    bool number(std::int64_t limit, std::int64_t& v, bool& big)
    {
        const char* d = p;
        while (p != end && *p == '0')
            ++p;
        const char* significant = p;
        std::int64_t x = 0;
        // Eighteen digits always fit; past them the value is past any limit,
        // and the rest of the run is only skipped.
        const char* fit = p + std::min<std::ptrdiff_t>(end - p, 18);
        while (p != fit && static_cast<unsigned char>(*p - '0') < 10)
            x = x * 10 + (*p++ - '0');
        while (p != end && static_cast<unsigned char>(*p - '0') < 10)
            ++p;
        if (p - significant >= 18 || x > limit)
            big = true;
        v = x;
        return p != d;
    }
};

}  // namespace

Stamp parse_stamp(std::string_view line, Stamped& out)
{
    Cursor c{line.data(), line.data() + line.size()};
    std::int64_t sec = 0, usec = 0;
    bool big = false;
    Prefix p = Prefix::Threads;
    if (c.literal("s : ", 4)) {
        p = Prefix::Toolkit;
        bool negative = c.literal('-');
        if (!c.number(kMaxSeconds, sec, big) || !c.literal(": ms : ", 7) ||
            !c.number(999'999, usec, big) || !c.literal(": ", 2))
            return Stamp::None;
        big = big || negative;
    } else {
        bool negative = c.literal('-');
        if (!c.number(kMaxSeconds, sec, big) || !c.literal(':') || !c.number(999'999, usec, big) ||
            !c.literal(": ", 2))
            return Stamp::None;
        big = big || negative;
    }
    out.prefix = p;
    out.message = std::string_view(c.p, static_cast<std::size_t>(c.end - c.p));
    if (big)
        return Stamp::OutOfRange;
    out.us = sec * 1'000'000 + usec;
    return Stamp::Ok;
}

}  // namespace trace
