// A small stand-in for GitHub's REST API and OAuth device flow, served on
// 127.0.0.1 for tests, benchmarks and the demo.
//
// Served routes (answers in GitHub's shape, with the many members ruvo
// ignores):
//   GET  /repos/{owner}/{repo}/pulls/comments      every review comment: since,
//                                                 sort, direction, per_page, page
//   GET  /repos/{owner}/{repo}/pulls/{n}           a pull request's own answer
//   GET  /repos/{owner}/{repo}/pulls/{n}/reviews   oldest first, paged
//   GET  /repos/{owner}/{repo}/pulls/{n}/comments  review comments, oldest first
//   GET  /repos/{owner}/{repo}/issues             state, since, sort, direction,
//                                                 per_page, page; Link headers;
//                                                 pull requests mixed in
//   GET  /repos/{owner}/{repo}/issues/comments    every comment of the repository
//                                                 (pull requests' too): since,
//                                                 sort, direction, per_page, page
//   GET  /repos/{owner}/{repo}/issues/{n}         weak ETag, 304 on If-None-Match
//   GET  /repos/{owner}/{repo}/issues/{n}/comments per_page, page; Link headers
// Every issue and comment answer carries a weak ETag of its body and is
// answered 304 to a matching If-None-Match.
//   GET  /rate_limit
//   GET  /user                                    the login of a known token
//   POST /login/device/code                       device flow, step one
//   POST /login/oauth/access_token                device-code and refresh grants
// An Authorization header with an unknown token gets 401 everywhere; no
// header means an anonymous request. API answers carry X-RateLimit-*
// headers; a 304 answer and /rate_limit do not use up the limit, and the
// server counts requests by whether GitHub would charge them that way.
//
// Test control, as C++ calls (below) and as HTTP under /_control/ (see
// README.md next to this file): add, edit and close issues, add comments,
// inject failures, add latency, exhaust the rate limit, script the device
// flow, count requests per route.
//
// Thread safety: every method may be called from any thread while the
// server runs; mu_ guards all data, counters and settings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/time.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace ruvo::sample {

struct SampleComment {
    int64_t ID = 0;  // 0: assigned when added
    std::string User = "octocat";
    std::string Body;
    util::Time CreatedAt;  // zero: now
    util::Time UpdatedAt;  // zero: CreatedAt
};

// A review of a pull request; its verdict is one of APPROVED,
// CHANGES_REQUESTED, COMMENTED, DISMISSED, PENDING.
struct SampleReview {
    int64_t ID = 0;  // 0: assigned when added
    std::string User = "octocat";
    std::string State = "COMMENTED";
    std::string Body;
    util::Time SubmittedAt;  // zero: now
};

// A comment on a pull request's diff. A reply names the first comment of its
// thread (InReplyTo) and takes its path, line and hunk from it.
struct SampleReviewComment {
    int64_t ID = 0;  // 0: assigned when added
    int64_t ReviewID = 0;
    int64_t InReplyTo = 0;
    std::string User = "octocat";
    std::string Body;
    std::string Path;
    int64_t Line = 0;
    std::string DiffHunk;
    // The thread's resolution. GitHub's REST answers do not carry it; this
    // server adds a "resolved" member when it is set, standing in for the
    // thread state GitHub keeps elsewhere.
    std::optional<bool> Resolved;
    util::Time CreatedAt;  // zero: now
    util::Time UpdatedAt;  // zero: CreatedAt
};

struct SampleIssue {
    int64_t Number = 0;  // 0: the repository's next number
    std::string Title;
    std::string Body;
    std::string State = "open";
    std::string User = "octocat";
    std::vector<std::string> Labels;
    std::vector<std::string> Assignees;
    std::string Milestone;
    bool PullRequest = false;
    // Pull requests only.
    bool Draft = false;
    std::string Base = "main";
    std::string Head;  // empty: "topic-<number>"
    std::vector<std::string> RequestedReviewers;
    util::Time MergedAt;  // set: merged
    std::vector<SampleReview> Reviews;
    std::vector<SampleReviewComment> ReviewComments;
    util::Time CreatedAt;  // zero: now
    util::Time UpdatedAt;  // zero: CreatedAt
    util::Time ClosedAt;   // zero and closed: UpdatedAt
    std::vector<SampleComment> Comments;
};

// A change to an issue; unset members stay. UpdatedAt unset means now.
struct IssueEdit {
    std::optional<std::string> Title;
    std::optional<std::string> Body;
    std::optional<std::string> State;
    std::optional<std::vector<std::string>> Labels;
    std::optional<std::vector<std::string>> Assignees;
    std::optional<std::string> Milestone;
    std::optional<util::Time> UpdatedAt;
};

// One scripted answer of the token endpoint: an OAuth error code (with an
// optional description), or an empty code for "approved".
struct DeviceFlowStep {
    std::string Error;
    std::string Description;
};

struct DeviceFlowSettings {
    int Interval = 5;               // 0: the member is left out of the answer
    int ExpiresIn = 900;            // seconds the device code is valid
    std::string Login = "octocat";  // who approves
    int TokenExpiresIn = 0;         // > 0: tokens expire and come with a refresh token
    int RefreshTokenExpiresIn = 0;  // > 0: refresh tokens expire
    // Answers to the device-code grant, consumed in order; once used up,
    // every request is approved.
    std::vector<DeviceFlowStep> Steps;
    // Answers to the refresh grant, consumed in order; then valid refresh
    // tokens are honoured.
    std::vector<DeviceFlowStep> RefreshSteps;
};

struct RateLimitState {
    int64_t Limit = 5000;
    int64_t Remaining = 5000;
    int64_t Reset = 0;  // unix seconds; 0: an hour after the first request
};

// One request as the server saw it.
struct RecordedRequest {
    std::string Method;
    std::string Path;
    std::string Query;                                // raw, without '?'
    std::multimap<std::string, std::string> Headers;  // names as sent
    std::string Body;
    std::string Route;   // the counting key ("GET /repos/{owner}/{repo}/issues")
    int RemotePort = 0;  // the client's port: one value per connection
    int Status = 0;
    std::chrono::steady_clock::time_point At;

    // The first header called `name` (any letter case), or empty.
    std::string Header(std::string_view name) const;
};

class SampleGitHub {
public:
    SampleGitHub();
    ~SampleGitHub();  // stops the server
    SampleGitHub(const SampleGitHub&) = delete;
    SampleGitHub& operator=(const SampleGitHub&) = delete;

    // Listens on 127.0.0.1:`port` (0: an ephemeral port) and serves on a
    // background thread.
    Status Start(int port = 0);
    // Stops serving and wakes requests held by latency. Idempotent.
    void Stop();
    int Port() const { return port_; }
    // "http://127.0.0.1:<port>": the API base and the web host at once.
    std::string URL() const;

    // --- data ---
    // Replaces all data and settings with a seed document (format in
    // README.md); fails on malformed seeds without changing anything.
    Status Seed(const nlohmann::json& seed);
    Status SeedFile(const std::string& path);
    void AddRepo(std::string_view owner, std::string_view repo);
    // Adds an issue (or pull request) and returns its number.
    int64_t AddIssue(std::string_view owner, std::string_view repo, SampleIssue issue);
    Status EditIssue(std::string_view owner, std::string_view repo, int64_t number, const IssueEdit& edit);
    Status CloseIssue(std::string_view owner, std::string_view repo, int64_t number);
    // Adds a comment (its time, and the issue's updated_at, default to now)
    // and returns its id.
    Result<int64_t> AddComment(std::string_view owner, std::string_view repo, int64_t number, SampleComment comment);
    // Changes a comment's body (its updated_at becomes `at`, default now);
    // the issue's updated_at stays, as on GitHub.
    Status EditComment(std::string_view owner, std::string_view repo, int64_t id, std::string body,
                       std::optional<util::Time> at = std::nullopt);
    // Deletes a comment; the issue's updated_at becomes `at` (default now).
    Status DeleteComment(std::string_view owner, std::string_view repo, int64_t id,
                         std::optional<util::Time> at = std::nullopt);
    // Adds a review to a pull request (its time, and the pull request's
    // updated_at, default to now) and returns its id.
    Result<int64_t> AddReview(std::string_view owner, std::string_view repo, int64_t number, SampleReview review);
    // Adds a review comment (the same times) and returns its id.
    Result<int64_t> AddReviewComment(std::string_view owner, std::string_view repo, int64_t number,
                                     SampleReviewComment comment);
    // Merges and closes a pull request at `at` (default now).
    Status MergePull(std::string_view owner, std::string_view repo, int64_t number,
                     std::optional<util::Time> at = std::nullopt);
    // The issue's current JSON answer, as GET .../issues/{n} would give it.
    Result<nlohmann::ordered_json> IssueJSON(std::string_view owner, std::string_view repo, int64_t number) const;

    // --- tokens and device flow ---
    void AddToken(std::string token, std::string login);
    void SetDeviceFlow(DeviceFlowSettings settings);

    // --- trouble ---
    // The next `count` requests whose path is `path` (or starts with it,
    // when it ends in '*') are answered with `status` and a GitHub-style
    // error message. "path?text" also needs `text` in the query string
    // ("/repos/o/r/issues?page=2").
    void InjectFailure(std::string path, int status, int count);
    // Added before every answer except /_control/ ones.
    void SetLatency(std::chrono::milliseconds latency);
    void SetRateLimit(RateLimitState state);
    // Until `seconds` from now, API requests get `status` (403 or 429) with
    // a Retry-After header.
    void SetRetryAfter(int status, int seconds);

    // --- observation ---
    int64_t RequestCount(std::string_view route) const;
    std::map<std::string, int64_t> RequestCounts() const;
    int64_t TotalRequests() const;
    // API requests GitHub would count against the hourly limit (every one
    // but /rate_limit and 304 answers), and the others.
    int64_t ChargedRequests() const;
    int64_t UnchargedRequests() const;
    std::vector<RecordedRequest> Requests() const;
    void ResetCounts();

    // Counting keys of the served routes.
    static constexpr std::string_view kListIssues = "GET /repos/{owner}/{repo}/issues";
    static constexpr std::string_view kListRepoComments = "GET /repos/{owner}/{repo}/issues/comments";
    static constexpr std::string_view kGetIssue = "GET /repos/{owner}/{repo}/issues/{number}";
    static constexpr std::string_view kListComments = "GET /repos/{owner}/{repo}/issues/{number}/comments";
    static constexpr std::string_view kListRepoReviewComments = "GET /repos/{owner}/{repo}/pulls/comments";
    static constexpr std::string_view kGetPull = "GET /repos/{owner}/{repo}/pulls/{number}";
    static constexpr std::string_view kListReviews = "GET /repos/{owner}/{repo}/pulls/{number}/reviews";
    static constexpr std::string_view kListReviewComments = "GET /repos/{owner}/{repo}/pulls/{number}/comments";
    static constexpr std::string_view kRateLimit = "GET /rate_limit";
    static constexpr std::string_view kUser = "GET /user";
    static constexpr std::string_view kDeviceCode = "POST /login/device/code";
    static constexpr std::string_view kAccessToken = "POST /login/oauth/access_token";

private:
    struct Repo;
    struct DeviceCode;
    struct Failure {
        std::string Path;
        int Status = 0;
        int Count = 0;
    };
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    enum class Kind { Api, Oauth };

    void Routes();
    void ControlRoutes();
    // Wraps a route: counting, recording, latency, failures, token check and
    // rate limit (for API routes), then `handler`.
    Handler Wrap(std::string_view route, Kind kind, Handler handler);

    void ListIssues(const httplib::Request& req, httplib::Response& res);
    void GetIssue(const httplib::Request& req, httplib::Response& res);
    void ListComments(const httplib::Request& req, httplib::Response& res);
    void ListRepoComments(const httplib::Request& req, httplib::Response& res);
    void ListRepoReviewComments(const httplib::Request& req, httplib::Response& res);
    void GetPull(const httplib::Request& req, httplib::Response& res);
    void ListReviews(const httplib::Request& req, httplib::Response& res);
    void ListReviewComments(const httplib::Request& req, httplib::Response& res);
    // The pull request `number` of the request's repository, or null after
    // answering 404. Requires mu_.
    const SampleIssue* FindPullLocked(const httplib::Request& req, const Repo** repo) const;
    void RateLimit(const httplib::Request& req, httplib::Response& res);
    void User(const httplib::Request& req, httplib::Response& res);
    void DeviceCodeRequest(const httplib::Request& req, httplib::Response& res);
    void AccessTokenRequest(const httplib::Request& req, httplib::Response& res);

    // Requires mu_.
    Repo* FindRepo(std::string_view owner, std::string_view repo);
    const Repo* FindRepo(std::string_view owner, std::string_view repo) const;
    Repo& RepoFor(std::string_view owner, std::string_view repo);
    int64_t AddIssueLocked(Repo& repo, SampleIssue issue);
    // Gives a review comment its id and times (`now` when unset) and its
    // thread's place, and adds it to the pull request.
    void PlaceReviewComment(SampleIssue& pull, SampleReviewComment& comment, const util::Time& now);
    nlohmann::ordered_json IssueJSONLocked(const Repo& repo, const SampleIssue& issue) const;
    nlohmann::ordered_json CommentJSONLocked(const Repo& repo, const SampleIssue& issue,
                                             const SampleComment& comment) const;
    nlohmann::ordered_json PullJSONLocked(const Repo& repo, const SampleIssue& pull) const;
    nlohmann::ordered_json ReviewJSONLocked(const Repo& repo, const SampleIssue& pull, const SampleReview& r) const;
    nlohmann::ordered_json ReviewCommentJSONLocked(const Repo& repo, const SampleIssue& pull,
                                                   const SampleReviewComment& c) const;
    nlohmann::ordered_json UserJSON(const std::string& login) const;
    void ApplySeedLocked(const nlohmann::json& seed);
    std::string NewSecret(std::string_view prefix);
    util::Time Now() const;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mu_;
    std::condition_variable stopCv_;                                   // wakes latency sleeps on Stop
    bool stopping_ = false;                                            // guarded by mu_
    std::map<std::string, std::unique_ptr<Repo>, std::less<>> repos_;  // "owner/repo"; guarded by mu_
    std::map<std::string, std::string, std::less<>> tokens_;           // token -> login; guarded by mu_
    std::map<std::string, DeviceCode, std::less<>> deviceCodes_;       // guarded by mu_
    std::map<std::string, std::string, std::less<>> refreshTokens_;    // refresh token -> login; guarded by mu_
    DeviceFlowSettings deviceFlow_;                                    // guarded by mu_
    size_t deviceStep_ = 0;                                            // next of deviceFlow_.Steps; guarded by mu_
    size_t refreshStep_ = 0;                              // next of deviceFlow_.RefreshSteps; guarded by mu_
    std::vector<Failure> failures_;                       // guarded by mu_
    std::chrono::milliseconds latency_{0};                // guarded by mu_
    RateLimitState rate_;                                 // guarded by mu_
    int retryAfterStatus_ = 0;                            // guarded by mu_
    util::Time retryAfterUntil_;                          // guarded by mu_
    std::map<std::string, int64_t, std::less<>> counts_;  // guarded by mu_
    int64_t total_ = 0;                                   // guarded by mu_
    int64_t charged_ = 0;                                 // guarded by mu_
    int64_t uncharged_ = 0;                               // guarded by mu_
    std::vector<RecordedRequest> log_;                    // guarded by mu_
    uint64_t secretCounter_ = 0;                          // guarded by mu_
    int64_t nextCommentID_ = 1000001;                     // guarded by mu_
};

// Decodes the seed/control form of an issue ({"number", "title", "body",
// "state", "user", "labels", "assignees", "milestone", "pull_request",
// "created_at", "updated_at", "closed_at", "comments": [{"user", "body",
// "created_at", "updated_at"}], and for pull requests "draft", "base",
// "head", "requested_reviewers", "merged_at", "reviews": [{"user", "state",
// "body", "submitted_at"}], "review_comments": [{"id", "in_reply_to",
// "user", "body", "path", "line", "diff_hunk", "resolved", "created_at",
// "updated_at"}]}).
Result<SampleIssue> DecodeSampleIssue(const nlohmann::json& j);

}  // namespace ruvo::sample
