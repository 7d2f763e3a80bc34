// The two stamps of the trace lines.

#include "trace.h"

namespace trace {

namespace {

bool literal(std::string_view s, std::size_t& i, std::string_view lit)
{
    if (s.substr(i, lit.size()) != lit)
        return false;
    i += lit.size();
    return true;
}

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// A run of digits, however long: `big` tells that it passed `limit`.
bool number(std::string_view s, std::size_t& i, std::int64_t limit, std::int64_t& v, bool& big)
{
    std::size_t d = i;
    while (i < s.size() && s[i] == '0')
        ++i;
    std::size_t significant = i;
    v = 0;
    // Eighteen digits always fit; past them the value is past any limit.
    while (i < s.size() && digit(s[i])) {
        if (i - significant < 18)
            v = v * 10 + (s[i] - '0');
        ++i;
    }
    if (i - significant >= 18 || v > limit)
        big = true;
    return i > d;
}

}  // namespace

Stamp parse_stamp(std::string_view line, Stamped& out)
{
    std::size_t i = 0;
    std::int64_t sec = 0, usec = 0;
    bool big = false, negative = false;
    Prefix p = Prefix::Threads;
    if (literal(line, i, "s : ")) {
        p = Prefix::Toolkit;
        negative = literal(line, i, "-");
        if (!number(line, i, kMaxSeconds, sec, big) || !literal(line, i, ": ms : ") ||
            !number(line, i, 999'999, usec, big) || !literal(line, i, ": "))
            return Stamp::None;
    } else {
        negative = literal(line, i, "-");
        if (!number(line, i, kMaxSeconds, sec, big) || !literal(line, i, ":") ||
            !number(line, i, 999'999, usec, big) || !literal(line, i, ": "))
            return Stamp::None;
    }
    out.prefix = p;
    out.message = line.substr(i);
    if (big || negative)
        return Stamp::OutOfRange;
    out.us = sec * 1'000'000 + usec;
    return Stamp::Ok;
}

}  // namespace trace
