/*
 * Parses a JSON text by recursive descent and gives lookup by name on the resulting tree.
 * parseJson() sets a cursor at the start of the caller's string; value() picks a branch from the
 * next character and calls itself for members and elements, while text() reads keys and strings.
 * Both leave the cursor just past what they consumed, and their callers rely on that. Objects and
 * lists sit behind shared pointers, so a copied Json shares its containers.
 */
#include "json.h"

#include <cctype>
#include <stdexcept>

namespace harness {

namespace {

struct Reader {
    const std::string& t;
    size_t i = 0;

    void blanks()
    {
        // The cast matters: a byte above 0x7F may be a negative char, which isspace() must not be
        // given.
        while (i < t.size() && isspace(static_cast<unsigned char>(t[i])))
            ++i;
    }

    // Recursive on the nesting of the tools' own output, a few levels deep.
    Json value()  // NOLINT(misc-no-recursion)
    {
        blanks();
        Json j;
        if (i >= t.size())
            throw std::runtime_error("JSON cut short");
        char c = t[i];
        if (c == '{') {
            auto o = std::make_shared<JsonObject>();
            ++i;
            blanks();
            // at() throws at the end of the text, so an unclosed object cannot run past it.
            while (t.at(i) != '}') {
                std::string k = text();
                blanks();
                if (t.at(i++) != ':')
                    throw std::runtime_error("':' expected at " + std::to_string(i));
                (*o)[k] = value();
                blanks();
                if (t.at(i) == ',')
                    ++i, blanks();
            }
            ++i;
            j.v = o;
        } else if (c == '[') {
            auto l = std::make_shared<JsonList>();
            ++i;
            blanks();
            while (t.at(i) != ']') {
                l->push_back(value());
                blanks();
                if (t.at(i) == ',')
                    ++i;
                blanks();
            }
            ++i;
            j.v = l;
        } else if (c == '"') {
            j.v = text();
        } else if (t.compare(i, 4, "true") == 0) {
            i += 4, j.v = true;
        } else if (t.compare(i, 5, "false") == 0) {
            i += 5, j.v = false;
        } else if (t.compare(i, 4, "null") == 0) {
            // j already holds nullptr_t, the variant's first alternative, so null needs no
            // assignment.
            i += 4;
        } else {
            size_t end;
            // stod() sets end to the number of characters it used: for "12,3" that is 2, which
            // puts the cursor on the comma.
            j.v = std::stod(t.substr(i), &end);
            i += end;
        }
        return j;
    }

    // A string; a \u escape of the basic plane becomes its UTF-8 bytes.
    std::string text()
    {
        blanks();
        if (t.at(i++) != '"')
            throw std::runtime_error("string expected at " + std::to_string(i));
        std::string s;
        while (t.at(i) != '"') {
            if (t[i] != '\\') {
                s += t[i++];
                continue;
            }
            char e = t.at(++i);
            ++i;
            if (e != 'u') {
                s += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                continue;
            }
            unsigned long u = std::stoul(t.substr(i, 4), nullptr, 16);
            i += 4;
            if (u < 0x80) {
                s += static_cast<char>(u);
            } else if (u < 0x800) {
                // Shifts bind tighter than |: for u = 0xE9 the bytes are 0xC0 | 3 = 0xC3, then
                // 0x80 | 0x29 = 0xA9.
                s += static_cast<char>(0xC0 | u >> 6);
                s += static_cast<char>(0x80 | (u & 0x3F));
            } else {
                s += static_cast<char>(0xE0 | u >> 12);
                s += static_cast<char>(0x80 | (u >> 6 & 0x3F));
                s += static_cast<char>(0x80 | (u & 0x3F));
            }
        }
        ++i;
        return s;
    }
};

}  // namespace

const Json& Json::operator[](const std::string& k) const
{
    // Static, so the reference returned for a missing member outlives the call.
    static const Json absent;
    // Throws std::bad_variant_access when v is not an object.
    const JsonObject& o = *std::get<std::shared_ptr<JsonObject>>(v);
    auto it = o.find(k);
    return it == o.end() ? absent : it->second;
}

bool Json::has(const std::string& k) const
{
    return std::get<std::shared_ptr<JsonObject>>(v)->count(k) > 0;
}

Json parseJson(const std::string& text)
{
    Reader r{text};
    Json j = r.value();
    r.blanks();
    // value() stops after one value; without this check "1 2" would pass as 1.
    if (r.i != text.size())
        throw std::runtime_error("text after the JSON value");
    return j;
}

}  // namespace harness
