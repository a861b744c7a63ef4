/*
 * Tests JSONString's escaping and JsonWriter's member order in compact and indented output. It
 * also checks that ParseJSON reports bad input as a failed result rather than throwing, and that
 * the block scan ScanJSONPlain finds the first byte needing escape at any offset.
 */
#include "util/json.hpp"
#include "util/scan.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ruvo::util {
namespace {

TEST(Json, StringEscapes) {
    struct Case {
        std::string In;
        std::string Out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
        {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
        {"sep\xE2\x80\xA8para\xE2\x80\xA9", R"("sep\u2028para\u2029")"},
        {"bad\xFF\xC3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"back\\slash", R"("back\\slash")"},
    };
    for (const auto& c : cases) EXPECT_EQ(JSONString(c.In), c.Out);
}

TEST(Json, WriterKeepsMemberOrderCompactAndIndented) {
    // Indent 0 gives compact output. A positive indent puts each element on its own line, but
    // empty objects and arrays stay as {} and [].
    auto write = [](int indent) {
        JsonWriter w(indent);
        w.BeginObject();
        w.Key("z").Int(1);
        w.Key("a").BeginArray().String("x").Bool(false).Null().EndArray();
        w.Key("empty").BeginObject().EndObject();
        w.Key("none").BeginArray().EndArray();
        // TimeValue keeps the fractional second and the original offset rather than converting to
        // UTC.
        w.Key("t").TimeValue(*ParseRFC3339("2024-01-02T03:04:05.5+01:00"));
        w.EndObject();
        return w.Take();
    };
    EXPECT_EQ(write(0), R"({"z":1,"a":["x",false,null],"empty":{},"none":[],"t":"2024-01-02T03:04:05.5+01:00"})");
    EXPECT_EQ(write(2),
              "{\n  \"z\": 1,\n  \"a\": [\n    \"x\",\n    false,\n    null\n  ],\n  \"empty\": {},\n"
              "  \"none\": [],\n  \"t\": \"2024-01-02T03:04:05.5+01:00\"\n}");
}

TEST(Json, ParseNeverThrows) {
    EXPECT_TRUE(ParseJSON(R"({"a":[1,2]})"));
    // Each malformed input, the empty string included, gives a failed result instead of throwing.
    for (const char* bad : {"", "{", "[1,]", "nul", "{\"a\":}"}) EXPECT_FALSE(ParseJSON(bad)) << bad;
}

TEST(Json, PlainScanFindsEverySpecialByteAtEveryOffset) {
    // The scan works sixteen bytes at a time; put each byte that needs
    // attention at every position across several blocks and in the tail.
    const std::string specials = std::string("\"\\<>&\n\x01\x1f\x7f\x80\xff", 11) + std::string(1, '\0');
    for (char special : specials) {
        // Lengths 15, 16 and 17 sit around one 16-byte block; 40 spans two blocks plus an 8-byte
        // tail.
        for (size_t len : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{40}}) {
            for (size_t at = 0; at < len; ++at) {
                std::string s(len, 'a');
                s[at] = special;
                const auto c = static_cast<unsigned char>(special);
                const bool html = c == '<' || c == '>' || c == '&';
                // Only the <true> variant must stop at html bytes. Both variants must stop at
                // always bytes, which are quote, backslash, anything below 0x20 (including the
                // trailing NUL in specials) and every byte from 0x80 up.
                const bool always = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
                // The result is the offset of the first byte needing attention, or len when there
                // is none.
                EXPECT_EQ(ScanJSONPlain<true>(s.data(), s.size()), html || always ? at : len)
                    << int(c) << " at " << at << " of " << len;
                EXPECT_EQ(ScanJSONPlain<false>(s.data(), s.size()), always ? at : len)
                    << int(c) << " at " << at << " of " << len;
            }
        }
    }
    EXPECT_EQ(ScanJSONPlain<true>("", 0), 0u);
    // 0x7f is plain for JSON; the byte after a long plain run is found.
    EXPECT_EQ(ScanJSONPlain<true>("\x7f\x7f", 2), 2u);
    const std::string longer = std::string(1000, 'x') + "\xe2\x80\xa8";
    // The 1000 plain bytes span many blocks before the separator, which must still be found and
    // escaped.
    EXPECT_EQ(JSONString(longer), "\"" + std::string(1000, 'x') + "\\u2028\"");
}

}  // namespace
}  // namespace ruvo::util
