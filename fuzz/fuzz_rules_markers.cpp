// Instruction files written by hand: replacing the marked section must never
// crash, must leave a file without a complete section alone, and must be
// stable (a second replacement with the same text changes nothing).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rules/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view existing(reinterpret_cast<const char*>(data), size);
    const std::string_view content = ruvo::rules::rulesContent;
    const std::string once = ruvo::rules::replaceMarkerSection(existing, content);
    const size_t begin = existing.find(ruvo::rules::kBeginMarker);
    const bool complete =
        begin != std::string_view::npos &&
        existing.find(ruvo::rules::kEndMarker, begin + ruvo::rules::kBeginMarker.size()) != std::string_view::npos;
    if (!complete && once != existing) std::abort();
    if (complete) {
        if (once.compare(0, begin, existing.substr(0, begin)) != 0) std::abort();
        if (once.compare(begin, content.size(), content) != 0) std::abort();
        if (ruvo::rules::replaceMarkerSection(once, content) != once) std::abort();
    }
    return 0;
}
