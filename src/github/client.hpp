// The GitHub REST client for issues.
//
// RestClient is the transport: GET requests on the API base with GitHub's
// headers, over one kept-alive connection, one request at a time. It
// remembers X-RateLimit-Remaining / X-RateLimit-Reset from every answer and
// Retry-After from 403 and 429 answers; while GitHub's limit is known to be
// exhausted it refuses to send (an error that Is() ErrRateLimited and names
// the reset time) instead of hammering GitHub. It has no retries: a refused
// or failed poll is tried again on the scheduler's next cycle.
//
// Client is an authenticated RestClient; IssueClient binds a Client to one
// repository and turns GitHub's answers into Issue and Comment records,
// following Link-header paging and dropping pull requests from issue lists.
//
// Thread safety: all classes may be used from several threads; requests of
// one client go out one after another (RestClient::mu_ guards the rate-limit
// state, the HTTP client serialises the transfers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "github/issue.hpp"
#include "github/pull.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/http.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"

namespace ruvo::github {

// Matches errors of requests refused or answered because GitHub's rate
// limit is exhausted.
extern const Error ErrRateLimited;
// Match errors of answers 401 (GitHub refused the credentials) and 404 (no
// such repository or issue, or one the credentials may not see), and of
// requests that got no answer at all (GitHub unreachable). The error texts
// stay those described at RestClient::Get.
extern const Error ErrUnauthorized;
extern const Error ErrGitHubNotFound;
extern const Error ErrUnreachable;

struct RateLimitInfo {
    int64_t Limit = 0;
    int64_t Remaining = 0;
    util::Time Reset;

    bool IsExceeded() const { return Remaining == 0; }
    bool IsLow(int64_t threshold) const { return Remaining <= threshold; }
};

struct RestOptions {
    // API base; empty means APIBaseURL() (GitHub's, or RUVO_GITHUB_API_URL).
    // It must be https://, or http:// for a loopback host; otherwise every
    // request fails with "invalid RUVO_GITHUB_API_URL: <reason>".
    std::string BaseURL;
    // Transport; empty means a libcurl client of its own.
    std::shared_ptr<util::HttpClient> HTTP;
    // Clock for rate-limit decisions; empty means util::Time::Now.
    std::function<util::Time()> Now;
};

using Query = std::vector<std::pair<std::string, std::string>>;

class RestClient {
public:
    // With a non-empty token every request carries "Authorization: Bearer
    // <token>". The token is never part of an error or log text.
    RestClient(std::string token, RestOptions options);

    // GET <base>/<path>?<query> with Accept `accept` and the extra headers.
    // Answers 2xx (and 304 when `allowNotModified`) come back; any other
    // status is an error "GET <url>: <status>[: <GitHub's message>]".
    Result<util::HttpResponse> Get(const util::Context& ctx, std::string_view path, const Query& query,
                                   std::string_view accept, const util::HttpHeaders& extra = {},
                                   bool allowNotModified = false);

    // The rate limit of the last answer that reported one.
    std::optional<RateLimitInfo> LastRateLimit() const;
    // Until when the client refuses to send (the exhausted limit's reset or
    // a Retry-After); the zero time when it sends.
    util::Time BlockedUntil() const;
    // The API base the client sends to (empty when it is invalid).
    const std::string& BaseURL() const { return base_; }

private:
    util::Time Now() const;
    util::Time BlockedUntilLocked(const util::Time& now) const RUVO_REQUIRES(mu_);
    void Remember(const util::HttpResponse& response);

    const std::string token_;
    std::string base_;
    Status baseError_;  // why the base is unusable; fixed at construction
    std::shared_ptr<util::HttpClient> http_;
    std::function<util::Time()> now_;

    mutable util::Mutex mu_;
    std::optional<RateLimitInfo> rate_ RUVO_GUARDED_BY(mu_);
    util::Time retryAfter_ RUVO_GUARDED_BY(mu_);  // no request before this
};

// One authenticated REST client.
class Client {
public:
    Client(std::string token, RestOptions options) : rest_(std::move(token), std::move(options)) {}

    RestClient& Raw() { return rest_; }
    // GET rate_limit: "failed to get rate limit: <reason>", or "rate limit
    // response is nil" without a core section.
    Result<RateLimitInfo> GetRateLimit(const util::Context& ctx);

private:
    RestClient rest_;
};

std::shared_ptr<Client> NewClient(std::string token, RestOptions options = {});

// The answer of a conditional issue request.
struct ConditionalIssue {
    std::optional<github::Issue> Issue;  // none when not modified
    std::string ETag;                    // the answer's tag, or the given one on 304
    bool Modified = false;
    // The answer's "comments" member (how many comments the issue has), when
    // it holds a number.
    std::optional<int64_t> CommentCount;
};

// An issue as a listing gives it.
struct ListedIssue {
    github::Issue Issue;
    bool PullRequest = false;  // the element is a pull request
    int64_t CommentCount = 0;  // the answer's "comments"
};

// One comment of the repository's comment listing.
struct RepoComment {
    int64_t IssueNumber = 0;  // from its issue_url; 0 when that names no issue
    github::Comment Comment;
};

// One review comment of the repository's review-comment listing.
struct RepoReviewComment {
    int64_t PullNumber = 0;  // from its pull_request_url; 0 when that names none
    ReviewComment Comment;
};

// Which page of a listing to ask for.
struct PageRequest {
    util::Time Since;  // the zero time: no `since`
    int64_t Page = 1;  // `page` is sent when above 1
    std::string ETag;  // If-None-Match, when not empty
};

// One page of a listing (100 elements at most).
template <typename T>
struct ListPage {
    std::vector<T> Items;
    bool NotModified = false;  // answered 304: the answer tagged ETag holds
    std::string ETag;          // the answer's tag (the given one on 304)
    bool HasNext = false;      // the Link header names a next page
    int64_t LastPage = 0;      // the Link header's last page, 0 without one
};

// The answer of a conditional activity probe.
struct ConditionalTime {
    util::Time Time;  // when modified: the latest activity (zero: none)
    std::string ETag;
    bool Modified = false;
};

// What the poll target and the provider need from GitHub.
class IssueClientInterface {
public:
    virtual ~IssueClientInterface() = default;
    // Every issue of `state` ("open", "closed", "all"), newest created first.
    virtual Result<std::vector<Issue>> List(const util::Context& ctx, std::string_view state) = 0;
    // Issues of `state` updated at or after `since`, oldest update first.
    virtual Result<std::vector<Issue>> ListUpdatedSince(const util::Context& ctx, std::string_view state,
                                                        const util::Time& since) = 0;
    virtual Result<Issue> Get(const util::Context& ctx, int64_t number) = 0;
    // Sends If-None-Match with `etag` when it is not empty.
    virtual Result<ConditionalIssue> GetWithETag(const util::Context& ctx, int64_t number, std::string_view etag) = 0;
    // Oldest first.
    virtual Result<std::vector<Comment>> ListComments(const util::Context& ctx, int64_t number) = 0;
    // updated_at of the most recently updated issue or pull request; the
    // zero time when the repository has none.
    virtual Result<util::Time> LatestActivityAt(const util::Context& ctx) = 0;

    // The same probe sent conditionally with `etag` (when not empty).
    virtual Result<ConditionalTime> LatestActivityAtIfChanged(const util::Context& ctx, std::string_view etag) = 0;
    // One page of every issue and pull request, least recently updated
    // first (state all, sort updated, direction asc).
    virtual Result<ListPage<ListedIssue>> ListIssuesPage(const util::Context& ctx, const PageRequest& request) = 0;
    // One page of the comments of every issue and pull request, least
    // recently updated first (sort updated, direction asc).
    virtual Result<ListPage<RepoComment>> ListRepoCommentsPage(const util::Context& ctx,
                                                               const PageRequest& request) = 0;
    // Pull requests. A client without them fails every call.
    // One page of the review comments of every pull request, least recently
    // updated first (sort updated, direction asc).
    virtual Result<ListPage<RepoReviewComment>> ListReviewCommentsPage(const util::Context& ctx,
                                                                       const PageRequest& request);
    // The pull request's own answer.
    virtual Result<PullDetail> GetPull(const util::Context& ctx, int64_t number);
    // Its reviews, oldest first.
    virtual Result<std::vector<PullReview>> ListReviews(const util::Context& ctx, int64_t number);
    // Its review comments, oldest first.
    virtual Result<std::vector<ReviewComment>> ListReviewComments(const util::Context& ctx, int64_t number);

    // The token's rate limit as the last answer reported it.
    virtual std::optional<RateLimitInfo> LastRateLimit() const { return std::nullopt; }
    // Until when requests are refused (exhausted limit, Retry-After); zero
    // when they go out.
    virtual util::Time BlockedUntil() const { return {}; }
};

class IssueClient : public IssueClientInterface {
public:
    IssueClient(std::shared_ptr<Client> client, std::string owner, std::string repo);

    const std::string& Owner() const { return owner_; }
    const std::string& Repo() const { return repo_; }
    Result<RateLimitInfo> GetRateLimit(const util::Context& ctx) { return client_->GetRateLimit(ctx); }

    Result<std::vector<Issue>> List(const util::Context& ctx, std::string_view state) override;
    Result<std::vector<Issue>> ListUpdatedSince(const util::Context& ctx, std::string_view state,
                                                const util::Time& since) override;
    Result<Issue> Get(const util::Context& ctx, int64_t number) override;
    Result<ConditionalIssue> GetWithETag(const util::Context& ctx, int64_t number, std::string_view etag) override;
    Result<std::vector<Comment>> ListComments(const util::Context& ctx, int64_t number) override;
    Result<util::Time> LatestActivityAt(const util::Context& ctx) override;
    Result<ConditionalTime> LatestActivityAtIfChanged(const util::Context& ctx, std::string_view etag) override;
    Result<ListPage<ListedIssue>> ListIssuesPage(const util::Context& ctx, const PageRequest& request) override;
    Result<ListPage<RepoComment>> ListRepoCommentsPage(const util::Context& ctx, const PageRequest& request) override;
    Result<ListPage<RepoReviewComment>> ListReviewCommentsPage(const util::Context& ctx,
                                                               const PageRequest& request) override;
    Result<PullDetail> GetPull(const util::Context& ctx, int64_t number) override;
    Result<std::vector<PullReview>> ListReviews(const util::Context& ctx, int64_t number) override;
    Result<std::vector<ReviewComment>> ListReviewComments(const util::Context& ctx, int64_t number) override;
    std::optional<RateLimitInfo> LastRateLimit() const override { return client_->Raw().LastRateLimit(); }
    util::Time BlockedUntil() const override { return client_->Raw().BlockedUntil(); }

private:
    // One page of a listing: the answer's elements (all objects), with the
    // paging and tag headers.
    Result<ListPage<nlohmann::json>> GetPage(const util::Context& ctx, const std::string& path, Query query,
                                             const PageRequest& request);
    // Follows the Link header's next pages; calls `each` for every element.
    Status ListPaged(const util::Context& ctx, const std::string& path, Query query,
                     const std::function<void(const nlohmann::json&)>& each);

    const std::shared_ptr<Client> client_;
    const std::string owner_;
    const std::string repo_;
};

// The page number of the rel="next" link in a Link header; 0 without such a
// link, -1 when the link has no positive page number.
int64_t NextPage(std::string_view link);
// The same for the rel="last" link.
int64_t LastPage(std::string_view link);
// The issue number at the end of a comment's issue_url (".../issues/42");
// 0 when there is none.
int64_t IssueNumberFromURL(std::string_view url);

}  // namespace ruvo::github
