// The two stamps of the trace lines.

#include "trace.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace trace {

namespace {

// How many digits begin the eight bytes at `p`, and their value. The bytes
// are taken as one word, first byte lowest, and handled together: a stamp
// has sixteen digits, and this runs once for every line.
unsigned leading_digits(const char* p, std::uint64_t& value)
{
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
        w = __builtin_bswap64(w);
    const std::uint64_t ones = 0x0101010101010101;
    std::uint64_t t = w ^ (0x30 * ones);  // a digit's byte becomes its value
    // The top bit of each byte that is not a digit (over 9 once xored); the
    // low seven bits are added apart so that no carry crosses a byte.
    std::uint64_t other = (((t & (0x7F * ones)) + 0x76 * ones) | t) & (0x80 * ones);
    unsigned n = other ? static_cast<unsigned>(__builtin_ctzll(other)) / 8 : 8;
    if (n == 0)
        return 0;
    // The digits moved to the top, zeros below as leading zeros; then pairs,
    // fours and the eight are summed with their weights in three steps.
    t <<= 8 * (8 - n);
    t = t * 10 + (t >> 8);
    const std::uint64_t pair = 0x000000FF000000FF;
    t = ((t & pair) * (100 + (1000000ULL << 32)) + ((t >> 16) & pair) * (1 + (10000ULL << 32))) >>
        32;
    value = t;
    return n;
}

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
        // Eight digits at a time while the line has eight bytes left, then
        // one at a time. Eighteen digits always fit; past them the value is
        // past any limit whatever it wrapped to.
        std::uint64_t x = 0;
        while (true) {
            if (end - p < 8) {
                while (p != end && static_cast<unsigned char>(*p - '0') < 10)
                    x = x * 10 + static_cast<unsigned char>(*p++ - '0');
                break;
            }
            static const std::uint64_t scale[9] = {1,      10,      100,      1000,     10000,
                                                   100000, 1000000, 10000000, 100000000};
            std::uint64_t block = 0;
            unsigned n = leading_digits(p, block);
            x = x * scale[n] + block;
            p += n;
            if (n < 8)
                break;
        }
        if (p - significant >= 18 || x > static_cast<std::uint64_t>(limit))
            big = true;
        v = static_cast<std::int64_t>(x);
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
