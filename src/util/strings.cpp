/*
 * ASCII-only case folding, trimming and a strict base-10 parser; bytes other than ASCII letters
 * and the six blanks are never changed.
 */
#include "util/strings.hpp"

#include <limits>

namespace ruvo::util {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ToUpper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

Result<int64_t> ParseInt(std::string_view s) {
    auto fail = [&](std::string_view why) { return Fail("parsing " + Quote(s) + ": " + std::string(why)); };
    size_t i = 0;
    const bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) ++i;
    if (i == s.size()) return fail("invalid syntax");
    // Accumulate towards the negative side, which holds one more value.
    int64_t v = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return fail("invalid syntax");
        const int digit = s[i] - '0';
        // Checked before multiplying: for v = -922337203685477580, digit 8 passes and v*10-8 lands
        // exactly on min, while digit 9 gives (min+9)/10 = -922337203685477579, so it overflows.
        if (v < (std::numeric_limits<int64_t>::min() + digit) / 10) overflow = true;
        if (!overflow) v = v * 10 - digit;
    }
    // After an overflow the loop keeps checking digits, so a later bad character still reports
    // invalid syntax. A positive input that reaches min, such as 9223372036854775808, cannot be
    // negated and is out of range.
    if (overflow || (!negative && v == std::numeric_limits<int64_t>::min())) return fail("value out of range");
    return negative ? v : -v;
}

}  // namespace ruvo::util
