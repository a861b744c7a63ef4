// Records must read back through a strict logfmt parser: quoted values may
// only use the JSON-style escapes (\" \\ \/ \b \f \n \r \t \uXXXX), unquoted
// values may not contain blanks, '=' or '"'.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "logging/logger.hpp"
#include "util/utf8.hpp"

namespace ruvo::logging {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Decodes the quoted value whose opening quote is at s[i] and leaves i just past the closing
// quote. Returns nullopt for a raw byte below 0x20, a lone trailing backslash, an escape outside
// the allowed set, or a missing closing quote.
std::optional<std::string> Unquote(std::string_view s, size_t& i) {
    std::string out;
    ++i;  // opening quote
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            ++i;
            return out;
        }
        if (c < 0x20) return std::nullopt;
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // A backslash must be followed by an escape letter. i now points at that letter, and the
        // shared ++i after the switch steps past it.
        if (++i >= s.size()) return std::nullopt;
        switch (s[i]) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                // Needs the four hex digits at i+1..i+4 plus at least one more byte, which the
                // closing quote has to supply anyway. After i += 4, i sits on the last digit.
                if (i + 4 >= s.size()) return std::nullopt;
                uint32_t cp = std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16);
                i += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
                    const uint32_t lo = std::stoul(std::string(s.substr(i + 3, 4)), nullptr, 16);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    i += 6;
                }
                util::AppendRune(out, cp);
                break;
            }
            default: return std::nullopt;
        }
        ++i;
    }
    // Input ended before a closing quote.
    return std::nullopt;
}

// Parses one record line (without its line feed).
std::optional<Pairs> ParseLogfmt(std::string_view s) {
    Pairs out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        if (i >= s.size()) break;
        const size_t ks = i;
        while (i < s.size() && static_cast<unsigned char>(s[i]) > ' ' && s[i] != '=' && s[i] != '"') ++i;
        if (i == ks || i >= s.size() || s[i] != '=') return std::nullopt;
        std::string key(s.substr(ks, i - ks));
        ++i;
        std::string value;
        if (i < s.size() && s[i] == '"') {
            auto v = Unquote(s, i);
            if (!v) return std::nullopt;
            value = *v;
        } else {
            const size_t vs = i;
            // Bare values stop at a blank and reject '"', '=' and control bytes, so a logger that
            // leaves such bytes unquoted fails here.
            while (i < s.size() && s[i] != ' ') {
                if (s[i] == '"' || s[i] == '=' || static_cast<unsigned char>(s[i]) < 0x20) return std::nullopt;
                ++i;
            }
            value = std::string(s.substr(vs, i - vs));
        }
        // The value must end at a blank or at the end of the line. This rejects text glued to a
        // closing quote, as in k="a"b.
        if (i < s.size() && s[i] != ' ') return std::nullopt;
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

TEST(LogfmtTest, EveryValueReadsBack) {
    // Each value is logged both as the message and as the error field, through a derived logger
    // carrying component, so both quoting paths see it. The values cover blanks, quotes, '=', line
    // breaks, other control bytes, backslashes, multi-byte UTF-8 and malformed UTF-8.
    const std::vector<std::string> values = {
        "",
        "plain",
        "with blank",
        "say \"hi\"",
        "a=b",
        "line1\nline2\r\n",
        "tab\there",
        std::string("nul\x01") + "bell\a" + "del\x7f" + "esc\x1b",
        "back\\slash",
        "caf\xc3\xa9 \xe2\x80\xa8 sep",
        "bad utf8 \xff\xfe",
        "\xc2\x85 next-line",
    };
    auto sink = std::make_shared<StringSink>();
    Logger logger(sink, Level::Debug);
    for (const auto& v : values) logger.With("component", "ipc").Warn(v, {{"error", v}, {"path", "/tmp/x y"}});

    std::vector<std::string> lines;
    std::string all = sink->Contents();
    // Every record must end in a line feed. A raw line feed left inside a value would split a
    // record into several lines and fail the count check below.
    for (size_t start = 0; start < all.size();) {
        const size_t nl = all.find('\n', start);
        ASSERT_NE(nl, std::string::npos);
        lines.push_back(all.substr(start, nl - start));
        start = nl + 1;
    }
    ASSERT_EQ(lines.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        auto pairs = ParseLogfmt(lines[i]);
        ASSERT_TRUE(pairs.has_value()) << "[" << lines[i] << "]";
        // Six pairs in a fixed order: time, level, msg, then the derived component, then error and
        // path in the order given to Warn.
        ASSERT_EQ(pairs->size(), 6u) << lines[i];
        EXPECT_EQ((*pairs)[0].first, "time");
        EXPECT_EQ((*pairs)[1], (std::pair<std::string, std::string>{"level", "WARN"}));
        EXPECT_EQ((*pairs)[2].first, "msg");
        EXPECT_EQ((*pairs)[3], (std::pair<std::string, std::string>{"component", "ipc"}));
        EXPECT_EQ((*pairs)[5], (std::pair<std::string, std::string>{"path", "/tmp/x y"}));
        // Invalid UTF-8 reads back as U+FFFD; everything else unchanged.
        std::string want = values[i];
        // Only this entry is malformed, and each of its two bad bytes becomes its own three-byte
        // replacement sequence.
        if (want.find('\xff') != std::string::npos) want = "bad utf8 \xef\xbf\xbd\xef\xbf\xbd";
        EXPECT_EQ((*pairs)[2].second, want) << lines[i];
        EXPECT_EQ((*pairs)[4].second, want) << lines[i];
    }
}

}  // namespace
}  // namespace ruvo::logging
