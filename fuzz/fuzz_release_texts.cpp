// Texts from the releases endpoint: the latest version and the checksum
// file. Nothing may crash; an accepted version never carries a character
// that could change an address or a file name, and compares equal to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (ruvo::updater::ValidateVersion(text)) {
        if (text.find_first_of("/\\?#%: \t\r\n") != std::string_view::npos || text.empty()) std::abort();
        if (ruvo::updater::compareVersions(text, text) != 0) std::abort();
    }
    const int ab = ruvo::updater::compareVersions(text, "1.2.3");
    if (ruvo::updater::compareVersions("1.2.3", text) != -ab) std::abort();
    if (auto digest = ruvo::updater::FindChecksum(text, "ruvo_1.2.3_linux_amd64.tar.gz")) {
        if (digest->empty() || text.find(*digest) == std::string_view::npos) std::abort();
    }
    return 0;
}
