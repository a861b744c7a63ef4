// Item file names: DecodeID must never crash, and whatever it accepts must
// survive a round trip through EncodeID.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/shadow_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto id = ruvo::store::DecodeID(text)) {
        auto again = ruvo::store::DecodeID(ruvo::store::EncodeID(*id));
        if (!again || *again != *id) std::abort();
    }
    auto back = ruvo::store::DecodeID(ruvo::store::EncodeID(text));
    if (!back || *back != text) std::abort();
    return 0;
}
