// Optional shared libraries loaded at first use.
//
// Most commands never need libcurl, libsecret, libarchive or OpenSSL, and
// linking them costs every command its start-up time. The rooms that need one
// open it here on first use and look its functions up by name; a missing
// library becomes an ordinary error naming the library and the package that
// provides it.
//
// Libraries are opened with RTLD_NOW | RTLD_LOCAL and never closed. Thread
// safety: both functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace ruvo::util {

// Opens the first of `names` (sonames such as "libcurl.so.4") that loads.
// Fails with "<what> is not available (<hint>): <loader message>".
Result<void*> OpenSharedLibrary(std::string_view what, const std::vector<std::string>& names, std::string_view hint);

// The address of `symbol` in `library`; fails with
// "<what>: missing symbol <symbol>".
Result<void*> LookupSymbol(void* library, std::string_view what, const char* symbol);

// Typed form: LoadSymbol(lib, "libcurl", "curl_easy_init", api.easy_init).
template <typename Fn>
Status LoadSymbol(void* library, std::string_view what, const char* symbol, Fn*& out) {
    auto p = LookupSymbol(library, what, symbol);
    if (!p) return Fail(p.error());
    out = reinterpret_cast<Fn*>(*p);
    return Ok();
}

}  // namespace ruvo::util
