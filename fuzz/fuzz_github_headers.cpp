// What GitHub and the environment hand the HTTP layer as text: Link headers
// (paging) and URLs (API hosts, redirects). Neither parser may crash; a next
// page is a page number, 0 or -1, and a URL that passes the check has a host.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "github/client.hpp"
#include "util/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (ruvo::github::NextPage(text) < -1) std::abort();
    if (ruvo::util::CheckURL(text) && ruvo::util::URLHost(text).empty()) std::abort();
    return 0;
}
