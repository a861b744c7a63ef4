/*
 * Turns yaml-cpp nodes from the configuration files into typed values and builds the error
 * messages for them. ReadString is the base: every other scalar reader gets its text through it,
 * so a non-scalar node and a !!binary scalar are handled alike everywhere. Each reader reports
 * failure through DecodeError as "yaml: line N: ...". As such a message travels outward, WithKey
 * inserts the key after the line and InFile puts the file kind and path in front. ReadPolling and
 * EncodePolling read and write the polling map, leaving out fields that are unset.
 */
#include "config/yaml_codec.hpp"

#include <fmt/format.h>

#include "util/bytesize.hpp"
#include "util/errorf.hpp"

namespace ruvo::config::yamlcodec {

Error DecodeError(const YAML::Node& node, std::string_view what) {
    const auto mark = node.Mark();
    if (mark.is_null()) return Errorf("yaml: {}", what);
    return Errorf("yaml: line {}: {}", mark.line + 1, what);
}

namespace {

// Serves only to name the node's kind in messages; anything that is neither map nor sequence, null
// included, is called "!!str".
std::string_view kindName(const YAML::Node& n) {
    if (n.IsMap()) return "!!map";
    if (n.IsSequence()) return "!!seq";
    return "!!str";
}

}  // namespace

Result<std::string> ReadString(const YAML::Node& node, std::string_view type) {
    if (!node.IsScalar()) {
        return Fail(DecodeError(node, fmt::format("cannot unmarshal {} into {}", kindName(node), type)));
    }
    // Text that is not UTF-8 is written in the base64 form; other tools
    // may use it for any text.
    if (node.Tag() == "tag:yaml.org,2002:binary") {
        auto bytes = util::DecodeYamlBinary(node.Scalar());
        if (!bytes) return Fail(DecodeError(node, fmt::format("cannot decode !!binary into {}: invalid base64", type)));
        return std::move(*bytes);
    }
    // A plain, quoted or otherwise tagged scalar yields its text unchanged.
    return node.Scalar();
}

Result<Duration> ReadDuration(const YAML::Node& node) {
    auto text = ReadString(node, "duration");
    if (!text) return Fail(text.error());
    auto d = parseDuration(*text);
    if (!d) {
        return Fail(DecodeError(
            node, fmt::format("{} is not a span of time: write a number with a unit, such as 30s, 5m, 2h or 7d",
                              Quote(*text))));
    }
    return Duration{*d};
}

Result<ByteSize> ReadByteSize(const YAML::Node& node) {
    auto text = ReadString(node, "byte size");
    if (!text) return Fail(text.error());
    auto b = util::parseByteSize(*text);
    if (!b) {
        return Fail(DecodeError(node, fmt::format("{} is not a size: write a whole number of bytes, or one with the "
                                                  "unit KB, MB or GB, such as 512MB or 2GB",
                                                  Quote(*text))));
    }
    return ByteSize{*b};
}

Error WithKey(std::string_view key, const Error& err) {
    const std::string& m = err.message();
    constexpr std::string_view kLine = "yaml: line ";
    if (m.starts_with(kLine)) {
        const size_t colon = m.find(": ", kLine.size());
        if (colon != std::string::npos) {
            return Error(m.substr(0, colon + 2) + std::string(key) + ": " + m.substr(colon + 2));
        }
    }
    return Error(std::string(key) + ": " + m);
}

Error InFile(std::string_view kind, const std::string& path, const Error& err) {
    std::string m = err.message();
    if (m.starts_with("yaml: ")) m.erase(0, 6);
    if (m.starts_with("line ")) return Errorf("{} {}, {}", kind, path, m);
    return Errorf("{} {}: {}", kind, path, m);
}

Result<bool> ReadBool(const YAML::Node& node) {
    auto text = ReadString(node, "bool");
    if (!text) return Fail(text.error());
    // These spellings are the only ones accepted, so "yes", "on" or "1" fail with the unmarshal
    // error.
    static const char* const kTrue[] = {"true", "True", "TRUE"};
    static const char* const kFalse[] = {"false", "False", "FALSE"};
    for (const char* t : kTrue) {
        if (*text == t) return true;
    }
    for (const char* f : kFalse) {
        if (*text == f) return false;
    }
    return Fail(DecodeError(node, fmt::format("cannot unmarshal !!str `{}` into bool", *text)));
}

Result<int> ReadInt(const YAML::Node& node) {
    auto text = ReadString(node, "int");
    if (!text) return Fail(text.error());
    int v = 0;
    // The number comes from yaml-cpp's own conversion of the node, and the text read above is used
    // only in the message.
    if (!YAML::convert<int>::decode(node, v)) {
        return Fail(DecodeError(node, fmt::format("cannot unmarshal !!str `{}` into int", *text)));
    }
    return v;
}

// A key missing from a map looks up as an undefined node, and a key written with no value or with
// "~" is null. Both count as not set.
bool IsAbsent(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

Status ReadOptionalString(const YAML::Node& node, std::string& out) {
    if (IsAbsent(node)) return Ok();
    auto s = ReadString(node, "string");
    if (!s) return Fail(s.error());
    out = std::move(*s);
    return Ok();
}

// Items are appended to what `out` already holds. If an item fails, the read stops there, and the
// items before it stay appended.
Status ReadStringList(const YAML::Node& node, std::vector<std::string>& out) {
    if (IsAbsent(node)) return Ok();
    if (!node.IsSequence()) return Fail(DecodeError(node, "cannot unmarshal into []string: not a sequence"));
    for (const auto& item : node) {
        auto s = ReadString(item, "string");
        if (!s) return Fail(s.error());
        out.push_back(std::move(*s));
    }
    return Ok();
}

Result<PollingConfig> ReadPolling(const YAML::Node& node) {
    PollingConfig p;
    if (IsAbsent(node)) return p;
    if (!node.IsMap())
        return Fail(DecodeError(node, fmt::format("cannot unmarshal {} into PollingConfig", kindName(node))));
    // Keys not named below are skipped without error, and a null value leaves its field as the
    // default.
    for (const auto& kv : node) {
        const std::string key = kv.first.Scalar();
        const YAML::Node& v = kv.second;
        if (IsAbsent(v)) continue;
        if (key == "enabled") {
            auto b = ReadBool(v);
            if (!b) return Fail(b.error());
            p.Enabled = *b;
        } else if (key == "interval") {
            auto d = ReadDuration(v);
            if (!d) return Fail(d.error());
            p.Interval = *d;
        } else if (key == "activity_threshold") {
            auto d = ReadDuration(v);
            if (!d) return Fail(d.error());
            p.ActivityThreshold = *d;
        } else if (key == "rate_limit_reserve") {
            auto n = ReadInt(v);
            if (!n) return Fail(n.error());
            p.RateLimitReserve = *n;
        } else if (key == "pulls") {
            auto b = ReadBool(v);
            if (!b) return Fail(b.error());
            p.Pulls = *b;
        }
    }
    return p;
}

// Writes only the fields that are set: the optional fields when they hold a value (so Enabled =
// false is written as "enabled: false"), and the durations when they are nonzero. A default
// PollingConfig therefore encodes as an empty map.
util::YamlNode EncodePolling(const PollingConfig& p) {
    using util::YamlNode;
    YamlNode n = YamlNode::Map();
    if (p.Enabled) n.Add("enabled", YamlNode::Plain(*p.Enabled ? "true" : "false"));
    if (!p.Interval.IsZero()) n.Add("interval", YamlNode::Str(p.Interval.Text()));
    if (!p.ActivityThreshold.IsZero()) n.Add("activity_threshold", YamlNode::Str(p.ActivityThreshold.Text()));
    if (p.RateLimitReserve) n.Add("rate_limit_reserve", YamlNode::Plain(std::to_string(*p.RateLimitReserve)));
    if (p.Pulls) n.Add("pulls", YamlNode::Plain(*p.Pulls ? "true" : "false"));
    return n;
}

}  // namespace ruvo::config::yamlcodec
