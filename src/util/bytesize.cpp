#include "util/bytesize.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace ruvo::util {

namespace {

constexpr int64_t kKB = 1024;
constexpr int64_t kMB = 1024 * kKB;
constexpr int64_t kGB = 1024 * kMB;

// Parses a base-10 signed 64-bit integer the strict way: optional sign, digits
// only. Messages follow the usual integer parser wording.
Result<int64_t> ParseInt(std::string_view s) {
    const std::string text(s);
    auto syntax = [&] { return Fail("parsing " + Quote(text) + ": invalid syntax"); };
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size()) return syntax();
    for (size_t k = i; k < s.size(); ++k) {
        if (s[k] < '0' || s[k] > '9') return syntax();
    }
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE) return Fail("parsing " + Quote(text) + ": value out of range");
    return static_cast<int64_t>(v);
}

std::string TrimSpace(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

Result<int64_t> parseByteSize(std::string_view text) {
    if (text.empty()) return Fail("invalid byte size: empty string");
    std::string upper(text);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Unit {
        std::string_view suffix;
        int64_t size;
    };
    static constexpr Unit kUnits[] = {{"GB", kGB}, {"MB", kMB}, {"KB", kKB}, {"B", 1}};
    for (const auto& u : kUnits) {
        if (!upper.ends_with(u.suffix)) continue;
        const std::string num = TrimSpace(text.substr(0, text.size() - u.suffix.size()));
        if (num.empty()) return Fail(fmt::format("invalid byte size: missing number before {}", u.suffix));
        auto n = ParseInt(num);
        if (!n) return Fail(Wrap("invalid byte size " + Quote(text), n.error()));
        if (*n < 0) return Fail("invalid byte size " + Quote(text) + ": negative value");
        if (*n > std::numeric_limits<int64_t>::max() / u.size) {
            return Fail("invalid byte size " + Quote(text) + ": value out of range");
        }
        return *n * u.size;
    }
    auto n = ParseInt(text);
    if (!n) return Fail(Wrap("invalid byte size " + Quote(text), n.error()));
    if (*n < 0) return Fail("invalid byte size " + Quote(text) + ": negative value");
    return *n;
}

std::string ByteSizeText(int64_t b) {
    if (b == 0) return "0";
    if (b % kGB == 0) return fmt::format("{}GB", b / kGB);
    if (b % kMB == 0) return fmt::format("{}MB", b / kMB);
    if (b % kKB == 0) return fmt::format("{}KB", b / kKB);
    return fmt::format("{}", b);
}

std::string formatByteSize(int64_t b) {
    const auto d = static_cast<double>(b);
    if (b >= kGB) return fmt::format("{:.1f} GB", d / static_cast<double>(kGB));
    if (b >= kMB) return fmt::format("{:.1f} MB", d / static_cast<double>(kMB));
    if (b < kKB) return fmt::format("{} B", b);
    return fmt::format("{:.1f} KB", d / static_cast<double>(kKB));
}

}  // namespace ruvo::util
