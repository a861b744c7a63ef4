/*
 * Parses size texts by trying unit suffixes case-insensitively, largest first, and otherwise reads
 * a plain integer. ByteSizeText writes the largest unit that divides the value exactly.
 * formatByteSize rounds to one decimal place for display. All three use the same 1024-based
 * constants.
 */
#include "util/bytesize.hpp"

#include <limits>

#include <fmt/format.h>

#include "util/strings.hpp"

namespace ruvo::util {

namespace {

constexpr int64_t kKB = 1024;
constexpr int64_t kMB = 1024 * kKB;
constexpr int64_t kGB = 1024 * kMB;

}  // namespace

Result<int64_t> parseByteSize(std::string_view text) {
    if (text.empty()) return Fail("invalid byte size: empty string");
    const std::string upper = ToUpper(text);
    struct Unit {
        std::string_view Suffix;
        int64_t Size;
    };
    // Order matters because "B" also ends "MB", "KB" and "GB", so the one-letter suffix is tried
    // last. Example: "2 gb" matches GB and gives 2 * 1073741824 = 2147483648.
    static constexpr Unit kUnits[] = {{"GB", kGB}, {"MB", kMB}, {"KB", kKB}, {"B", 1}};
    for (const auto& u : kUnits) {
        if (!upper.ends_with(u.Suffix)) continue;
        // Spaces between number and unit are trimmed, so "2 GB" reads like "2GB".
        const std::string_view num = TrimSpace(text.substr(0, text.size() - u.Suffix.size()));
        if (num.empty()) return Fail(fmt::format("invalid byte size: missing number before {}", u.Suffix));
        auto n = ParseInt(num);
        if (!n) return Fail(Wrap("invalid byte size " + Quote(text), n.error()));
        if (*n < 0) return Fail("invalid byte size " + Quote(text) + ": negative value");
        // Dividing the maximum by the unit avoids computing an overflowing product. Here max / kGB
        // = 8589934591, so "8589934592GB" is rejected.
        if (*n > std::numeric_limits<int64_t>::max() / u.Size) {
            return Fail("invalid byte size " + Quote(text) + ": value out of range");
        }
        return *n * u.Size;
    }
    // With no unit suffix, the whole text must be an integer count of bytes.
    auto n = ParseInt(text);
    if (!n) return Fail(Wrap("invalid byte size " + Quote(text), n.error()));
    if (*n < 0) return Fail("invalid byte size " + Quote(text) + ": negative value");
    return *n;
}

std::string ByteSizeText(int64_t b) {
    if (b == 0) return "0";
    // The largest exact unit wins, so 3145728 gives "3MB" while 1536 (1536 % 1024 = 512) stays
    // "1536".
    if (b % kGB == 0) return fmt::format("{}GB", b / kGB);
    if (b % kMB == 0) return fmt::format("{}MB", b / kMB);
    if (b % kKB == 0) return fmt::format("{}KB", b / kKB);
    return fmt::format("{}", b);
}

std::string formatByteSize(int64_t b) {
    const auto d = static_cast<double>(b);
    if (b >= kGB) return fmt::format("{:.1f} GB", d / static_cast<double>(kGB));
    if (b >= kMB) return fmt::format("{:.1f} MB", d / static_cast<double>(kMB));
    // Values below one KB print as whole bytes, and this includes negative values. Everything from
    // KB up to just under MB prints as KB, so 1048575 shows as "1024.0 KB".
    if (b < kKB) return fmt::format("{} B", b);
    return fmt::format("{:.1f} KB", d / static_cast<double>(kKB));
}

}  // namespace ruvo::util
