/*
 * Checks RFC 3339 parsing and formatting of Time, comparison by instant and by offset, saturating
 * arithmetic at the int64 nanosecond limits, and the text form and grammar of Duration, including
 * the days extension.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ruvo::util {
namespace {

using namespace std::chrono_literals;

TEST(Time, RoundTripsKeepOffsetAndFraction) {
    struct Case {
        const char* In;
        // The second-precision form drops any fraction but keeps the original offset.
        const char* RFC3339;
        // The nanosecond form keeps only significant fraction digits, so ".120" comes back as
        // ".12" and a zero fraction disappears.
        const char* Nano;
    };
    const Case cases[] = {
        {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
        {"2024-01-02T03:04:05.120Z", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05.12Z"},
        {"2024-01-02T03:04:05.000000001+02:00", "2024-01-02T03:04:05+02:00", "2024-01-02T03:04:05.000000001+02:00"},
        {"2024-02-29T23:59:59-05:30", "2024-02-29T23:59:59-05:30", "2024-02-29T23:59:59-05:30"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
    };
    for (const auto& c : cases) {
        auto t = ParseRFC3339(c.In);
        ASSERT_TRUE(t) << c.In << ": " << t.error().message();
        EXPECT_EQ(FormatRFC3339(*t), c.RFC3339) << c.In;
        EXPECT_EQ(FormatRFC3339Nano(*t), c.Nano) << c.In;
    }
}

TEST(Time, ZeroTimeIsDefaultAndComparesByInstant) {
    Time zero;
    EXPECT_TRUE(zero.IsZero());
    EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
    EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
    auto a = *ParseRFC3339("2024-01-01T12:00:00+02:00");
    auto b = *ParseRFC3339("2024-01-01T10:00:00Z");
    // Noon at +02:00 and ten o'clock in UTC are one instant, so == holds while Identical, which
    // also compares the offset, does not.
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a.Identical(b));
    EXPECT_LT(b, b.Add(1ns));
    EXPECT_EQ(b.Add(-1500ms).Sub(b), -1500ms);
    // 5,000,000 nanoseconds is 5 ms, which the millisecond form writes as ".005".
    EXPECT_EQ(FormatRFC3339Millis(Time::FromUnix(0, 5000000)), "1970-01-01T00:00:00.005Z");
}

// Spans and nanosecond counts that do not fit in 64 bits stop at the
// largest value of their sign instead of wrapping around.
TEST(Time, FarApartTimesSaturate) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const Time zero;  // year 1
    const Time now = Time::FromUnix(1'700'000'000, 5);
    const Time far = *ParseRFC3339("9999-12-31T23:59:59.999999999Z");
    // Year 1 and the present are further apart than an int64 count of nanoseconds can hold, so Sub
    // stops at the Duration limits.
    EXPECT_EQ(now.Sub(zero), Duration::max());
    EXPECT_EQ(zero.Sub(now), Duration::min());
    EXPECT_EQ(far.Sub(zero), Duration::max());
    EXPECT_EQ(Time::FromUnix(kMax).Sub(Time::FromUnix(kMin)), Duration::max());
    EXPECT_EQ(now.Sub(now.Add(-90s)), 90s);  // near times are exact
    // The zero time lies before the range of Unix nanoseconds, so it clamps to the smallest int64
    // value.
    EXPECT_EQ(zero.UnixNanos(), kMin);
    EXPECT_EQ(far.UnixNanos(), kMax);
    // -1 s plus 5 ns is -1,000,000,000 + 5 = -999,999,995 ns.
    EXPECT_EQ(Time::FromUnix(-1, 5).UnixNanos(), -999'999'995);
    EXPECT_EQ(Time::FromUnixNanos(now.UnixNanos()), now);
}

TEST(Time, RejectsMalformedTexts) {
    // Each text breaks one rule: empty, date only, no offset, month 13, February 29 in a non-leap
    // year, a dot with no digits, an offset without a colon, trailing text, and a space in place
    // of T.
    for (const char* bad :
         {"", "2024-01-02", "2024-01-02T03:04:05", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
          "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05+0200", "2024-01-02T03:04:05Zjunk", "2024-01-02 03:04:05Z"}) {
        EXPECT_FALSE(ParseRFC3339(bad)) << bad;
    }
}

TEST(Duration, FormatsStandardText) {
    struct Case {
        Duration D;
        const char* Text;
    };
    // Whole hours and minutes keep their trailing zero units, and amounts under a second switch to
    // ms, a microsecond unit or ns.
    const Case cases[] = {
        {0ns, "0s"},
        {5min, "5m0s"},
        {720h, "720h0m0s"},
        {90min, "1h30m0s"},
        {1500ms, "1.5s"},
        {300ms, "300ms"},
        {1us, "1\xC2\xB5s"},
        {1ns, "1ns"},
        {-5min, "-5m0s"},
        {61s, "1m1s"},
        {1h + 1ns, "1h0m0.000000001s"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.D), c.Text);
}

TEST(Duration, ParsesStandardGrammarAndDays) {
    struct Case {
        const char* Text;
        Duration Want;
    };
    const Case cases[] = {
        {"0", 0ns},       {"5m", 5min}, {"1h30m", 90min},    {"1.5s", 1500ms}, {"-1.5h", -90min},
        {"300ms", 300ms}, {"2us", 2us}, {"2\xC2\xB5s", 2us}, {".5s", 500ms},   {"1h0m0s", 1h},
    };
    for (const auto& c : cases) {
        auto d = ParseDuration(c.Text);
        ASSERT_TRUE(d) << c.Text << ": " << d.error().message();
        EXPECT_EQ(*d, c.Want) << c.Text;
    }
    // Plain ParseDuration has no day unit, needs a unit after any non-zero number, rejects a sign
    // inside the text and rejects hour counts that overflow.
    for (const char* bad : {"", "5", "1d", "1.5d", "-1d", "d", "1d12h", "5x", "1h-5m", ".s", "9999999999h"}) {
        EXPECT_FALSE(ParseDuration(bad)) << bad;
    }
    // Days are accepted only by the WithDays variant, and only as a whole non-negative count
    // standing alone; other texts fall back to the standard grammar.
    EXPECT_EQ(*ParseDurationWithDays("7d"), 168h);
    EXPECT_EQ(*ParseDurationWithDays("90m"), 90min);
    for (const char* bad : {"1.5d", "-1d", "d", "1d12h", "999999999999d"}) {
        EXPECT_FALSE(ParseDurationWithDays(bad)) << bad;
    }
    EXPECT_EQ(ParseDuration("5x").error().message(), "time: unknown unit \"x\" in duration \"5x\"");
}

}  // namespace
}  // namespace ruvo::util
