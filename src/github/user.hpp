// The user request: whose is this token?
#pragma once

#include <string>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/http.hpp"

namespace ruvo::github {

// GET <api base>/user with the token, limited to 30 seconds within `ctx`;
// the login it answers. Fails with the transport error unchanged, "GitHub
// API returned status <n>", the JSON decoding error, or "GitHub API response
// missing login".
Result<std::string> GetGitHubUsername(const util::Context& ctx, util::HttpClient& http, const std::string& api_base,
                                      const std::string& token);

// The same with a new default client and APIBaseURL().
Result<std::string> GetGitHubUsername(const util::Context& ctx, const std::string& token);

}  // namespace ruvo::github
