// The issue client against the sample GitHub server: paging, pull requests,
// headers, conditional requests, rate limits, cancellation and hosts.
#include "github/client.hpp"

#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "github/endpoints.hpp"
#include "support/github_server.hpp"

namespace ruvo::github {
namespace {

using namespace std::chrono_literals;
using sample::SampleGitHub;
using sample::SampleIssue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SampleGitHubServer;

// Midnight UTC of day d plus h hours, with days 86400 seconds apart. Day(3) is 1704067200 + 2 *
// 86400, which the listing test below sees formatted with a Z suffix.
util::Time Day(int d, int h = 0) { return util::Time::FromUnix(1704067200 + (d - 1) * 86400 + h * 3600); }

// Each test gets its own sample server. Issues builds a client for octo/hello aimed at that server
// unless the options already carry a BaseURL.
class IssueClientTest : public ::testing::Test {
protected:
    // An empty token builds a client that sends no Authorization header, as the header test
    // checks.
    IssueClient Issues(std::string token = SampleGitHubServer::kToken, RestOptions options = {}) {
        if (options.BaseURL.empty()) options.BaseURL = github_.URL();
        return IssueClient(NewClient(std::move(token), std::move(options)), "octo", "hello");
    }

    static std::vector<int64_t> Numbers(const std::vector<Issue>& issues) {
        std::vector<int64_t> out;
        for (const auto& i : issues) out.push_back(i.Number);
        return out;
    }

    SampleGitHubServer github_;
    util::Context ctx_ = util::Context::Background();
};

TEST_F(IssueClientTest, ThreePagesGiveAllIssuesInOrder) {
    // 205 issues created one second apart. The listing is newest created first, so issue 205
    // leads, and it takes three pages of at most 100.
    for (int i = 1; i <= 205; ++i) github_->AddIssue("octo", "hello", {.Title = "t", .CreatedAt = Day(1).Add(i * 1s)});
    auto issues = Issues().List(ctx_, "all");
    ASSERT_TRUE(issues) << issues.error().message();
    ASSERT_EQ(issues->size(), 205u);
    for (size_t i = 0; i < issues->size(); ++i) ASSERT_EQ((*issues)[i].Number, 205 - static_cast<int64_t>(i));
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListIssues), 3);
    const auto log = github_->Requests();
    // Later pages add a page parameter; only the first leaves it out.
    EXPECT_EQ(log[0].Query, "state=all&per_page=100") << "the first page has no page parameter";
    EXPECT_THAT(log[1].Query, HasSubstr("page=2"));
    EXPECT_THAT(log[2].Query, HasSubstr("page=3"));
}

TEST_F(IssueClientTest, PullRequestsAreDroppedAndAPageOfThemLeadsOn) {
    // Newest created first: page one holds only pull requests.
    for (int i = 1; i <= 3; ++i) github_->AddIssue("octo", "hello", {.Title = "issue", .CreatedAt = Day(1, i)});
    for (int i = 1; i <= 100; ++i) {
        github_->AddIssue("octo", "hello", {.Title = "pr", .PullRequest = true, .CreatedAt = Day(2).Add(i * 1s)});
    }
    // A page emptied by dropping pull requests must not end the walk; the client still fetches
    // page two, where the issues are.
    auto issues = Issues().List(ctx_, "all");
    ASSERT_TRUE(issues) << issues.error().message();
    EXPECT_THAT(Numbers(*issues), ElementsAre(3, 2, 1));
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListIssues), 2);

    // The since listing runs oldest updated first, hence the reversed order.
    auto since = Issues().ListUpdatedSince(ctx_, "all", Day(1));
    ASSERT_TRUE(since);
    EXPECT_THAT(Numbers(*since), ElementsAre(1, 2, 3));
}

TEST_F(IssueClientTest, UpdatedSinceAsksOldestFirstWithInclusiveSince) {
    // Updated on days 9, 5 and 4. With since at day 5, issue 2 (updated exactly then) is included
    // and issue 3 is not.
    github_->AddIssue("octo", "hello", {.Title = "a", .State = "closed", .CreatedAt = Day(1), .UpdatedAt = Day(9)});
    github_->AddIssue("octo", "hello", {.Title = "b", .CreatedAt = Day(2), .UpdatedAt = Day(5)});
    github_->AddIssue("octo", "hello", {.Title = "c", .CreatedAt = Day(3), .UpdatedAt = Day(4)});
    // The mark keeps its offset: 2024-01-05T02:00:00+02:00 is day 5, 00:00 UTC.
    auto issues = Issues().ListUpdatedSince(ctx_, "all", Day(5).In(7200));
    ASSERT_TRUE(issues) << issues.error().message();
    EXPECT_THAT(Numbers(*issues), ElementsAre(2, 1));
    EXPECT_EQ(github_->Requests().back().Query,
              "state=all&sort=updated&direction=asc&since=2024-01-05T02%3A00%3A00%2B02%3A00&per_page=100");
}

TEST_F(IssueClientTest, HeadersPerRequest) {
    github_->AddIssue("octo", "hello", {.Title = "x"});
    struct Case {
        const char* What;
        std::function<bool(IssueClient&)> Call;
        const char* Accept;
    };
    // The three listing calls expect one preview media type; the two single-resource calls expect
    // the plain v3 JSON type.
    const Case cases[] = {
        {"List", [&](IssueClient& c) { return c.List(ctx_, "open").has_value(); },
         "application/vnd.github.squirrel-girl-preview"},
        {"ListComments", [&](IssueClient& c) { return c.ListComments(ctx_, 1).has_value(); },
         "application/vnd.github.squirrel-girl-preview"},
        {"LatestActivityAt", [&](IssueClient& c) { return c.LatestActivityAt(ctx_).has_value(); },
         "application/vnd.github.squirrel-girl-preview"},
        {"GetWithETag", [&](IssueClient& c) { return c.GetWithETag(ctx_, 1, "").has_value(); },
         "application/vnd.github.v3+json"},
        {"GetRateLimit", [&](IssueClient& c) { return c.GetRateLimit(ctx_).has_value(); },
         "application/vnd.github.v3+json"},
    };
    // Every case runs twice, once with a token and once with none.
    for (const char* token : {SampleGitHubServer::kToken, ""}) {
        IssueClient client = Issues(token);
        for (const auto& c : cases) {
            // Clearing before each call leaves exactly that call's single request in the log.
            github_->ResetCounts();
            ASSERT_TRUE(c.Call(client)) << c.What;
            const auto log = github_->Requests();
            ASSERT_EQ(log.size(), 1u) << c.What;
            EXPECT_EQ(log[0].Header("Accept"), c.Accept) << c.What;
            EXPECT_EQ(log[0].Header("X-Github-Api-Version"), "2022-11-28") << c.What;
            EXPECT_THAT(log[0].Header("Accept-Encoding"), HasSubstr("gzip")) << c.What;
            EXPECT_FALSE(log[0].Header("User-Agent").empty()) << c.What;
            if (*token) {
                EXPECT_EQ(log[0].Header("Authorization"), std::string("Bearer ") + token) << c.What;
            } else {
                EXPECT_EQ(log[0].Headers.count("Authorization"), 0u) << c.What << ": no token, no header";
            }
            // An empty ETag must not produce an If-None-Match header.
            EXPECT_EQ(log[0].Headers.count("If-None-Match"), 0u) << c.What;
        }
    }
}

TEST_F(IssueClientTest, ConditionalFetch) {
    // Issue 1 carries author, labels, assignees and one comment. Issue 2 has only a title, for the
    // empty-milestone check.
    github_->AddIssue("octo", "hello",
                      {.Title = "Crash",
                       .Body = "b",
                       .User = "alice",
                       .Labels = {"bug", "p1"},
                       .Assignees = {"bob"},
                       .Comments = {{.Body = "c"}}});
    github_->AddIssue("octo", "hello", {.Title = "No milestone"});
    IssueClient client = Issues();
    auto first = client.GetWithETag(ctx_, 1, "");
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->Modified);
    ASSERT_TRUE(first->Issue);
    EXPECT_EQ(first->Issue->Title, "Crash");
    EXPECT_EQ(first->Issue->Author, "alice");
    EXPECT_THAT(first->Issue->Labels, ElementsAre("bug", "p1"));
    EXPECT_THAT(first->Issue->Assignees, ElementsAre("bob"));
    EXPECT_EQ(first->CommentCount, 1);
    // The sample server hands out weak tags.
    ASSERT_TRUE(first->ETag.starts_with("W/\""));

    // Sending the stored tag gets a 304: Modified is false, no issue is parsed, and the tag passed
    // in is returned.
    auto same = client.GetWithETag(ctx_, 1, first->ETag);
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_FALSE(same->Modified);
    EXPECT_FALSE(same->Issue);
    EXPECT_EQ(same->ETag, first->ETag) << "304 returns the stored tag";
    EXPECT_EQ(github_->Requests().back().Header("If-None-Match"), first->ETag) << "sent exactly as stored";

    // Closing the issue changes its tag, so the old tag now brings back the full issue.
    ASSERT_TRUE(github_->EditIssue("octo", "hello", 1, {.State = "closed"}));
    auto changed = client.GetWithETag(ctx_, 1, first->ETag);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(changed->Modified);
    EXPECT_EQ(changed->Issue->State, "closed");
    EXPECT_NE(changed->ETag, first->ETag);

    auto plain = client.Get(ctx_, 2);
    ASSERT_TRUE(plain);
    // A missing milestone reads as an empty string rather than an error.
    EXPECT_EQ(plain->Milestone, "");

    // A 404 stays an error even on a conditional request. The message holds path, status and the
    // server's message.
    auto missing = client.GetWithETag(ctx_, 99, first->ETag);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(), HasSubstr("/repos/octo/hello/issues/99: 404 Not Found: Not Found"));
}

TEST_F(IssueClientTest, CommentsArePagedOldestFirst) {
    SampleIssue issue{.Title = "busy"};
    // 150 comments give two pages, 100 then 50, returned oldest first.
    for (int i = 0; i < 150; ++i)
        issue.Comments.push_back({.ID = 5000 + i, .Body = std::to_string(i), .CreatedAt = Day(1).Add(i * 1s)});
    github_->AddIssue("octo", "hello", issue);
    auto comments = Issues().ListComments(ctx_, 1);
    ASSERT_TRUE(comments) << comments.error().message();
    ASSERT_EQ(comments->size(), 150u);
    EXPECT_EQ(comments->front().ID, 5000);
    EXPECT_EQ(comments->back().Body, "149");
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListComments), 2);
}

TEST_F(IssueClientTest, LatestActivity) {
    github_->AddRepo("octo", "hello");
    IssueClient client = Issues();
    auto none = client.LatestActivityAt(ctx_);
    ASSERT_TRUE(none) << none.error().message();
    // No issues gives a zero time, not an error.
    EXPECT_TRUE(none->IsZero()) << "a repository without issues";

    github_->AddIssue("octo", "hello", {.Title = "old", .CreatedAt = Day(1), .UpdatedAt = Day(2)});
    // A pull request updated on day 7 outranks the issue updated on day 2.
    github_->AddIssue("octo", "hello", {.Title = "pr", .PullRequest = true, .CreatedAt = Day(1), .UpdatedAt = Day(7)});
    auto latest = client.LatestActivityAt(ctx_);
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, Day(7)) << "a pull request's update counts as activity";
    // Only one item is asked for, sorted by update descending, so the first item's time is the
    // answer.
    EXPECT_EQ(github_->Requests().back().Query, "state=all&sort=updated&direction=desc&per_page=1");
}

TEST_F(IssueClientTest, FailedPageFailsTheWholeList) {
    for (int i = 1; i <= 150; ++i) github_->AddIssue("octo", "hello", {.Title = "t"});
    // 150 issues make two pages; the second answers 502.
    github_->InjectFailure("/repos/octo/hello/issues?page=2", 502, 1);
    // One failed page fails the whole list; no partial result comes back.
    auto issues = Issues().List(ctx_, "all");
    ASSERT_FALSE(issues);
    EXPECT_THAT(issues.error().message(), HasSubstr("502 Bad Gateway"));
}

TEST_F(IssueClientTest, ExhaustedRateLimitIsNotHammered) {
    github_->AddIssue("octo", "hello", {.Title = "x"});
    util::Time now = util::Time::Now();
    // The clock returns now by reference, so assigning now below moves the client's time.
    IssueClient client = Issues(SampleGitHubServer::kToken, {.Now = [&] { return now; }});
    const int64_t reset = now.UnixSeconds() + 600;
    // One request left in the window: the next call succeeds, and the client then knows the window
    // is spent until reset.
    github_->SetRateLimit({.Limit = 5000, .Remaining = 1, .Reset = reset});

    ASSERT_TRUE(client.GetWithETag(ctx_, 1, "")) << "the last request of the window";
    github_->ResetCounts();
    auto refused = client.GetWithETag(ctx_, 1, "");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrRateLimited));
    EXPECT_THAT(refused.error().message(), HasSubstr(util::FormatRFC3339(util::Time::FromUnix(reset))));
    // The refusal is decided from the stored reset time, so no request reaches the server.
    EXPECT_EQ(github_->TotalRequests(), 0) << "refused without sending";
    // The limit is held per client, so a different call is refused as well.
    EXPECT_TRUE(client.List(ctx_, "all").error().Is(ErrRateLimited));

    // After the reset time requests go out again.
    github_->SetRateLimit({.Limit = 5000, .Remaining = 5000, .Reset = reset + 3600});
    // One second past the reset, requests go out again.
    now = util::Time::FromUnix(reset + 1);
    ASSERT_TRUE(client.GetWithETag(ctx_, 1, ""));

    // A Retry-After answer stops requests for as long as it says.
    github_->SetRetryAfter(429, 120);
    auto limited = client.GetWithETag(ctx_, 1, "");
    ASSERT_FALSE(limited);
    EXPECT_TRUE(limited.error().Is(ErrRateLimited));
    EXPECT_THAT(limited.error().message(), HasSubstr("429 Too Many Requests"));
    github_->ResetCounts();
    auto held = client.GetWithETag(ctx_, 1, "");
    ASSERT_FALSE(held);
    // The client holds back until now plus 120 seconds, sending nothing meanwhile.
    EXPECT_THAT(held.error().message(), HasSubstr("exhausted until " + util::FormatRFC3339(now.Add(120s))));
    EXPECT_EQ(github_->TotalRequests(), 0);
    // 121 seconds later the hold has expired, and the server answers normally again.
    now = now.Add(121s);
    github_->SetRetryAfter(0, 0);
    EXPECT_TRUE(client.GetWithETag(ctx_, 1, ""));
}

TEST_F(IssueClientTest, RateLimitRequest) {
    github_->SetRateLimit({.Limit = 5000, .Remaining = 4321, .Reset = 1893456000});
    IssueClient client = Issues();
    auto rl = client.GetRateLimit(ctx_);
    ASSERT_TRUE(rl) << rl.error().message();
    EXPECT_EQ(rl->Limit, 5000);
    EXPECT_EQ(rl->Remaining, 4321);
    EXPECT_EQ(rl->Reset, util::Time::FromUnix(1893456000));
    EXPECT_FALSE(rl->IsExceeded());
    // Both results fit IsLow(n) being true once Remaining is at most n: 4321 ≤ 4321 holds, 4321 ≤
    // 4320 does not.
    EXPECT_TRUE(rl->IsLow(4321));
    EXPECT_FALSE(rl->IsLow(4320));

    // A failed rate-limit request is wrapped with the method and path.
    github_->InjectFailure("/rate_limit", 500, 1);
    auto failed = client.GetRateLimit(ctx_);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), ::testing::StartsWith("failed to get rate limit: GET "));
}

TEST_F(IssueClientTest, OneConnectionOneRequestAtATime) {
    for (int i = 1; i <= 3; ++i) github_->AddIssue("octo", "hello", {.Title = "x"});
    IssueClient client = Issues();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            // Three threads each fetch a different issue five times through the same client.
            for (int i = 0; i < 5; ++i) EXPECT_TRUE(client.GetWithETag(ctx_, t + 1, ""));
        });
    }
    // Destroying the jthreads joins them, so every request is logged before the ports are read.
    threads.clear();
    std::set<int> ports;
    for (const auto& r : github_->Requests()) ports.insert(r.RemotePort);
    // One remote port across all fifteen requests means the client reused a single connection.
    EXPECT_EQ(ports.size(), 1u) << "fifteen requests from three threads over one connection";
}

TEST_F(IssueClientTest, CancellationAbortsTheRequestInFlight) {
    github_->AddIssue("octo", "hello", {.Title = "x"});
    // Each answer takes five seconds, while the cancel fires after 100 ms.
    github_->SetLatency(5s);
    IssueClient client = Issues();
    util::Context ctx = ctx_.WithCancel();
    std::jthread canceller([ctx] {
        std::this_thread::sleep_for(100ms);
        ctx.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = client.List(ctx, "all");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCancelled)) << r.error().message();
    // Returning well under the latency shows the request in flight was aborted, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The listings a poll reads: one page per call, least recently updated
// first, keyed by `since`, sent conditionally; 304 answers are not charged.
TEST_F(IssueClientTest, ListingPagesAreConditional) {
    // Issue 1 is updated on day 5 and has a comment. Issue 2 is updated on day 3. The pull request
    // is updated on day 4 and has its own comment.
    github_->AddIssue(
        "octo", "hello",
        {.Title = "a", .CreatedAt = Day(1), .UpdatedAt = Day(5), .Comments = {{.Body = "x", .CreatedAt = Day(2)}}});
    github_->AddIssue("octo", "hello", {.Title = "b", .CreatedAt = Day(2), .UpdatedAt = Day(3)});
    github_->AddIssue("octo", "hello",
                      {.Title = "pr",
                       .PullRequest = true,
                       .CreatedAt = Day(3),
                       .UpdatedAt = Day(4),
                       .Comments = {{.Body = "on the pr", .CreatedAt = Day(4)}}});
    IssueClient client = Issues();

    // Since day 3, least recently updated first: issue 2, then the pull request, then issue 1.
    auto page = client.ListIssuesPage(ctx_, {.Since = Day(3)});
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->Items.size(), 3u);
    EXPECT_EQ(page->Items[0].Issue.Number, 2);
    EXPECT_TRUE(page->Items[1].PullRequest) << "pull requests stay in the page: they move the cursor";
    EXPECT_EQ(page->Items[2].Issue.Number, 1);
    EXPECT_EQ(page->Items[2].CommentCount, 1);
    EXPECT_FALSE(page->HasNext);
    EXPECT_TRUE(page->ETag.starts_with("W/\""));
    // A since value in UTC is written with a Z suffix.
    EXPECT_EQ(github_->Requests().back().Query,
              "state=all&sort=updated&direction=asc&since=2024-01-03T00%3A00%3A00Z&per_page=100");

    // Sending the page's tag back yields NotModified and the same tag.
    auto again = client.ListIssuesPage(ctx_, {.Since = Day(3), .ETag = page->ETag});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->NotModified);
    EXPECT_EQ(again->ETag, page->ETag);
    EXPECT_EQ(github_->Requests().back().Header("If-None-Match"), page->ETag);

    // The repo-wide comment listing includes the pull request's comment; the query has no state or
    // page parameter.
    auto comments = client.ListRepoCommentsPage(ctx_, {.Page = 1});
    ASSERT_TRUE(comments) << comments.error().message();
    ASSERT_EQ(comments->Items.size(), 2u);
    EXPECT_EQ(comments->Items[0].IssueNumber, 1);
    EXPECT_EQ(comments->Items[0].Comment.Body, "x");
    EXPECT_EQ(comments->Items[1].IssueNumber, 3) << "the pull request's comment, for the caller to drop";
    EXPECT_EQ(github_->Requests().back().Query, "sort=updated&direction=asc&per_page=100");
    auto unchanged = client.ListRepoCommentsPage(ctx_, {.ETag = comments->ETag});
    ASSERT_TRUE(unchanged);
    EXPECT_TRUE(unchanged->NotModified);

    // An empty tag forces a full answer. The latest activity is issue 1's day-5 update.
    auto probe = client.LatestActivityAtIfChanged(ctx_, "");
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->Modified);
    EXPECT_EQ(probe->Time, Day(5));
    auto idle = client.LatestActivityAtIfChanged(ctx_, probe->ETag);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->Modified);

    // Only the three first-time answers are charged; the three 304 answers are not.
    EXPECT_EQ(github_->ChargedRequests(), 3);
    EXPECT_EQ(github_->UnchargedRequests(), 3) << "every 304";
}

TEST(GitHubLink, IssueNumberFromURL) {
    const std::pair<const char*, int64_t> cases[] = {
        {"https://api.github.com/repos/o/r/issues/42", 42}, {"http://127.0.0.1:1/repos/o/r/issues/7", 7},
        {"https://api.github.com/repos/o/r/pulls/42", 0},   {"https://api.github.com/repos/o/r/issues/", 0},
        {"https://api.github.com/repos/o/r/issues/4x", 0},  {"", 0},
    };
    // Only a path ending in issues/ followed by digits yields a number. Pulls, an empty tail,
    // trailing non-digits and an empty string give 0.
    for (const auto& [url, want] : cases) EXPECT_EQ(IssueNumberFromURL(url), want) << url;
}

TEST(GitHubLink, NextPage) {
    const std::pair<const char*, int64_t> cases[] = {
        {R"(<https://api.github.com/repositories/1/issues?per_page=100&page=2>; rel="next", <https://api.github.com/repositories/1/issues?per_page=100&page=5>; rel="last")",
         2},
        {R"(<https://x/issues?page=1>; rel="prev", <https://x/issues?page=3&per_page=100>; rel="next")", 3},
        {R"(<https://x/issues?page=1>; rel="first", <https://x/issues?page=4>; rel="prev")", 0},
        {"", 0},
        {R"(<https://x/issues?per_page=100>; rel="next")", -1},
        {R"(<https://x/issues>; rel="next")", -1},
        {R"(<https://x/issues?page=0>; rel="next")", -1},
        {R"(<https://x/issues?page=abc>; rel="next")", -1},
    };
    // The page comes from the rel="next" link. No next link gives 0. A next link without a
    // positive numeric page gives -1.
    for (const auto& [link, want] : cases) EXPECT_EQ(NextPage(link), want) << link;
}

TEST(GitHubHosts, DefaultsAndOverrides) {
    struct Case {
        std::optional<std::string> API, Web;
        std::string WantAPI, WantWeb, Error;
    };
    // Unset and empty variables both give the defaults, and trailing slashes are stripped. A plain
    // http non-loopback base is still returned by APIBaseURL, but requests on it fail.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "https://api.github.com", "https://github.com", ""},
        {"", "", "https://api.github.com", "https://github.com", ""},
        {"https://ghe.example.com/api/v3/", "https://ghe.example.com/", "https://ghe.example.com/api/v3",
         "https://ghe.example.com", ""},
        {"http://ghe.example.com", std::nullopt, "http://ghe.example.com", "https://github.com",
         "invalid RUVO_GITHUB_API_URL: refusing plain http URL"},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv api("RUVO_GITHUB_API_URL", c.API);
        testing::ScopedEnv web("RUVO_GITHUB_URL", c.Web);
        EXPECT_EQ(APIBaseURL(), c.WantAPI);
        EXPECT_EQ(WebBaseURL(), c.WantWeb);
        if (!c.Error.empty()) {
            // A client on a refused base fails every request, sending nothing.
            auto r = NewClient("")->GetRateLimit(util::Context::Background());
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error().message(), HasSubstr(c.Error));
        }
    }
    // A loopback http base is fine: the sample server in these tests.
    SampleGitHubServer github;
    // Points the hosts at the sample server, whose loopback http base is accepted.
    testing::ScopedGitHubHosts hosts(github.URL());
    EXPECT_TRUE(NewClient(SampleGitHubServer::kToken)->GetRateLimit(util::Context::Background()));
}

}  // namespace
}  // namespace ruvo::github
