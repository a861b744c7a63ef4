// Where GitHub lives: the REST API base and the web host (device flow,
// repository URLs). GitHub's public hosts by default; RUVO_GITHUB_API_URL and
// RUVO_GITHUB_URL override them (GitHub Enterprise, tests).
//
// Values are checked like every URL the HTTP client sends to: https://, or
// http:// for a loopback host. A trailing "/" is dropped. Safe from any
// thread (reads the environment only).
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace ruvo::github {

inline constexpr std::string_view kDefaultAPIURL = "https://api.github.com";
inline constexpr std::string_view kDefaultWebURL = "https://github.com";
inline constexpr const char* kAPIURLEnv = "RUVO_GITHUB_API_URL";
inline constexpr const char* kWebURLEnv = "RUVO_GITHUB_URL";

// The REST API base, e.g. "https://api.github.com". Fails with
// "invalid RUVO_GITHUB_API_URL: <reason>".
Result<std::string> APIBaseURL();

// The web host, e.g. "https://github.com". Fails with
// "invalid RUVO_GITHUB_URL: <reason>".
Result<std::string> WebBaseURL();

}  // namespace ruvo::github
