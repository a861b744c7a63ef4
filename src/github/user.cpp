/*
 * Asks the GitHub API which login a token belongs to, with one authenticated GET of the user
 * endpoint, and sorts failures into kinds callers can act on: cancelled, unreachable,
 * unauthorized, rate limited, or a plain status error. The second overload makes a fresh HTTP
 * client, takes the default API base and hands both to the first.
 */
#include "github/user.hpp"

#include <nlohmann/json.hpp>
#include <chrono>

#include "github/client.hpp"
#include "github/endpoints.hpp"
#include "util/errorf.hpp"
#include "util/json.hpp"

namespace ruvo::github {

Result<std::string> GetGitHubUsername(const util::Context& ctx, util::HttpClient& http, const std::string& api_base,
                                      const std::string& token) {
    util::HttpRequest req;
    req.Method = "GET";
    req.URL = api_base + "/user";
    req.Headers.Add("Authorization", "Bearer " + token);
    req.Headers.Add("Accept", "application/vnd.github+json");
    req.Headers.Add("User-Agent", "ruvo");
    // The 30-second limit is derived from ctx, so an earlier deadline or a cancellation of the
    // caller still ends the request first.
    auto resp = http.Do(ctx.WithTimeout(std::chrono::seconds(30)), req);
    if (!resp) {
        // No answer: GitHub was not reached (unless the caller gave up).
        if (ctx.Done() || resp.error().Is(ErrCancelled)) return Fail(resp.error());
        return Fail(Error::Like(ErrUnreachable, resp.error().message()));
    }
    if (resp->Status != 200) {
        // The text stays one; the kind lets callers say what to do.
        std::string text = fmt::format("GitHub API returned status {}", resp->Status);
        if (resp->Status == 401) return Fail(Error::Like(ErrUnauthorized, std::move(text)));
        // A 403 or 429 counts as rate limiting only with a Retry-After header or a remaining count
        // of "0"; a 403 with neither stays a plain status error.
        const bool limited = (resp->Status == 403 || resp->Status == 429) &&
                             (resp->Headers.Has("Retry-After") || resp->Headers.Get("X-RateLimit-Remaining") == "0");
        if (limited) return Fail(Error::Like(ErrRateLimited, std::move(text)));
        return Fail(Error(std::move(text)));
    }
    auto doc = util::ParseJSON(resp->Body);
    if (!doc) return Fail(doc.error());
    std::string login;
    // A body that is not an object, has no "login", or holds a non-string there leaves login
    // empty, which fails below.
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
