// The sample GitHub server answers as the clients under test expect GitHub
// to: paging, filters, entity tags, tokens, rate limits, injected trouble and
// the device flow.
#include "support/github_server.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"
#include "util/http.hpp"

namespace ruvo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;
using sample::SampleGitHub;
using sample::SampleIssue;

// Parses a literal RFC 3339 timestamp for seeding, dereferencing the parsed result directly, so it
// is meant only for well-formed texts written in the tests.
util::Time T(const char* text) { return *util::ParseRFC3339(text); }

// Each test gets a fresh server and one HTTP client. github_.URL() names the server's base
// address, and github_-> reaches the model behind it for seeding, counters and injected trouble.
class SampleGitHubTest : public ::testing::Test {
protected:
    // Headers are added in the order given. A transport failure records a non-fatal expectation
    // failure and returns a default response, so the test carries on and its status checks fail
    // visibly.
    util::HttpResponse Get(const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        util::HttpRequest req{.URL = github_.URL() + path};
        for (const auto& [k, v] : headers) req.Headers.Add(k, v);
        auto r = client_->Do(util::Context::Background(), req);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : util::HttpResponse{};
    }

    // An empty `accept` sends no Accept header at all; the device-code test uses this to get the
    // form-encoded answer instead of JSON.
    util::HttpResponse Post(const std::string& path, const std::string& body, const std::string& type,
                            const std::string& accept = "application/json") {
        util::HttpRequest req{.Method = "POST", .URL = github_.URL() + path, .Body = body};
        req.Headers.Add("Content-Type", type);
        if (!accept.empty()) req.Headers.Add("Accept", accept);
        auto r = client_->Do(util::Context::Background(), req);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : util::HttpResponse{};
    }

    // Makes one device-flow poll of the token endpoint. Each call with the same code takes the
    // next step of the configured script, so the order of calls in a test decides which answer
    // comes back. A body that is not JSON makes json::parse throw.
    json Token(const std::string& deviceCode) {
        return json::parse(Post("/login/oauth/access_token",
                                util::EncodeForm({{"client_id", "Iv1.sample"},
                                                  {"device_code", deviceCode},
                                                  {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}),
                                "application/x-www-form-urlencoded")
                               .Body);
    }

    // Requests a fresh device code and returns an empty string when the answer has no
    // "device_code" member.
    std::string DeviceCode() {
        auto r = Post("/login/device/code", util::EncodeForm({{"client_id", "Iv1.sample"}, {"scope", "repo"}}),
                      "application/x-www-form-urlencoded");
        return json::parse(r.Body).value("device_code", "");
    }

    SampleGitHubServer github_;
    std::unique_ptr<util::HttpClient> client_ = util::NewHttpClient();
};

// The five issues are created on Jan 1–5 and updated on Feb 5–1, so issue 1 is updated on Feb 5
// and issue 5 on Feb 1. Issue 4 is closed and issue 2 is a pull request.
TEST_F(SampleGitHubTest, IssueListPagesFiltersAndMixesInPullRequests) {
    for (int i = 1; i <= 5; ++i) {
        github_->AddIssue("octo", "hello",
                          {.Title = fmt::format("Issue {}", i),
                           .State = i == 4 ? "closed" : "open",
                           .PullRequest = i == 2,
                           .CreatedAt = T(fmt::format("2024-01-0{}T00:00:00Z", i).c_str()),
                           .UpdatedAt = T(fmt::format("2024-02-0{}T00:00:00Z", 6 - i).c_str())});
    }
    // Reads the issue numbers of one page in the order the server listed them.
    auto numbers = [](const util::HttpResponse& r) {
        std::vector<int> out;
        for (const auto& e : json::parse(r.Body)) out.push_back(e["number"].get<int>());
        return out;
    };
    // Default: open, newest created first; pull requests included.
    EXPECT_THAT(numbers(Get("/repos/octo/hello/issues")), ElementsAre(5, 3, 2, 1));
    // Oldest update first, since inclusive.
    EXPECT_THAT(
        numbers(Get("/repos/octo/hello/issues?state=all&sort=updated&direction=asc&since=2024-02-02T00:00:00Z")),
        ElementsAre(4, 3, 2, 1));
    // Paging with Link headers; the last page has no next.
    auto p1 = Get("/repos/octo/hello/issues?state=all&per_page=2");
    EXPECT_THAT(numbers(p1), ElementsAre(5, 4));
    EXPECT_THAT(p1.Headers.Get("Link"), HasSubstr("page=2>; rel=\"next\""));
    EXPECT_THAT(p1.Headers.Get("Link"), HasSubstr("page=3>; rel=\"last\""));
    auto p3 = Get("/repos/octo/hello/issues?state=all&per_page=2&page=3");
    EXPECT_THAT(numbers(p3), ElementsAre(1));
    EXPECT_THAT(p3.Headers.Get("Link"), ::testing::Not(HasSubstr("rel=\"next\"")));
    EXPECT_THAT(p3.Headers.Get("Link"), HasSubstr("rel=\"prev\""));

    // With one page of 100, the order is 5,4,3,2,1: index 3 is issue 2, the pull request, and
    // index 0 is issue 5.
    auto pr = json::parse(Get("/repos/octo/hello/issues?state=all&per_page=100").Body);
    ASSERT_EQ(pr.size(), 5u);
    EXPECT_TRUE(pr[3].contains("pull_request"));
    EXPECT_FALSE(pr[0].contains("pull_request"));
    EXPECT_EQ(Get("/repos/octo/missing/issues").Status, 404);
    // Six list calls were made above, including the 404 for the unknown repository, so a failed
    // lookup is still counted under its route.
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListIssues), 6);
}

// The repository's comment listing: every issue's and pull request's
// comments, filtered by update time, sorted and paged; edits and deletions
// show in it; lists carry entity tags, and 304s are not charged.
TEST_F(SampleGitHubTest, RepositoryCommentListing) {
    // Issue 1 gets comments on Jan 2 and Jan 4, and pull request 2 gets one on Jan 3. The listing
    // interleaves them by time across both issues.
    github_->AddIssue("octo", "hello",
                      {.Title = "a",
                       .CreatedAt = T("2024-01-01T00:00:00Z"),
                       .Comments = {{.Body = "one", .CreatedAt = T("2024-01-02T00:00:00Z")},
                                    {.Body = "two", .CreatedAt = T("2024-01-04T00:00:00Z")}}});
    github_->AddIssue("octo", "hello",
                      {.Title = "pr",
                       .PullRequest = true,
                       .CreatedAt = T("2024-01-01T00:00:00Z"),
                       .Comments = {{.Body = "review", .CreatedAt = T("2024-01-03T00:00:00Z")}}});
    auto bodies = [](const util::HttpResponse& r) {
        std::vector<std::string> out;
        for (const auto& e : json::parse(r.Body)) out.push_back(e["body"].get<std::string>());
        return out;
    };
    auto all = Get("/repos/octo/hello/issues/comments");
    EXPECT_THAT(bodies(all), ElementsAre("one", "review", "two")) << "created, oldest first, by default";
    // The second comment by creation time is the pull request's review, so its issue_url points at
    // issue 2.
    EXPECT_THAT(json::parse(all.Body)[1]["issue_url"].get<std::string>(),
                ::testing::EndsWith("/repos/octo/hello/issues/2"));
    EXPECT_THAT(bodies(Get("/repos/octo/hello/issues/comments?sort=updated&direction=desc")),
                ElementsAre("two", "review", "one"));
    // The since bound is inclusive: the review created exactly on Jan 3 is kept.
    EXPECT_THAT(bodies(Get("/repos/octo/hello/issues/comments?since=2024-01-03T00:00:00Z")),
                ElementsAre("review", "two"));
    auto p1 = Get("/repos/octo/hello/issues/comments?per_page=2");
    EXPECT_THAT(bodies(p1), ElementsAre("one", "review"));
    EXPECT_THAT(p1.Headers.Get("Link"), HasSubstr("page=2>; rel=\"next\""));

    // Tags: the same answer is 304 and free; a change makes a new answer.
    const std::string tag = all.Headers.Get("ETag");
    // After the reset, four requests follow: two 304 revalidations, one full list and /rate_limit.
    // Only the full list is charged, so neither 304s nor /rate_limit use quota.
    github_->ResetCounts();
    EXPECT_EQ(Get("/repos/octo/hello/issues/comments", {{"If-None-Match", tag}}).Status, 304);
    auto list = Get("/repos/octo/hello/issues?state=all");
    EXPECT_EQ(Get("/repos/octo/hello/issues?state=all", {{"If-None-Match", list.Headers.Get("ETag")}}).Status, 304);
    Get("/rate_limit");
    EXPECT_EQ(github_->ChargedRequests(), 1);
    EXPECT_EQ(github_->UnchargedRequests(), 3);

    // The ids come from the default creation order: index 0 is "one" and index 2 is "two".
    const int64_t one = json::parse(all.Body)[0]["id"].get<int64_t>();
    const int64_t two = json::parse(all.Body)[2]["id"].get<int64_t>();
    // The edit moves the comment's update time to Jan 5. The old tag then stops matching, and an
    // update-sorted query since Jan 5 finds only this comment.
    ASSERT_TRUE(github_->EditComment("octo", "hello", one, "one, edited", T("2024-01-05T00:00:00Z")));
    EXPECT_EQ(Get("/repos/octo/hello/issues/comments", {{"If-None-Match", tag}}).Status, 200);
    EXPECT_THAT(bodies(Get("/repos/octo/hello/issues/comments?sort=updated&since=2024-01-05T00:00:00Z")),
                ElementsAre("one, edited"));
    EXPECT_EQ(json::parse(github_->IssueJSON("octo", "hello", 1)->dump())["updated_at"], "2024-01-01T00:00:00Z")
        << "an edit leaves the issue alone";
    // Deleting a comment lowers the issue's comment count from 2 to 1 and sets its update time to
    // the deletion time, unlike an edit. A second delete of the same id reports false.
    ASSERT_TRUE(github_->DeleteComment("octo", "hello", two, T("2024-01-06T00:00:00Z")));
    auto issue = json::parse(github_->IssueJSON("octo", "hello", 1)->dump());
    EXPECT_EQ(issue["comments"], 1);
    EXPECT_EQ(issue["updated_at"], "2024-01-06T00:00:00Z");
    EXPECT_FALSE(github_->DeleteComment("octo", "hello", two));
}

TEST_F(SampleGitHubTest, IssueAnswerHasGitHubShapeAndWeakETag) {
    github_->AddIssue("octo", "hello",
                      {.Title = "Crash",
                       .Body = "it <breaks>",
                       .User = "alice",
                       .Labels = {"bug"},
                       .Assignees = {"bob"},
                       .Milestone = "v1",
                       .Comments = {{.User = "carol", .Body = "me too"}}});
    auto r = Get("/repos/octo/hello/issues/1");
    ASSERT_EQ(r.Status, 200);
    const json j = json::parse(r.Body);
    EXPECT_EQ(j["user"]["login"], "alice");
    EXPECT_EQ(j["labels"][0]["name"], "bug");
    EXPECT_TRUE(j["labels"][0].contains("color"));
    EXPECT_EQ(j["assignees"][0]["login"], "bob");
    EXPECT_EQ(j["milestone"]["title"], "v1");
    EXPECT_EQ(j["comments"], 1);
    EXPECT_EQ(j["html_url"], github_.URL() + "/octo/hello/issues/1");
    // These members are checked only for presence, so clients that expect GitHub's full issue
    // shape find them.
    for (const char* member : {"node_id", "reactions", "timeline_url", "author_association", "state_reason"}) {
        EXPECT_TRUE(j.contains(member)) << member;
    }
    const std::string etag = r.Headers.Get("ETag");
    // The tag must be weak, that is, start with W/".
    ASSERT_TRUE(etag.starts_with("W/\"")) << etag;

    // A matching If-None-Match gets a 304 with an empty body that still repeats the tag.
    auto again = Get("/repos/octo/hello/issues/1", {{"If-None-Match", etag}});
    EXPECT_EQ(again.Status, 304);
    EXPECT_TRUE(again.Body.empty());
    EXPECT_EQ(again.Headers.Get("ETag"), etag);

    // Adding a comment changes the issue, so the old tag no longer matches and a full 200 comes
    // back with a new tag.
    ASSERT_TRUE(github_->AddComment("octo", "hello", 1, {.Body = "fixed?"}));
    auto changed = Get("/repos/octo/hello/issues/1", {{"If-None-Match", etag}});
    EXPECT_EQ(changed.Status, 200);
    EXPECT_NE(changed.Headers.Get("ETag"), etag);

    // With one comment per page, page 2 holds the second comment, the one just added.
    auto comments = json::parse(Get("/repos/octo/hello/issues/1/comments?per_page=1&page=2").Body);
    ASSERT_EQ(comments.size(), 1u);
    EXPECT_EQ(comments[0]["body"], "fixed?");
    EXPECT_EQ(Get("/repos/octo/hello/issues/9").Status, 404);
}

TEST_F(SampleGitHubTest, TokensUserAndRateLimit) {
    github_->AddRepo("octo", "hello");
    // Without a token, /user is 401. A wrong bearer token is refused even on a repository list
    // that needs no token.
    EXPECT_EQ(Get("/user").Status, 401);
    EXPECT_EQ(Get("/user", {{"Authorization", "Bearer wrong"}}).Status, 401);
    EXPECT_EQ(Get("/repos/octo/hello/issues", {{"Authorization", "Bearer wrong"}}).Status, 401);
    auto user = Get("/user", {{"Authorization", std::string("Bearer ") + SampleGitHubServer::kToken}});
    EXPECT_EQ(json::parse(user.Body)["login"], "octocat");

    // With one request left, the next call still succeeds and reports 0 remaining. The call after
    // it is refused with 403, while /rate_limit still answers and shows the exhausted quota.
    github_->SetRateLimit({.Limit = 60, .Remaining = 1, .Reset = 4102444800});
    auto last = Get("/repos/octo/hello/issues");
    EXPECT_EQ(last.Status, 200);
    EXPECT_EQ(last.Headers.Get("X-RateLimit-Remaining"), "0");
    EXPECT_EQ(last.Headers.Get("X-RateLimit-Reset"), "4102444800");
    auto refused = Get("/repos/octo/hello/issues");
    EXPECT_EQ(refused.Status, 403);
    EXPECT_THAT(refused.Body, HasSubstr("API rate limit exceeded"));
    auto rl = json::parse(Get("/rate_limit").Body);
    EXPECT_EQ(rl["resources"]["core"]["remaining"], 0);
    EXPECT_EQ(rl["resources"]["core"]["limit"], 60);

    // An empty rate limit clears the quota, and SetRetryAfter makes the next request answer 429
    // with a Retry-After header.
    github_->SetRateLimit({});
    github_->SetRetryAfter(429, 30);
    auto secondary = Get("/repos/octo/hello/issues");
    EXPECT_EQ(secondary.Status, 429);
    EXPECT_FALSE(secondary.Headers.Get("Retry-After").empty());
}

TEST_F(SampleGitHubTest, InjectedFailuresLatencyAndCounts) {
    github_->AddIssue("octo", "hello", {.Title = "x"});
    // The first two requests under the pattern fail with 502, whatever their route. The pattern
    // ends in a slash, so the bare issue list does not match it.
    github_->InjectFailure("/repos/octo/hello/issues/*", 502, 2);
    EXPECT_EQ(Get("/repos/octo/hello/issues/1").Status, 502);
    EXPECT_EQ(Get("/repos/octo/hello/issues/1/comments").Status, 502);
    EXPECT_EQ(Get("/repos/octo/hello/issues/1").Status, 200) << "used up after two";
    EXPECT_EQ(Get("/repos/octo/hello/issues").Status, 200) << "the prefix needs the slash";

    // The added latency applies to every request, /rate_limit included.
    github_->SetLatency(std::chrono::milliseconds(150));
    const auto start = std::chrono::steady_clock::now();
    Get("/rate_limit");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

    // Both issue fetches count, the 502 as well as the 200. The total of five is three issue-route
    // calls, the list and /rate_limit, and the log keeps each request's status.
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kGetIssue), 2);
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListComments), 1);
    EXPECT_EQ(github_->TotalRequests(), 5);
    const auto log = github_->Requests();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].Status, 502);
    EXPECT_EQ(log[0].Path, "/repos/octo/hello/issues/1");
    github_->ResetCounts();
    EXPECT_EQ(github_->TotalRequests(), 0);
}

TEST_F(SampleGitHubTest, DeviceFlowFollowsItsScript) {
    // The script has three steps, consumed one per poll: pending, slow_down, then an empty error,
    // which grants the token. Interval 0 leaves the interval out of the device-code answer.
    github_->SetDeviceFlow({.Interval = 0,
                            .TokenExpiresIn = 28800,
                            .RefreshTokenExpiresIn = 15897600,
                            .Steps = {{"authorization_pending", ""}, {"slow_down", ""}, {"", ""}}});
    auto code = Post("/login/device/code", util::EncodeForm({{"client_id", "Iv1.sample"}, {"scope", "repo read:org"}}),
                     "application/x-www-form-urlencoded");
    const json dc = json::parse(code.Body);
    EXPECT_FALSE(dc.contains("interval")) << "interval 0 leaves the member out";
    EXPECT_THAT(dc["user_code"].get<std::string>(), ::testing::MatchesRegex("[A-Z0-9]{4}-[A-Z0-9]{4}"));
    EXPECT_EQ(dc["verification_uri"], github_.URL() + "/login/device");

    const std::string device = dc["device_code"];
    EXPECT_EQ(Token(device)["error"], "authorization_pending");
    const json slow = Token(device);
    EXPECT_EQ(slow["error"], "slow_down");
    // The slow_down answer carries its own interval of 5, independent of the configured interval
    // of 0.
    EXPECT_EQ(slow["interval"], 5);
    const json ok = Token(device);
    ASSERT_TRUE(ok.contains("access_token")) << ok.dump();
    EXPECT_EQ(ok["token_type"], "bearer");
    // The space-separated scopes requested come back comma-joined.
    EXPECT_EQ(ok["scope"], "repo,read:org");
    EXPECT_EQ(ok["expires_in"], 28800);
    EXPECT_EQ(ok["refresh_token_expires_in"], 15897600);
    // The granted code cannot be used again, so a fourth poll is refused with
    // incorrect_device_code.
    EXPECT_EQ(Token(device)["error"], "incorrect_device_code") << "a device code is good for one token";

    // The token works for /user; the refresh token gives a new pair once.
    auto user = Get("/user", {{"Authorization", "Bearer " + ok["access_token"].get<std::string>()}});
    EXPECT_EQ(json::parse(user.Body)["login"], "octocat");
    // Trades a refresh token for a new token pair. Refresh tokens rotate: a reused one is refused
    // with bad_refresh_token.
    const auto refresh = [&](const std::string& rt) {
        return json::parse(
            Post(
                "/login/oauth/access_token",
                util::EncodeForm({{"client_id", "Iv1.sample"}, {"grant_type", "refresh_token"}, {"refresh_token", rt}}),
                "application/x-www-form-urlencoded")
                .Body);
    };
    const json renewed = refresh(ok["refresh_token"]);
    EXPECT_TRUE(renewed.contains("access_token"));
    EXPECT_NE(renewed["refresh_token"], ok["refresh_token"]);
    EXPECT_EQ(refresh(ok["refresh_token"])["error"], "bad_refresh_token");

    // Sending no Accept header makes the endpoint answer in form encoding.
    const auto form = Post("/login/device/code", util::EncodeForm({{"client_id", "Iv1.sample"}}),
                           "application/x-www-form-urlencoded", "");
    EXPECT_THAT(form.Body, HasSubstr("device_code=")) << "form-encoded unless JSON is asked for";
}

TEST_F(SampleGitHubTest, DeviceFlowRefusals) {
    struct Case {
        sample::DeviceFlowStep Step;
        const char* Body;
    };
    // A description, when given, follows the error. With an empty description, error_uri comes
    // right after the error, so the matched substring also fixes the member order.
    const Case cases[] = {
        {{"access_denied", "The authorization request was denied."},
         R"("error":"access_denied","error_description":"The authorization request was denied.")"},
        {{"access_denied", ""}, R"("error":"access_denied","error_uri")"},
        {{"expired_token", ""}, R"("error":"expired_token")"},
    };
    for (const auto& c : cases) {
        // Each case installs a one-step script and asks for a fresh device code, so earlier cases
        // leave no state behind.
        github_->SetDeviceFlow({.Steps = {c.Step}});
        EXPECT_THAT(Post("/login/oauth/access_token",
                         util::EncodeForm({{"client_id", "x"},
                                           {"device_code", DeviceCode()},
                                           {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}),
                         "application/x-www-form-urlencoded")
                        .Body,
                    HasSubstr(c.Body));
    }
    // A code past its lifetime has expired, whatever the script says.
    github_->SetDeviceFlow({.ExpiresIn = -1});
    // A lifetime of -1 puts the code past its expiry as soon as it is issued, so the first poll
    // already reports expired_token.
    EXPECT_EQ(Token(DeviceCode())["error"], "expired_token");
}

// Control requests under /_control/ take JSON bodies and change the model directly. They are not
// counted as API requests.
TEST_F(SampleGitHubTest, ControlEndpointsAndSeeds) {
    auto post = [&](const std::string& path, const json& body) {
        return Post("/_control/" + path, body.dump(), "application/json");
    };
    auto added = post("issues/add", {{"repo", "octo/hello"}, {"title", "From control"}, {"labels", {"x"}}});
    ASSERT_EQ(added.Status, 200) << added.Body;
    EXPECT_EQ(json::parse(added.Body)["number"], 1);
    EXPECT_EQ(post("comments/add", {{"repo", "octo/hello"}, {"number", 1}, {"body", "c"}}).Status, 200);
    EXPECT_EQ(post("issues/edit", {{"repo", "octo/hello"}, {"number", 1}, {"title", "Renamed"}}).Status, 200);
    EXPECT_EQ(post("issues/close", {{"repo", "octo/hello"}, {"number", 1}}).Status, 200);
    auto issue = json::parse(Get("/repos/octo/hello/issues/1").Body);
    EXPECT_EQ(issue["title"], "Renamed");
    EXPECT_EQ(issue["state"], "closed");
    EXPECT_EQ(issue["comments"], 1);
    // Editing an issue number that does not exist answers 400.
    EXPECT_EQ(post("issues/edit", {{"repo", "octo/hello"}, {"number", 7}}).Status, 400);
    // A failure given without a count is still in force on the next matching request.
    EXPECT_EQ(post("failures", {{"path", "/rate_limit"}, {"status", 500}}).Status, 200);
    EXPECT_EQ(Get("/rate_limit").Status, 500);
    auto counts = json::parse(Get("/_control/counts").Body);
    EXPECT_EQ(counts["routes"]["GET /repos/{owner}/{repo}/issues/{number}"], 1) << "control requests are not counted";
    // Only the issue GET and the /rate_limit GET count toward the total of two; the control posts
    // do not.
    EXPECT_EQ(counts["total"], 2);

    // A malformed seed changes nothing; a good one replaces everything.
    EXPECT_EQ(post("seed", {{"repos", {{"no-slash", json::object()}}}}).Status, 400);
    EXPECT_EQ(Get("/repos/octo/hello/issues/1").Status, 200);
    // A valid seed replaces the whole model, so octo/hello disappears and only a/b remains.
    EXPECT_EQ(post("seed", {{"repos", {{"a/b", {{"issues", {{{"title", "seeded"}}}}}}}}}).Status, 200);
    EXPECT_EQ(Get("/repos/octo/hello/issues/1").Status, 404);
    EXPECT_EQ(json::parse(Get("/repos/a/b/issues/1").Body)["title"], "seeded");
}

TEST(SampleGitHubProgram, PrintsURLAndServesSeed) {
    TempDir dir;
    const std::string seed = dir / "seed.json";
    ASSERT_TRUE(util::WriteFile(seed, R"({"repos": {"octo/hello": {"issues": [{"title": "Seeded"}]}}})", 0644));
    const std::string log = dir / "out.log";
    // Port 0 lets the program choose a free port. Its first output line is expected to be the base
    // URL, so the loop below reads the log up to 200 times, 10 ms apart, until a full line
    // appears.
    const pid_t pid = StartProcess({SAMPLE_GITHUB_BINARY, "--port", "0", "--seed", seed, "--latency-ms", "1"}, {}, log);
    std::string url;
    for (int i = 0; i < 200 && url.empty(); ++i) {
        auto text = util::ReadFile(log);
        if (text && text->find('\n') != std::string::npos) url = text->substr(0, text->find('\n'));
        if (url.empty()) ::usleep(10000);
    }
    ASSERT_THAT(url, ::testing::StartsWith("http://127.0.0.1:"));
    // The request is made before the process is stopped, and its result is checked only after
    // SIGTERM, so the child is always stopped even when the request fails.
    auto r = util::NewHttpClient()->Do(util::Context::Background(), {.URL = url + "/repos/octo/hello/issues"});
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitProcess(pid, std::chrono::seconds(10)), 0) << "SIGTERM ends it cleanly";
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->Body, HasSubstr("\"title\":\"Seeded\""));

    // An unparsable port makes the program exit with status 2 and print its usage line on standard
    // error.
    auto bad = RunProcess({SAMPLE_GITHUB_BINARY, "--port", "x"});
    EXPECT_EQ(bad.Status, 2);
    EXPECT_THAT(bad.Err, HasSubstr("usage: sample-github"));
}

}  // namespace
}  // namespace ruvo::testing
