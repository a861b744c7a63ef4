// YAML writing in block style (reading is util/yaml_load.hpp).
//
// Callers build a YamlNode tree in the member order they want and emit it.
// Maps and sequences nest four spaces per level. String scalars are written
// plain when they read back as the same string, double-quoted when they would
// read as another type (0, 1537, true, null, 1e3, dates) or hold control
// characters, single-quoted when plain style cannot hold them (": ", leading
// indicators, surrounding blanks), and as "!!binary <base64>" when they are
// not valid UTF-8. Keys longer than 1,024 bytes as written use the explicit
// "? key" form.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace ruvo::util {

struct YamlNode {
    enum class Kind { Scalar, Map, Seq };
    // Defined out of line: an inline default constructor makes clang
    // instantiate pair<string, YamlNode> while YamlNode is incomplete.
    YamlNode();
    Kind Type = Kind::Map;
    std::string Text;  // already-rendered scalar text for Kind::Scalar
    std::vector<std::pair<std::string, YamlNode>> Entries;
    std::vector<YamlNode> Items;

    // A string value, quoted as needed.
    static YamlNode Str(std::string_view s);
    // A scalar written verbatim (numbers, booleans).
    static YamlNode Plain(std::string s);
    static YamlNode Map() { return YamlNode{}; }
    static YamlNode Seq() {
        YamlNode n;
        n.Type = Kind::Seq;
        return n;
    }
    YamlNode& Add(std::string key, YamlNode value) {
        Entries.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    YamlNode& Push(YamlNode value) {
        Items.push_back(std::move(value));
        return *this;
    }
};

// The text of `s` as a YAML scalar (plain, 'single' or "double" quoted).
std::string YamlScalar(std::string_view s);

// Emits a document: block style, `indent` spaces per level, ending in a line
// feed. An empty top-level map is written "{}\n".
std::string EmitYaml(const YamlNode& root, int indent = 4);

}  // namespace ruvo::util
