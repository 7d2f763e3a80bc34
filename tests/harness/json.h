#ifndef TESTS_JSON_H
#define TESTS_JSON_H

// A small JSON reader for the tools' own output (microscope --json): enough
// to walk objects and lists and read strings (\u escapes as UTF-8), numbers,
// booleans and null. Throws std::runtime_error on what it cannot read.

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace harness {

struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonList = std::vector<Json>;

struct Json {
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonList>,
                 std::shared_ptr<JsonObject>>
        v;
    bool nul() const { return std::holds_alternative<std::nullptr_t>(v); }
    double n() const { return std::get<double>(v); }
    bool b() const { return std::get<bool>(v); }
    const std::string& s() const { return std::get<std::string>(v); }
    const JsonList& l() const { return *std::get<std::shared_ptr<JsonList>>(v); }
    // A member of an object; a null Json when it has none of that name.
    const Json& operator[](const std::string& k) const;
    bool has(const std::string& k) const;
};

// The whole text must be one JSON value, blanks around it allowed.
Json parseJson(const std::string& text);

}  // namespace harness

#endif
