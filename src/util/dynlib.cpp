/*
 * Wraps dlopen and dlsym so that a missing library or symbol becomes an Error with a readable
 * message. Handles go back to the caller, and this file never closes them.
 */
#include "util/dynlib.hpp"
#include "util/errorf.hpp"

#include <dlfcn.h>

namespace ruvo::util {

Result<void*> OpenSharedLibrary(std::string_view what, const std::vector<std::string>& names, std::string_view hint) {
    std::string last;
    for (const auto& name : names) {
        if (void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
        const char* msg = ::dlerror();
        // Only the last loader message is kept, so the error explains why the final name failed.
        last = msg ? msg : name + ": cannot be loaded";
    }
    if (last.empty()) last = "no library name given";
    return Fail(Errorf("{} is not available ({}): {}", what, hint, last));
}

Result<void*> LookupSymbol(void* library, std::string_view what, const char* symbol) {
    ::dlerror();
    void* p = ::dlsym(library, symbol);
    // A symbol that resolves to a null address is reported as missing.
    if (!p) return Fail(Errorf("{}: missing symbol {}", what, symbol));
    return p;
}

}  // namespace ruvo::util
