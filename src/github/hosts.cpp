/*
 * Reads the API and web base addresses from the environment, strips trailing slashes and checks
 * them with util::CheckURL. A malformed override fails with the variable's name before any request
 * uses it.
 */
#include "github/hosts.hpp"

#include <cstdlib>

#include "util/http.hpp"

namespace ruvo::github {

namespace {

Result<std::string> FromEnv(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    std::string url = value && *value ? value : std::string(fallback);
    while (url.ends_with('/')) url.pop_back();
    if (auto s = util::CheckURL(url); !s) return Fail(Wrapf(s.error(), "invalid {}", name));
    return url;
}

}  // namespace

Result<std::string> APIBaseURL() { return FromEnv(kAPIURLEnv, kDefaultAPIURL); }

Result<std::string> WebBaseURL() { return FromEnv(kWebURLEnv, kDefaultWebURL); }

}  // namespace ruvo::github
