/*
 * Writes a YamlNode tree as block-style YAML and loads YAML text through yaml-cpp. Emit walks maps
 * and sequences recursively, indenting by depth times indent, and EmitValue puts scalars on the
 * key or dash line. Map keys and YamlNode::Str values go through YamlScalar, which picks a plain,
 * single-quoted, double-quoted or !!binary form so the text reads back as the same string.
 * DecodeYamlBinary reverses the !!binary form, and LoadYaml turns parse exceptions into the
 * decoders' error text.
 */
#include "util/yaml.hpp"

#include <cctype>
#include <regex>

#include <fmt/format.h>
#include <yaml-cpp/binary.h>

#include "util/base64.hpp"
#include "util/utf8.hpp"
#include "util/yaml_load.hpp"

namespace ruvo::util {

YamlNode::YamlNode() = default;

namespace {

bool ReadsAsNonString(std::string_view s) {
    // Matched exactly and case-sensitively: "true" and "TRUE" get quoted, "tRUE" does not.
    static const char* const kWords[] = {
        "~",    "null", "Null", "NULL",  "true",  "True",  "TRUE",  "false", "False", "FALSE", "y",   "Y",   "yes",
        "Yes",  "YES",  "n",    "N",     "no",    "No",    "NO",    "on",    "On",    "ON",    "off", "Off", "OFF",
        ".inf", ".Inf", ".INF", "-.inf", "-.Inf", "-.INF", "+.inf", ".nan",  ".NaN",  ".NAN",  "<<",  "="};
    for (const char* w : kWords) {
        if (s == w) return true;
    }
    // Numbers: ints (decimal, 0x, 0o, 0b, with _), floats, base-60 forms and
    // date-like texts all read back as something other than a string.
    static const std::regex kNumber(R"(^[-+]?(?:[0-9][0-9_]*(?:\.[0-9_]*)?|\.[0-9][0-9_]*)(?:[eE][-+]?[0-9]+)?$|)"
                                    R"(^[-+]?0[xX][0-9a-fA-F_]+$|^[-+]?0[oO]?[0-7_]+$|^[-+]?0[bB][01_]+$|)"
                                    R"(^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$|)"
                                    R"(^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt ].*)?$)");
    // Every regex alternative begins with a sign, digit or point, so other texts skip the regex.
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '+' || s[0] == '.')) {
        return false;
    }
    // e.g. "1_000", "0x1F", "12:30" and "2024-01-02" match and are written quoted.
    return std::regex_match(s.begin(), s.end(), kNumber);
}

bool NeedsDoubleQuotes(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        const size_t n = DecodeRune(s, i, cp);
        if (n == 0) return true;
        // These code points can only be written as escapes, which only the double-quoted form has;
        // tab is left to PlainAllowed.
        if ((cp < 0x20 && cp != '\t') || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0xFEFF || cp == 0x2028 ||
            cp == 0x2029) {
            return true;
        }
        i += n;
    }
    return false;
}

bool PlainAllowed(std::string_view s) {
    if (s.empty()) return false;
    const char first = s.front();
    // An indicator at the start would begin another construct; "-x" and ":x" stay plain, but "- x"
    // and a lone "-" do not.
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) {
        // "-", "?" and ":" may start a plain scalar when followed by a non-blank.
        if ((first == '-' || first == '?' || first == ':') && s.size() > 1 && s[1] != ' ' && s[1] != '\t') {
            // allowed
        } else {
            return false;
        }
    }
    if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return false;
    if (s.back() == ':') return false;
    // A ": " inside or a trailing ':' would read as a key, " #" as a comment, and a leading "---"
    // or "..." as a document marker.
    if (s.find(": ") != std::string_view::npos || s.find(":\t") != std::string_view::npos) return false;
    if (s.find(" #") != std::string_view::npos || s.find("\t#") != std::string_view::npos) return false;
    if (s.find('\t') != std::string_view::npos) return false;
    if (s.starts_with("---") || s.starts_with("...")) return false;
    return true;
}

std::string DoubleQuoted(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        size_t n = DecodeRune(s, i, cp);
        // Each byte that does not start valid UTF-8 is written as U+FFFD and the scan moves on by
        // one.
        if (n == 0) {
            cp = 0xFFFD;
            n = 1;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            case 0x07: out += "\\a"; break;
            case 0x08: out += "\\b"; break;
            case 0x0B: out += "\\v"; break;
            case 0x0C: out += "\\f"; break;
            case 0x1B: out += "\\e"; break;
            case 0x85: out += "\\N"; break;
            case 0xA0: out += "\\_"; break;
            case 0x2028: out += "\\L"; break;
            case 0x2029: out += "\\P"; break;
            case 0xFEFF: out += "\\uFEFF"; break;
            default:
                // Controls without a short escape use \xNN, e.g. 0x01 gives \x01.
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
                    out += fmt::format("\\x{:02X}", cp);
                } else if (cp == 0xFFFD && s.substr(i, n) != "\xEF\xBF\xBD") {
                    out += "\xEF\xBF\xBD";
                } else {
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    out += "\"";
    return out;
}

std::string SingleQuoted(std::string_view s) {
    std::string out = "'";
    // This form has no escapes, only the doubled quote, which is why control characters went to
    // DoubleQuoted first.
    for (char c : s) {
        if (c == '\'')
            out += "''";
        else
            out.push_back(c);
    }
    out += "'";
    return out;
}

void Emit(std::string& out, const YamlNode& node, size_t depth, int indent);

bool IsEmptyCollection(const YamlNode& n) {
    return (n.Type == YamlNode::Kind::Map && n.Entries.empty()) || (n.Type == YamlNode::Kind::Seq && n.Items.empty());
}

// Writes the value that follows "key:" or "- ".
void EmitValue(std::string& out, const YamlNode& v, size_t depth, int indent) {
    if (v.Type == YamlNode::Kind::Scalar) {
        // Text is written as it stands, so it must already be a quoted or plain YAML scalar.
        out += " " + v.Text + "\n";
    } else if (IsEmptyCollection(v)) {
        out += v.Type == YamlNode::Kind::Map ? " {}\n" : " []\n";
    } else {
        out += "\n";
        Emit(out, v, depth + 1, indent);
    }
}

// The longest key a reader accepts in the implicit "key: value" form.
constexpr size_t kMaxImplicitKey = 1024;

void Emit(std::string& out, const YamlNode& node, size_t depth, int indent) {
    // Indent is per level: depth 2 with indent 2 gives four spaces.
    const std::string pad(depth * static_cast<size_t>(indent), ' ');
    if (node.Type == YamlNode::Kind::Map) {
        for (const auto& [key, value] : node.Entries) {
            const std::string text = YamlScalar(key);
            // Length is measured on the written key, quotes included.
            if (text.size() > kMaxImplicitKey) {
                // Longer keys need the explicit form: "? key" and ": value".
                out += pad + "? " + text + "\n" + pad + ":";
            } else {
                out += pad + text + ":";
            }
            EmitValue(out, value, depth, indent);
        }
    } else if (node.Type == YamlNode::Kind::Seq) {
        for (const auto& item : node.Items) {
            out += pad + "-";
            // Emitted at depth 0 then shifted: lines after the first get pad plus two spaces to
            // match "- ", so {a: 1, b: 2} gives "- a: 1" and "  b: 2". Every line Emit writes ends
            // in '\n', so find always hits.
            if (item.Type == YamlNode::Kind::Map && !item.Entries.empty()) {
                // Nested map: first member on the dash line, the rest aligned.
                std::string nested;
                Emit(nested, item, 0, indent);
                const std::string cont = pad + "  ";
                size_t pos = 0;
                bool first = true;
                while (pos < nested.size()) {
                    const size_t nl = nested.find('\n', pos);
                    out += (first ? " " : cont) + nested.substr(pos, nl - pos + 1);
                    first = false;
                    pos = nl + 1;
                }
            } else {
                // Scalars and empty collections stay on the dash line; a nested sequence starts on
                // the next line one level deeper.
                EmitValue(out, item, depth, indent);
            }
        }
    } else {
        // A scalar node, written as its text on its own line.
        out += pad + node.Text + "\n";
    }
}

}  // namespace

// Str quotes as needed; Plain takes text unchanged, so it must already be a valid YAML scalar.
YamlNode YamlNode::Str(std::string_view s) { return Plain(YamlScalar(s)); }

YamlNode YamlNode::Plain(std::string s) {
    YamlNode n;
    n.Type = Kind::Scalar;
    n.Text = std::move(s);
    return n;
}

std::string YamlScalar(std::string_view s) {
    // An empty plain scalar reads as null, so the empty string is always written as "".
    if (s.empty()) return "\"\"";
    // YAML text is Unicode; other bytes (legal in Linux paths) keep their
    // exact value only in the base64 form.
    if (!IsValidUTF8(s)) {
        return "!!binary " + YAML::EncodeBase64(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    }
    // Order matters: escapes and look-alikes of other types need double quotes ("true" gives
    // "\"true\""), and only what is left is tested for the plain form, with single quotes as the
    // fallback.
    if (NeedsDoubleQuotes(s) || ReadsAsNonString(s)) return DoubleQuoted(s);
    if (!PlainAllowed(s)) return SingleQuoted(s);
    return std::string(s);
}

std::string EmitYaml(const YamlNode& root, int indent) {
    // An empty root collection has no block form, so it is written in flow form on one line.
    if (IsEmptyCollection(root)) return root.Type == YamlNode::Kind::Map ? "{}\n" : "[]\n";
    std::string out;
    Emit(out, root, 0, indent);
    return out;
}

std::optional<std::string> DecodeYamlBinary(const std::string& text) {
    // Blanks and line breaks only lay the text out (a block scalar, a plain
    // scalar folded over lines); the rest must be base64 exactly.
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        // Whitespace anywhere is dropped; the result is nullopt when the rest does not decode.
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
    }
    auto bytes = Base64Decode(compact);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

Result<YAML::Node> LoadYaml(const std::string& text) {
    try {
        return YAML::Load(text);
    } catch (const YAML::Exception& e) {
        // "yaml: line 4, column 3: illegal map value", in the decoders' form.
        if (e.mark.is_null()) return Fail("yaml: " + e.msg);
        // yaml-cpp marks are zero-based, so one is added to the line and the column; a null mark
        // has no position to report.
        return Fail(fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
    }
}

}  // namespace ruvo::util
