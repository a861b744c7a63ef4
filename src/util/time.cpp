/*
 * Converts between Time's fields (Unix seconds, nanoseconds 0..999,999,999, and an offset in
 * seconds east of UTC) and calendar text, and parses and prints durations. Calendar dates go
 * through day counts. DaysFromCivil turns a parsed date into days since 1970 for ParseRFC3339.
 * CivilFromDays turns the offset-shifted day count back into a date for Format, which all three
 * RFC 3339 writers share, differing only in their fraction text. Time arithmetic keeps nanos
 * normalised with floor division, and ParseDuration, ParseDurationWithDays and FormatDuration read
 * and write int64 nanoseconds.
 */
#include "util/time.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace ruvo::util {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts January and February as the last months of the previous year, so the leap day falls
    // at the end of a shifted year and doy needs no leap test.
    y -= m <= 2;
    // Floor division into 400-year eras of 146097 days; subtracting 399 first rounds negative
    // years down, e.g. y = -1 gives era -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the shifted year with March as month 0: May 1 gives (153*2+2)/5 + 0 = 61, the 31
    // March days plus the 30 April days.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Moves the count from 0000-03-01 onto the Unix epoch: 2000-03-01 gives era 5, doe 0, and
    // 5*146097 - 719468 = 11017.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Inverse of DaysFromCivil: day 0 becomes 0000-03-01 so eras start in March, and the -146096
    // adjustment rounds negative days down.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Removes the leap days counted so far, so that dividing by 365 gives the year within the era,
    // 0..399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March; 10 and 11 become January and February, which the next line
    // moves into the following year.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

int32_t LocalOffset(int64_t unix_seconds) {
    const time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    // The offset comes from the C library's zone rules for that instant, so it follows
    // daylight-saving changes; when localtime_r fails the time is shown in UTC.
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<int32_t>(tm.tm_gmtoff);
}

// Writes date, time and offset with `frac` (already formatted, may be empty).
void AppendOffset(std::string& out, int32_t offset) {
    // A non-zero offset prints as ±hh:mm with leftover seconds dropped, e.g. -19800 gives
    // "-05:30".
    if (offset == 0) {
        out.push_back('Z');
        return;
    }
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, (offset / 60) % 60);
}

std::string Format(const Time& t, std::string_view frac) {
    // Shifts into the offset's wall clock, so the printed date and time are local to the offset
    // while the stored instant stays UTC.
    const int64_t local = t.UnixSeconds() + t.Offset();
    int64_t days = local / kSecondsPerDay;
    int64_t secs = local % kSecondsPerDay;
    // % truncates toward zero; this makes it floor division: local = -1 gives days -1 and secs
    // 86399, i.e. 1969-12-31T23:59:59.
    if (secs < 0) {
        secs += kSecondsPerDay;
        --days;
    }
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    // Years outside 0..9999 do not fit four digits, so fmt prints them with the year field
    // widening as needed.
    if (y < 0 || y > 9999) {
        std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", y, m, d, secs / 3600,
                                      (secs / 60) % 60, secs % 60, frac);
        AppendOffset(out, t.Offset());
        return out;
    }
    // The common case without fmt: this runs for every rendered time.
    char buf[19];
    // Writes v as two decimal digits at pos; every value passed is 0..99, the year being split
    // into y/100 and y%100.
    auto two = [&buf](int pos, int64_t v) {
        buf[pos] = static_cast<char>('0' + v / 10);
        buf[pos + 1] = static_cast<char>('0' + v % 10);
    };
    two(0, y / 100);
    two(2, y % 100);
    buf[4] = '-';
    two(5, m);
    buf[7] = '-';
    two(8, d);
    buf[10] = 'T';
    two(11, secs / 3600);
    buf[13] = ':';
    two(14, (secs / 60) % 60);
    buf[16] = ':';
    two(17, secs % 60);
    std::string out;
    // 19 bytes of "YYYY-MM-DDTHH:MM:SS", the fraction, and at most six for "+hh:mm"; buf has no
    // terminator, so it is appended by its exact size.
    out.reserve(sizeof buf + frac.size() + 6);
    out.append(buf, sizeof buf);
    out.append(frac);
    AppendOffset(out, t.Offset());
    return out;
}

// Reads exactly n ASCII digits at pos; false when the text is too short or one is not a digit,
// leaving v partly built.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int64_t& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

Time Time::FromUnix(int64_t unix_seconds, int32_t nanos, int32_t offset) {
    Time t;
    t.seconds_ = unix_seconds;
    t.nanos_ = nanos;
    t.offset_ = offset;
    return t;
}

Time Time::FromUnixNanos(int64_t unix_nanos) {
    // Floor division so nanos stays 0..999,999,999: -1 ns becomes second -1 plus 999,999,999 ns.
    int64_t s = unix_nanos / 1000000000;
    int64_t n = unix_nanos % 1000000000;
    if (n < 0) {
        n += 1000000000;
        --s;
    }
    return FromUnix(s, static_cast<int32_t>(n));
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
    return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::NowLocal() { return Now().Local(); }

// The offset is looked up for this instant, not for now, so a winter time keeps the winter offset.
Time Time::Local() const { return In(LocalOffset(seconds_)); }

namespace {

// seconds * 10^9 + nanos, stopping at the int64 limit of the result's sign.
int64_t SaturatedNanos(int64_t seconds, int64_t nanos) {
    int64_t out = 0;
    // Overflow happens only with seconds far from zero, where nanos (under one second in size)
    // cannot change the sign, so seconds picks the limit.
    if (__builtin_mul_overflow(seconds, int64_t{1000000000}, &out) || __builtin_add_overflow(out, nanos, &out)) {
        return seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return out;
}

}  // namespace

int64_t Time::UnixNanos() const { return SaturatedNanos(seconds_, nanos_); }

// duration_cast truncates to the system clock's tick; times beyond the int64-nanosecond range
// arrive already saturated.
std::chrono::system_clock::time_point Time::ToSystem() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNanos())));
}

Time Time::Add(Duration d) const {
    // Splits d into whole seconds and a same-signed remainder; total lies in
    // -999,999,999..1,999,999,998, so one carry or one borrow covers every case.
    const int64_t total = static_cast<int64_t>(nanos_) + d.count() % 1000000000;
    int64_t s = seconds_ + d.count() / 1000000000 + total / 1000000000;
    int64_t n = total % 1000000000;
    // e.g. nanos_ 500,000,000 plus -700ms gives total -200,000,000, so n becomes 800,000,000 and s
    // drops by one.
    if (n < 0) {
        n += 1000000000;
        --s;
    }
    return FromUnix(s, static_cast<int32_t>(n), offset_);
}

Duration Time::Sub(const Time& o) const {
    int64_t seconds = 0;
    // A seconds difference beyond int64 saturates at once; otherwise SaturatedNanos handles the
    // multiply with a nanos difference of at most ±999,999,999.
    if (__builtin_sub_overflow(seconds_, o.seconds_, &seconds)) {
        return seconds_ < o.seconds_ ? Duration::min() : Duration::max();
    }
    return Duration(SaturatedNanos(seconds, static_cast<int64_t>(nanos_) - o.nanos_));
}

Result<Time> ParseRFC3339(std::string_view s) {
    auto bad = [&] { return Fail(fmt::format("parsing time {}: not RFC 3339", Quote(s))); };
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    // The first ReadDigits proves four bytes exist, and the size test then covers every fixed
    // index and one zone byte, the shortest form "2006-01-02T15:04:05Z" being 20 bytes. Lowercase
    // 't' is accepted too.
    if (!ReadDigits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !ReadDigits(s, 5, 2, mo) || s[7] != '-' ||
        !ReadDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !ReadDigits(s, 11, 2, h) || s[13] != ':' ||
        !ReadDigits(s, 14, 2, mi) || s[16] != ':' || !ReadDigits(s, 17, 2, se)) {
        return bad();
    }
    // mo is tested first so DaysInMonth gets 1..12; it uses the parsed year, so 2024-02-29 passes,
    // 2023-02-29 fails, and a seconds field of 60 fails.
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 || se > 59) {
        return Fail(fmt::format("parsing time {}: field out of range", Quote(s)));
    }
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are consumed but dropped, truncating to nanoseconds; short
            // fractions are scaled up after the loop, e.g. ".5" gives 5 then 500,000,000.
            if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return bad();
        for (size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    int32_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int64_t oh = 0, om = 0;
        // The pos + 3 test guards the ':' index; the digit reads check their own bounds, so
        // "+0530" and "+05" fail.
        if (!ReadDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !ReadDigits(s, pos + 4, 2, om)) {
            return bad();
        }
        if (oh > 23 || om > 59) return Fail(fmt::format("parsing time {}: time zone offset out of range", Quote(s)));
        offset = static_cast<int32_t>(oh * 3600 + om * 60);
        if (s[pos] == '-') offset = -offset;
        // "+05:30" gives 19800, "-05:30" gives -19800; pos then moves past all six bytes.
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size()) return bad();
    const int64_t local = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * kSecondsPerDay +
                          h * 3600 + mi * 60 + se;
    // The clock reading is local to its offset, so subtracting it gives the UTC instant:
    // "1970-01-01T05:30:00+05:30" yields seconds 0, keeping offset 19800 for printing.
    return Time::FromUnix(local - offset, static_cast<int32_t>(nanos), offset);
}

std::string FormatRFC3339(const Time& t) { return Format(t, ""); }

std::string FormatRFC3339Nano(const Time& t) {
    if (t.Nanos() == 0) return Format(t, "");
    // Stripping stops at a non-zero digit, which exists because Nanos() is non-zero: 120,000,000
    // gives ".12".
    std::string frac = fmt::format(".{:09d}", t.Nanos());
    while (frac.back() == '0') frac.pop_back();
    return Format(t, frac);
}

// Truncates, never rounds: 999,999,999 ns prints ".999".
std::string FormatRFC3339Millis(const Time& t) { return Format(t, fmt::format(".{:03d}", t.Nanos() / 1000000)); }

// ---- durations -------------------------------------------------------------

Result<Duration> ParseDuration(std::string_view text) {
    const std::string orig(text);
    auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // A bare "0", signed or not, is the only number allowed without a unit; "0.0" still needs one.
    if (s == "0") return Duration(0);
    if (s.empty()) return invalid();
    // Accumulate in unsigned 64-bit nanoseconds, as the standard grammar does.
    uint64_t total = 0;
    // Each partial value stays at most int64 max, so total + v cannot wrap a uint64 before total
    // is checked.
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    while (!s.empty()) {
        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
        // integer part
        uint64_t v = 0;
        size_t i = 0;
        bool overflow = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Flags when v*10 + digit would pass kMax: "9223372036854775808ns" fails, one less
            // passes.
            if (v > (kMax - (s[i] - '0')) / 10) overflow = true;
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
            ++i;
        }
        if (overflow) return invalid();
        const bool pre = i > 0;
        s.remove_prefix(i);
        // fraction
        uint64_t f = 0;
        double scale = 1;
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            i = 0;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                // Near the limit, further fraction digits are skipped along with their scale,
                // losing only precision.
                if (f < (kMax - 9) / 10) {
                    f = f * 10 + static_cast<uint64_t>(s[i] - '0');
                    scale *= 10;
                }
                ++i;
            }
            post = i > 0;
            s.remove_prefix(i);
        }
        // "." alone or ".h" fails; "1." and ".5s" pass.
        if (!pre && !post) return invalid();
        // unit
        i = 0;
        while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
        if (i == 0) return Fail("time: missing unit in duration " + Quote(orig));
        // A unit is the run up to the next digit or point, so "1h30m" splits into "1h" and "30m",
        // and a run such as "d" fails as an unknown unit.
        const std::string_view u = s.substr(0, i);
        s.remove_prefix(i);
        uint64_t unit = 0;
        if (u == "ns")
            unit = 1;
        else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
            unit = 1000;
        else if (u == "ms")
            unit = 1000000;
        else if (u == "s")
            unit = 1000000000ULL;
        else if (u == "m")
            unit = 60ULL * 1000000000ULL;
        else if (u == "h")
            unit = 3600ULL * 1000000000ULL;
        else
            return Fail("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
        // Keeps v*unit within kMax: 2562047h passes, 2562048h fails.
        if (v > kMax / unit) return invalid();
        v *= unit;
        if (f > 0) {
            // The fraction goes through a double as f * unit / scale: "1.5h" gives 3600e9 +
            // 5*(3600e9/10) = 5,400,000,000,000 ns.
            v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > kMax) return invalid();
        }
        total += v;
        if (total > kMax) return invalid();
    }
    const int64_t n = static_cast<int64_t>(total);
    // The sign applies to the whole sum, so "-1h30m" is minus 90 minutes; magnitudes above int64
    // max fail for either sign.
    return Duration(neg ? -n : n);
}

Result<Duration> ParseDurationWithDays(std::string_view text) {
    // Only digits then a final 'd' take this path; a sign, a fraction or "1d12h" goes to
    // ParseDuration, which has no 'd' unit.
    if (text.size() >= 2 && text.back() == 'd') {
        bool digits = true;
        for (size_t i = 0; i + 1 < text.size(); ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
        if (digits) {
            int64_t days = 0;
            constexpr int64_t kDayNs = 24LL * 3600 * 1000000000;
            for (size_t i = 0; i + 1 < text.size(); ++i) {
                // 106,751 days is the most int64 nanoseconds hold; refusing past 10,675 keeps
                // days*10 + digit at most 106,759, so it cannot overflow before the exact bound is
                // checked after the loop.
                if (days > (std::numeric_limits<int64_t>::max() / kDayNs) / 10) {
                    return Fail("time: invalid duration " + Quote(text) + ": value out of range");
                }
                days = days * 10 + (text[i] - '0');
            }
            if (days > std::numeric_limits<int64_t>::max() / kDayNs) {
                return Fail("time: invalid duration " + Quote(text) + ": value out of range");
            }
            return Duration(days * kDayNs);
        }
    }
    return ParseDuration(text);
}

namespace {

// Writes v / 10^prec with trailing fractional zeros (and a bare point) dropped.
std::string FracText(uint64_t v, int prec) {
    // Takes the prec low digits as the fraction, keeping them from the first non-zero one
    // leftward: FracText(1500, 3) gives "1.5", FracText(1000, 3) gives "1".
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        const auto digit = static_cast<char>('0' + v % 10);
        print = print || digit != '0';
        if (print) digits.insert(digits.begin(), digit);
        v /= 10;
    }
    std::string out = std::to_string(v);
    if (print) out += "." + digits;
    return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
    const int64_t n = d.count();
    if (n == 0) return "0s";
    const bool neg = n < 0;
    // Negating n + 1 keeps the most negative int64 from overflowing; its magnitude 2^63 fits in
    // uint64.
    uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
    std::string out;
    // Under one second prints one unit: ns below 1000, then microseconds with up to three
    // decimals, then milliseconds with up to six.
    if (u < 1000000000ULL) {
        if (u < 1000)
            out = std::to_string(u) + "ns";
        else if (u < 1000000)
            out = FracText(u, 3) + "\xC2\xB5s";
        else
            out = FracText(u, 6) + "ms";
    } else {
        const uint64_t secs_total = u / 1000000000ULL;
        const uint64_t frac = u % 1000000000ULL;
        // Hours are not split into days, so 30 days prints 720h0m0s, and smaller units are written
        // even when zero.
        const uint64_t h = secs_total / 3600;
        const uint64_t m = (secs_total / 60) % 60;
        const uint64_t s = secs_total % 60;
        // Seconds and nanoseconds are joined so the fraction follows the seconds digit: 5400.5s
        // gives "1h30m0.5s".
        std::string sec = FracText(s * 1000000000ULL + frac, 9) + "s";
        if (h > 0)
            out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
        else if (m > 0)
            out = std::to_string(m) + "m" + sec;
        else
            out = sec;
    }
    return neg ? "-" + out : out;
}

}  // namespace ruvo::util
