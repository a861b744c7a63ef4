/*
 * Checks that ParseInt accepts only a plain decimal with an optional sign and reports syntax
 * errors apart from range errors with exact messages, and that case mapping and whitespace
 * trimming change ASCII bytes only.
 */
#include "util/strings.hpp"

#include <gtest/gtest.h>

namespace ruvo::util {
namespace {

TEST(Strings, ParseIntIsStrictAndKnowsItsRange) {
    struct Case {
        const char* In;
        int64_t Value;
        // An empty Err marks a case that must parse to Value; any other text is the exact error
        // message expected.
        const char* Err;  // empty when it parses
    };
    const Case cases[] = {
        {"0", 0, ""},
        {"-0", 0, ""},
        {"+42", 42, ""},
        {"007", 7, ""},
        {"9223372036854775807", INT64_MAX, ""},
        {"-9223372036854775808", INT64_MIN, ""},
        {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
        {"-9223372036854775809", 0, "parsing \"-9223372036854775809\": value out of range"},
        {"99999999999999999999999", 0, "parsing \"99999999999999999999999\": value out of range"},
        {"", 0, "parsing \"\": invalid syntax"},
        {"-", 0, "parsing \"-\": invalid syntax"},
        {" 1", 0, "parsing \" 1\": invalid syntax"},
        {"1a", 0, "parsing \"1a\": invalid syntax"},
        {"1.5", 0, "parsing \"1.5\": invalid syntax"},
        {"0x10", 0, "parsing \"0x10\": invalid syntax"},
    };
    for (const auto& c : cases) {
        auto r = ParseInt(c.In);
        // ASSERT rather than EXPECT stops the case before *r is read from a failed result.
        if (*c.Err == '\0') {
            ASSERT_TRUE(r) << c.In << ": " << r.error().message();
            EXPECT_EQ(*r, c.Value) << c.In;
        } else {
            ASSERT_FALSE(r) << c.In;
            EXPECT_EQ(r.error().message(), c.Err);
        }
    }
}

TEST(Strings, CaseAndBlanksTouchOnlyAscii) {
    // ASCII letters change case while the multi-byte non-ASCII sequences pass through byte for
    // byte.
    EXPECT_EQ(ToLower("DeBuG \xC3\x89t\xC3\xA9"), "debug \xC3\x89t\xC3\xA9");
    EXPECT_EQ(ToUpper("gb \xC3\xA9"), "GB \xC3\xA9");
    // Space, tab, carriage return, newline, vertical tab and form feed all count as blanks at
    // either end.
    EXPECT_EQ(TrimSpace(" \t\r\n yes \v\f"), "yes");
    EXPECT_EQ(TrimSpace("   "), "");
    // A leading non-ASCII byte pair is not treated as a blank, so nothing is trimmed.
    EXPECT_EQ(TrimSpace("\xC2\xA0x"), "\xC2\xA0x");
}

}  // namespace
}  // namespace ruvo::util
