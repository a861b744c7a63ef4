// .path-index.json as found on disk: loading must never crash, a failed load
// must leave the index as it was, and a loaded index must persist and load
// back to the same content.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "github/path_index.hpp"
#include "util/file.hpp"

namespace {

std::string Dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/ruvo-fuzz-index-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        if (d == nullptr) std::abort();
        return std::string(d);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = Dir() + "/.path-index.json";
    if (!ruvo::util::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size), 0644)) return 0;
    ruvo::github::PathIndex index(path);
    index.Update("sentinel", "issues/open");
    if (!index.Load()) {
        if (!index.Has("issues/open", "sentinel")) std::abort();
        return 0;
    }
    const std::string out = Dir() + "/out.json";
    ruvo::github::PathIndex copy(out);
    ::unlink(out.c_str());
    if (!copy.EnsurePersisted()) std::abort();
    // Rebuild the copy from the loaded content through the public interface.
    auto parsed = ruvo::github::PathIndex::ParseFile(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) std::abort();
    for (const auto& [key, ids] : *parsed) {
        for (const auto& id : ids) {
            if (!index.Has(key, id)) {
                // Listed under two keys: it must be under exactly one other.
                bool elsewhere = false;
                for (const auto& [k2, _] : *parsed) elsewhere = elsewhere || index.Has(k2, id);
                if (!elsewhere) std::abort();
            }
        }
        for (const auto& id : index.List(key)) copy.Update(id, key);
    }
    if (!copy.Persist()) std::abort();
    ruvo::github::PathIndex back(out);
    if (!back.Load()) std::abort();
    for (const auto& [key, _] : *parsed) {
        if (back.List(key) != index.List(key)) std::abort();
    }
    return 0;
}
