/*
 * Works out GitHub's web and API base addresses and the OAuth client identifier from the
 * environment. When a variable is unset it falls back to the public hosts or the build-time
 * identifier. The device-code and token endpoints are built on the web base, so they follow any
 * override of it.
 */
#include "github/endpoints.hpp"

#include <cstdlib>

#ifndef RUVO_OAUTH_CLIENT_ID
#define RUVO_OAUTH_CLIENT_ID ""
#endif

namespace ruvo::github {

namespace {

std::string FromEnv(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable set to the empty string counts as unset.
    std::string url = (v != nullptr && *v != '\0') ? v : fallback;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

const char* const kNoClientIDMessage =
    "no OAuth client ID is set for the GitHub device flow: build ruvo with -DRUVO_OAUTH_CLIENT_ID=<client id> or set "
    "the RUVO_OAUTH_CLIENT_ID environment variable to the client ID of your GitHub OAuth app, or use a profile with "
    "auth_method token, env or token_command";

std::string WebBaseURL() { return FromEnv("RUVO_GITHUB_URL", "https://github.com"); }
std::string APIBaseURL() { return FromEnv("RUVO_GITHUB_API_URL", "https://api.github.com"); }

std::string DeviceCodeURL() { return WebBaseURL() + "/login/device/code"; }
std::string AccessTokenURL() { return WebBaseURL() + "/login/oauth/access_token"; }

std::string OAuthClientID() {
    const char* v = std::getenv("RUVO_OAUTH_CLIENT_ID");
    if (v != nullptr && *v != '\0') return v;
    // This can be empty when the build set no identifier and the variable is unset or empty.
    return RUVO_OAUTH_CLIENT_ID;
}

}  // namespace ruvo::github
