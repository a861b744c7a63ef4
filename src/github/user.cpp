#include "github/user.hpp"

#include <nlohmann/json.hpp>
#include <chrono>

#include "github/endpoints.hpp"
#include "util/json.hpp"
#include "util/errorf.hpp"

namespace ruvo::github {

Result<std::string> GetGitHubUsername(const util::Context& ctx, util::HttpClient& http, const std::string& api_base,
                                      const std::string& token) {
    util::HttpRequest req;
    req.Method = "GET";
    req.URL = api_base + "/user";
    req.Headers.Add("Authorization", "Bearer " + token);
    req.Headers.Add("Accept", "application/vnd.github+json");
    req.Headers.Add("User-Agent", "ruvo");
    auto resp = http.Do(ctx.WithTimeout(std::chrono::seconds(30)), req);
    if (!resp) return Fail(resp.error());
    if (resp->Status != 200) return Fail(Errorf("GitHub API returned status {}", resp->Status));
    auto doc = util::ParseJSON(resp->Body);
    if (!doc) return Fail(doc.error());
    std::string login;
    if (doc->is_object()) {
        auto it = doc->find("login");
        if (it != doc->end() && it->is_string()) login = it->get<std::string>();
    }
    if (login.empty()) return Fail("GitHub API response missing login");
    return login;
}

Result<std::string> GetGitHubUsername(const util::Context& ctx, const std::string& token) {
    auto http = util::NewHttpClient();
    return GetGitHubUsername(ctx, *http, APIBaseURL(), token);
}

}  // namespace ruvo::github
