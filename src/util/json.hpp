// JSON writing with the project's conventions, and a non-throwing parse.
//
// Strings escape <, > and & as \u003c, \u003e, \u0026, the separators U+2028
// and U+2029 as \u2028 and \u2029, control characters with the short escapes
// (\n, \r, \t) or \u00XX, and invalid UTF-8 bytes become U+FFFD. Members come
// out in the order they are written, so callers control the member order.
// Reading gives nlohmann::json (callers include <nlohmann/json.hpp>);
// ParseJSON never throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"
#include "util/time.hpp"

namespace ruvo::util {

// Appends `s` as a quoted JSON string to `out`.
void AppendJSONString(std::string& out, std::string_view s);
std::string JSONString(std::string_view s);

// Streaming writer. indent 0 gives compact output; indent n puts every member
// and element on its own line, n spaces per level, with ": " after keys.
// Empty objects and arrays print as {} and [].
class JsonWriter {
public:
    explicit JsonWriter(int indent = 0) : indent_(indent) {}

    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(std::string_view key);

    JsonWriter& String(std::string_view v);
    JsonWriter& Int(int64_t v);
    JsonWriter& Bool(bool v);
    JsonWriter& Null();
    // An RFC 3339 time with the fraction only when non-zero.
    JsonWriter& TimeValue(const Time& t);
    // Already-encoded JSON (copied verbatim; re-indented is not attempted).
    JsonWriter& Raw(std::string_view json);

    // Writes a parsed value (objects keep nlohmann's key order: sorted).
    JsonWriter& Value(const nlohmann::json& v);

    // Reserves room for `bytes` more output (a hint for large documents).
    JsonWriter& Reserve(size_t bytes);
    const std::string& str() const { return out_; }
    std::string Take() { return std::move(out_); }

private:
    void BeforeValue();
    JsonWriter& EndContainer(char close);
    void Newline(size_t depth);

    struct Level {
        bool Array;
        bool Empty = true;
    };
    int indent_;
    std::string out_;
    std::vector<Level> stack_;
    bool afterKey_ = false;
};

// Parses JSON without throwing. The error message is the parser's own.
Result<nlohmann::json> ParseJSON(std::string_view text);

}  // namespace ruvo::util
