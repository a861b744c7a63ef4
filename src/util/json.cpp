/*
 * Escapes text into JSON strings and builds documents through a streaming writer. AppendJSONString
 * skips plain runs found by ScanJSONPlain, escapes ASCII specials and checks other bytes as UTF-8.
 * JsonWriter keeps a stack of open containers: BeforeValue writes commas and newlines from the top
 * level's Empty flag, and Key sets afterKey_ so the next value skips them. Callers must pair each
 * Begin with its End and follow each Key with one value.
 */
#include "util/json.hpp"

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "util/memory.hpp"
#include "util/scan.hpp"
#include "util/utf8.hpp"

namespace ruvo::util {

// With html set, the scanner also stops at <, > and &, so those bytes reach the switch below.
void AppendJSONString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        // Copy runs of plain bytes in one go.
        const size_t run = i + ScanJSONPlain<true>(s.data() + i, s.size() - i);
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            if (i == s.size()) break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<':
                case '>':
                case '&':
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(kHex[c >> 4]);
                        out.push_back(kHex[c & 0xF]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        uint32_t cp = 0;
        // DecodeRune gives the length of the UTF-8 sequence at i, or 0 when it is invalid; a bad
        // byte becomes U+FFFD and only that one byte is skipped.
        const size_t n = DecodeRune(s, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // Both separators are escaped; every other valid sequence is copied as its original bytes.
        if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out.push_back('"');
}

std::string JSONString(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    AppendJSONString(out, s);
    return out;
}

void JsonWriter::Newline(size_t depth) {
    if (indent_ <= 0) return;
    out_.push_back('\n');
    out_.append(depth * static_cast<size_t>(indent_), ' ');
}

// A value right after Key gets nothing, since Key already placed the separator. At top level
// nothing is written; inside a container, every value but the first gets a comma, then a newline
// indented one level deeper.
void JsonWriter::BeforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& top = stack_.back();
    if (!top.Empty) out_.push_back(',');
    top.Empty = false;
    Newline(stack_.size());
}

JsonWriter& JsonWriter::BeginObject() {
    BeforeValue();
    out_.push_back('{');
    // The first field is Level::Array; Empty starts true, so the first member gets no comma.
    stack_.push_back({false});
    return *this;
}

// Requires an open container. A non-empty one closes on its own line at the parent's depth; an
// empty one closes right after its opener.
JsonWriter& JsonWriter::EndContainer(char close) {
    const bool empty = stack_.back().Empty;
    stack_.pop_back();
    if (!empty) Newline(stack_.size());
    out_.push_back(close);
    return *this;
}

JsonWriter& JsonWriter::EndObject() { return EndContainer('}'); }

JsonWriter& JsonWriter::BeginArray() {
    BeforeValue();
    out_.push_back('[');
    stack_.push_back({true});
    return *this;
}

JsonWriter& JsonWriter::EndArray() { return EndContainer(']'); }

JsonWriter& JsonWriter::Key(std::string_view key) {
    BeforeValue();
    AppendJSONString(out_, key);
    out_ += indent_ > 0 ? ": " : ":";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
    BeforeValue();
    AppendJSONString(out_, v);
    return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
    BeforeValue();
    out_ += std::to_string(v);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
    BeforeValue();
    out_ += v ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeforeValue();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::TimeValue(const Time& t) { return String(FormatRFC3339Nano(t)); }

JsonWriter& JsonWriter::Raw(std::string_view json) {
    BeforeValue();
    out_.append(json);
    return *this;
}

JsonWriter& JsonWriter::Value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::object:
            BeginObject();
            for (const auto& [k, item] : v.items()) {
                Key(k);
                Value(item);
            }
            return EndObject();
        case nlohmann::json::value_t::array:
            BeginArray();
            for (const auto& item : v) Value(item);
            return EndArray();
        case nlohmann::json::value_t::string: return String(v.get_ref<const std::string&>());
        // Numbers, booleans and null are copied as their dump() text; strings use this writer's
        // escaping.
        default: return Raw(v.dump());
    }
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return Fail(std::string(e.what()));
    }
}

JsonWriter& JsonWriter::Reserve(size_t bytes) {
    const size_t before = out_.capacity();
    out_.reserve(out_.size() + bytes);
    // Only a reallocated buffer is advised; AdviseLargeBuffer ignores sizes below its threshold.
    if (out_.capacity() != before) AdviseLargeBuffer(out_.data(), out_.capacity());
    return *this;
}

}  // namespace ruvo::util
