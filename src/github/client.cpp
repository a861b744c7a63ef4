/*
 * Sends GitHub REST GETs and turns their answers into issue, comment and pull-request records.
 * RestClient::Get builds the URL from the base, path and escaped query, and refuses to send while
 * the mutex-guarded rate state says the limit is exhausted. It sends the request, records the rate
 * headers of every answer, and maps failing statuses onto the sentinel errors. IssueClient sends
 * each request through Client::Raw(). ListPaged follows Link pages to the end and feeds each
 * element to a callback. GetPage fetches one conditional page for callers that track page numbers
 * and ETags themselves.
 */
#include "github/client.hpp"

#include <nlohmann/json.hpp>

#include "github/endpoints.hpp"
#include "util/errorf.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace ruvo::github {

// Get wraps its texts with Error::Like around these sentinels, so callers can test Is() while the
// message still names the request.
const Error ErrRateLimited = Error::Sentinel("rate limit exceeded");
const Error ErrUnauthorized = Error::Sentinel("unauthorized");
const Error ErrGitHubNotFound = Error::Sentinel("not found on GitHub");
const Error ErrUnreachable = Error::Sentinel("GitHub unreachable");

namespace {

constexpr std::string_view kApiVersion = "2022-11-28";
constexpr std::string_view kAcceptList = "application/vnd.github.squirrel-girl-preview";
constexpr std::string_view kAcceptV3 = "application/vnd.github.v3+json";

// The first pair takes '?' and later pairs take '&', with keys and values escaped. For example,
// {{"state","open"},{"per_page","100"}} gives "?state=open&per_page=100". An empty query gives "",
// so the URL has no '?'.
std::string EncodeQuery(const Query& query) {
    std::string out;
    for (const auto& [k, v] : query) {
        out += out.empty() ? '?' : '&';
        out += util::URLEscape(k) + "=" + util::URLEscape(v);
    }
    return out;
}

// GitHub's "message" member of an error answer, shortened for an error text.
std::string AnswerMessage(const std::string& body) {
    // A body that is not a JSON object, or has no string "message", gives "". Get then leaves out
    // the ": <message>" part.
    auto j = util::ParseJSON(body);
    if (!j || !j->is_object()) return {};
    auto it = j->find("message");
    if (it == j->end() || !it->is_string()) return {};
    std::string m = it->get<std::string>();
    // Caps the text at 200 characters plus "...", so a 250-character message becomes 203
    // characters.
    if (m.size() > 200) m = m.substr(0, 200) + "...";
    return m;
}

// Checks only that the body parses; each caller checks the shape it needs, such as a list or an
// object.
Result<nlohmann::json> DecodeBody(const util::HttpResponse& r, std::string_view what) {
    auto j = util::ParseJSON(r.Body);
    if (!j) return Fail(Wrapf(j.error(), "failed to decode {} answer", what));
    return j;
}

}  // namespace

// ---------------------------------------------------------------- RestClient

RestClient::RestClient(std::string token, RestOptions options)
    : token_(std::move(token)), http_(std::move(options.HTTP)), now_(std::move(options.Now)) {
    // Decides which name the error text uses: the environment variable when the base came from
    // APIBaseURL(), the option otherwise.
    const bool fromEnv = options.BaseURL.empty();
    base_ = fromEnv ? APIBaseURL() : options.BaseURL;
    while (base_.ends_with('/')) base_.pop_back();
    // A bad base does not fail construction. The error is kept in baseError_ and base_ is cleared,
    // so every Get returns that error without sending.
    if (auto s = util::CheckURL(base_); !s) {
        baseError_ = Fail(Wrap(fromEnv ? "invalid RUVO_GITHUB_API_URL" : "invalid GitHub API URL", s.error()));
        base_.clear();
    }
    if (!http_) http_ = util::NewHttpClient();
}

// Every rate-limit decision, in both Remember and the block check, goes through this clock, so an
// injected clock controls them all.
util::Time RestClient::Now() const { return now_ ? now_() : util::Time::Now(); }

std::optional<RateLimitInfo> RestClient::LastRateLimit() const {
    util::MutexLock lock(mu_);
    return rate_;
}

// Caller holds mu_. The result is the later of the two limits, or the zero time when neither
// applies. Example: Remaining 0 with Reset at now+30s, and retryAfter_ at now+60s, gives now+60s.
// A Reset already past does not block, even with Remaining 0.
util::Time RestClient::BlockedUntilLocked(const util::Time& now) const {
    util::Time until;
    if (rate_ && rate_->Remaining <= 0 && rate_->Reset > now) until = rate_->Reset;
    if (retryAfter_ > now && retryAfter_ > until) until = retryAfter_;
    return until;
}

util::Time RestClient::BlockedUntil() const {
    util::MutexLock lock(mu_);
    return BlockedUntilLocked(Now());
}

// Headers are parsed before locking, so mu_ is held only for the update. rate_ changes only when
// both Remaining and Reset parse; a missing Limit is stored as 0.
void RestClient::Remember(const util::HttpResponse& r) {
    const auto remaining = util::ParseInt(util::TrimSpace(r.Headers.Get("X-RateLimit-Remaining")));
    const auto reset = util::ParseInt(util::TrimSpace(r.Headers.Get("X-RateLimit-Reset")));
    const auto limit = util::ParseInt(util::TrimSpace(r.Headers.Get("X-RateLimit-Limit")));
    std::optional<int64_t> retryAfter;
    if (r.Status == 403 || r.Status == 429) {
        const std::string h = r.Headers.Get("Retry-After");
        // Retry-After counts only on 403 and 429. A value that is not an integer, such as an HTTP
        // date, counts as 60 seconds.
        if (!h.empty()) retryAfter = util::ParseInt(util::TrimSpace(h)).value_or(60);  // an HTTP date: wait a minute
    }
    util::MutexLock lock(mu_);
    if (remaining && reset) {
        rate_ =
            RateLimitInfo{.Limit = limit.value_or(0), .Remaining = *remaining, .Reset = util::Time::FromUnix(*reset)};
    }
    // Negative values count as 0. std::max keeps the later deadline, so a shorter Retry-After
    // never shortens an earlier one. Example: "120" at time T gives max(old, T+120s).
    if (retryAfter)
        retryAfter_ = std::max(retryAfter_, Now().Add(std::chrono::seconds(std::max<int64_t>(0, *retryAfter))));
}

Result<util::HttpResponse> RestClient::Get(const util::Context& ctx, std::string_view path, const Query& query,
                                           std::string_view accept, const util::HttpHeaders& extra,
                                           bool allowNotModified) {
    // A base rejected at construction fails every request here, before the rate check and the
    // network.
    if (!baseError_) return Fail(baseError_.error());
    const std::string url = fmt::format("{}/{}{}", base_, path, EncodeQuery(query));
    {
        // The block check runs under mu_, but the lock is released before the transfer, so other
        // threads can read the rate state while a request is in flight.
        util::MutexLock lock(mu_);
        const util::Time until = BlockedUntilLocked(Now());
        if (!until.IsZero()) {
            return Fail(
                Error::Like(ErrRateLimited, fmt::format("GitHub rate limit exhausted until {}, not sending GET {}",
                                                        util::FormatRFC3339(until), url)));
        }
    }

    util::HttpRequest req{.URL = url};
    req.Headers.Add("Accept", std::string(accept));
    req.Headers.Add("X-Github-Api-Version", std::string(kApiVersion));
    if (!token_.empty()) req.Headers.Add("Authorization", "Bearer " + token_);
    // Extra headers come after the defaults. This is how conditional calls pass If-None-Match.
    for (const auto& [k, v] : extra.Fields()) req.Headers.Set(k, v);

    auto r = http_->Do(ctx, req);
    if (!r) {
        // No answer at all: unless the caller gave up, GitHub was not reached.
        if (ctx.Done() || r.error().Is(ErrCancelled) || r.error().Is(ErrDeadlineExceeded)) return Fail(r.error());
        return Fail(Error::Like(ErrUnreachable, r.error().message()));
    }
    // Runs for every answered request, including failing statuses, so a 403 or 429 Retry-After
    // blocks the next request.
    Remember(*r);
    // A 304 counts as success only when the caller asked for it; otherwise it becomes an error
    // below.
    if ((r->Status >= 200 && r->Status < 300) || (allowNotModified && r->Status == 304)) return r;

    const std::string message = AnswerMessage(r->Body);
    std::string text = fmt::format("GET {}: {}", url, util::StatusText(r->Status));
    if (!message.empty()) text += ": " + message;
    // A 403 or 429 counts as a rate limit only with Retry-After or a Remaining of exactly "0". Any
    // other 403 becomes a plain error with the status text.
    const bool limited = (r->Status == 403 || r->Status == 429) &&
                         (r->Headers.Has("Retry-After") || r->Headers.Get("X-RateLimit-Remaining") == "0");
    if (limited) return Fail(Error::Like(ErrRateLimited, std::move(text)));
    if (r->Status == 401) return Fail(Error::Like(ErrUnauthorized, std::move(text)));
    if (r->Status == 404) return Fail(Error::Like(ErrGitHubNotFound, std::move(text)));
    return Fail(Error(std::move(text)));
}

// ---------------------------------------------------------------- Client

std::shared_ptr<Client> NewClient(std::string token, RestOptions options) {
    return std::make_shared<Client>(std::move(token), std::move(options));
}

Result<RateLimitInfo> Client::GetRateLimit(const util::Context& ctx) {
    // This request goes through Get, so it is also refused while blocked, and its headers update
    // rate_.
    auto r = rest_.Get(ctx, "rate_limit", {}, kAcceptV3);
    if (!r) return Fail(Wrap("failed to get rate limit", r.error()));
    auto j = DecodeBody(*r, "rate limit");
    if (!j) return Fail(Wrap("failed to get rate limit", j.error()));
    const nlohmann::json* core = nullptr;
    // Each level is checked with contains() before operator[] is used. On a non-const json,
    // operator[] on a missing key would insert it.
    if (j->is_object() && j->contains("resources") && (*j)["resources"].is_object() &&
        (*j)["resources"].contains("core") && (*j)["resources"]["core"].is_object()) {
        core = &(*j)["resources"]["core"];
    }
    if (!core) return Fail(Error("rate limit response is nil"));
    // A missing or non-integer member gives 0, so a missing "reset" becomes FromUnix(0).
    auto num = [&](const char* key) -> int64_t {
        auto it = core->find(key);
        return it != core->end() && it->is_number_integer() ? it->get<int64_t>() : 0;
    };
    return RateLimitInfo{
        .Limit = num("limit"), .Remaining = num("remaining"), .Reset = util::Time::FromUnix(num("reset"))};
}

// ---------------------------------------------------------------- paging

namespace {

// The page number of the link with relation `rel`; 0 without such a link,
// -1 when it has no positive page number.
int64_t RelPage(std::string_view link, std::string_view rel) {
    // <https://api.github.com/...?page=2&per_page=100>; rel="next", <...>; rel="last"
    const std::string relation = fmt::format("rel=\"{}\"", rel);
    // Each link entry is "<url>; params", with entries separated by commas. The params run from
    // '>' to the next ',' or to the end. Example: `<...?page=2>; rel="next", <...?page=5>;
    // rel="last"` with rel "last" skips the first entry and returns 5.
    size_t pos = 0;
    while (pos < link.size()) {
        const auto open = link.find('<', pos);
        if (open == std::string_view::npos) break;
        const auto close = link.find('>', open);
        if (close == std::string_view::npos) break;
        const auto end = link.find(',', close);
        const std::string_view params = link.substr(close + 1, end == std::string_view::npos ? end : end - close - 1);
        const std::string_view url = link.substr(open + 1, close - open - 1);
        // pos moves on before the rel test, so `continue` goes straight to the next entry.
        pos = end == std::string_view::npos ? link.size() : end + 1;
        if (params.find(relation) == std::string_view::npos) continue;
        const auto q = url.find('?');
        // The first entry whose params hold the relation decides the result. A link with no query
        // gives -1.
        if (q == std::string_view::npos) return -1;
        std::string_view query = url.substr(q + 1);
        while (!query.empty()) {
            const auto amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            // Only a pair that begins with "page=" counts, so "per_page=100" is not taken for the
            // page. A page of 0, a negative page or text that does not parse gives -1.
            if (pair.starts_with("page=")) {
                const auto page = util::ParseInt(pair.substr(5));
                return page && *page > 0 ? *page : -1;
            }
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
        // The matching link has a query but no page pair.
        return -1;
    }
    return 0;
}

}  // namespace

int64_t NextPage(std::string_view link) { return RelPage(link, "next"); }
int64_t LastPage(std::string_view link) { return RelPage(link, "last"); }

int64_t IssueNumberFromURL(std::string_view url) {
    // Example: ".../repos/o/r/issues/42" gives 42. ".../pulls/42", a trailing "/", "4a", or a
    // value ParseInt cannot read gives 0.
    const auto slash = url.rfind('/');
    if (slash == std::string_view::npos || !url.substr(0, slash).ends_with("/issues")) return 0;
    const std::string_view digits = url.substr(slash + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    const auto n = util::ParseInt(digits);
    return n && *n > 0 ? *n : 0;
}

// ---------------------------------------------------------------- IssueClient

namespace {

// The base-class pull methods return this, so an implementation without pull requests needs no
// overrides.
Error NoPulls() { return Error("this client does not serve pull requests"); }

}  // namespace

Result<ListPage<RepoReviewComment>> IssueClientInterface::ListReviewCommentsPage(const util::Context&,
                                                                                const PageRequest&) {
    return Fail(NoPulls());
}
Result<PullDetail> IssueClientInterface::GetPull(const util::Context&, int64_t) { return Fail(NoPulls()); }
Result<std::vector<PullReview>> IssueClientInterface::ListReviews(const util::Context&, int64_t) {
    return Fail(NoPulls());
}
Result<std::vector<ReviewComment>> IssueClientInterface::ListReviewComments(const util::Context&, int64_t) {
    return Fail(NoPulls());
}

IssueClient::IssueClient(std::shared_ptr<Client> client, std::string owner, std::string repo)
    : client_(std::move(client)), owner_(std::move(owner)), repo_(std::move(repo)) {}

Status IssueClient::ListPaged(const util::Context& ctx, const std::string& path, Query query,
                              const std::function<void(const nlohmann::json&)>& each) {
    // Page 1 goes out without a `page` parameter. Each later request adds one to a fresh copy of
    // the caller's query.
    int64_t page = 1;
    for (;;) {
        Query q = query;
        if (page > 1) q.emplace_back("page", std::to_string(page));
        auto r = client_->Raw().Get(ctx, path, q, kAcceptList);
        if (!r) return Fail(r.error());
        auto j = DecodeBody(*r, path);
        if (!j) return Fail(j.error());
        if (!j->is_array()) return Fail(Errorf("failed to decode {} answer: not a list", path));
        // The whole page is checked before any element reaches `each`, so a bad page delivers none
        // of its elements. Elements of earlier pages have already been delivered.
        for (const auto& e : *j) {
            if (!e.is_object()) return Fail(Errorf("failed to decode {} answer: an element is not an object", path));
        }
        for (const auto& e : *j) each(e);
        // 0 means there are no more pages. A malformed link (-1) also fails the check below.
        // Example: on page 2, next=3 continues, while next=2 or -1 stops with an error.
        const int64_t next = NextPage(r->Headers.Get("Link"));
        if (next == 0) return Ok();
        // A next page that does not move forward would never end.
        if (next <= page) return Fail(Errorf("invalid next page link after page {} of {}", page, path));
        page = next;
    }
}

Result<std::vector<Issue>> IssueClient::List(const util::Context& ctx, std::string_view state) {
    std::vector<Issue> out;
    auto s = ListPaged(ctx, fmt::format("repos/{}/{}/issues", owner_, repo_),
                       {{"state", std::string(state)}, {"per_page", "100"}}, [&](const nlohmann::json& e) {
                           // The issues endpoint also lists pull requests, marked by a
                           // "pull_request" member; they are dropped here.
                           if (!e.contains("pull_request")) out.push_back(ConvertIssue(e));
                       });
    if (!s) return Fail(s.error());
    return out;
}

Result<std::vector<Issue>> IssueClient::ListUpdatedSince(const util::Context& ctx, std::string_view state,
                                                         const util::Time& since) {
    std::vector<Issue> out;
    auto s = ListPaged(ctx, fmt::format("repos/{}/{}/issues", owner_, repo_),
                       {{"state", std::string(state)},
                        {"sort", "updated"},
                        {"direction", "asc"},
                        {"since", util::FormatRFC3339(since)},
                        {"per_page", "100"}},
                       [&](const nlohmann::json& e) {
                           if (!e.contains("pull_request")) out.push_back(ConvertIssue(e));
                       });
    if (!s) return Fail(s.error());
    return out;
}

Result<Issue> IssueClient::Get(const util::Context& ctx, int64_t number) {
    auto r = client_->Raw().Get(ctx, fmt::format("repos/{}/{}/issues/{}", owner_, repo_, number), {}, kAcceptV3);
    if (!r) return Fail(r.error());
    auto j = DecodeBody(*r, "issue");
    if (!j) return Fail(j.error());
    return ConvertIssue(*j);
}

Result<ConditionalIssue> IssueClient::GetWithETag(const util::Context& ctx, int64_t number, std::string_view etag) {
    util::HttpHeaders extra;
    // With an empty etag the request is unconditional, so it cannot return 304.
    if (!etag.empty()) extra.Add("If-None-Match", std::string(etag));
    auto r = client_->Raw().Get(ctx, fmt::format("repos/{}/{}/issues/{}", owner_, repo_, number), {}, kAcceptV3, extra,
                                /*allowNotModified=*/true);
    if (!r) return Fail(r.error());
    // On 304 the caller's tag is returned and Issue stays empty.
    if (r->Status == 304) return ConditionalIssue{.ETag = std::string(etag), .Modified = false};
    auto j = DecodeBody(*r, "issue");
    if (!j) return Fail(j.error());
    ConditionalIssue out{.Issue = ConvertIssue(*j), .ETag = r->Headers.Get("ETag"), .Modified = true};
    if (j->is_object()) {
        auto it = j->find("comments");
        // CommentCount stays empty when "comments" is missing or not an integer.
        if (it != j->end() && it->is_number_integer()) out.CommentCount = it->get<int64_t>();
    }
    return out;
}

Result<std::vector<Comment>> IssueClient::ListComments(const util::Context& ctx, int64_t number) {
    std::vector<Comment> out;
    auto s = ListPaged(ctx, fmt::format("repos/{}/{}/issues/{}/comments", owner_, repo_, number), {{"per_page", "100"}},
                       [&](const nlohmann::json& e) { out.push_back(ConvertComment(e)); });
    if (!s) return Fail(s.error());
    return out;
}

Result<util::Time> IssueClient::LatestActivityAt(const util::Context& ctx) {
    // With state all, sort updated, direction desc and per_page 1, the single element is the most
    // recently updated issue or pull request. Pull requests are not filtered out.
    auto r = client_->Raw().Get(ctx, fmt::format("repos/{}/{}/issues", owner_, repo_),
                                {{"state", "all"}, {"sort", "updated"}, {"direction", "desc"}, {"per_page", "1"}},
                                kAcceptList);
    if (!r) return Fail(r.error());
    auto j = DecodeBody(*r, "issues");
    if (!j) return Fail(j.error());
    if (!j->is_array()) return Fail(Error("failed to decode issues answer: not a list"));
    // An empty list gives the zero time, as the interface describes.
    if (j->empty()) return util::Time();
    return ConvertIssue((*j)[0]).UpdatedAt;
}

// The query is taken by value, so the appended since, per_page and page parameters do not touch
// the caller's copy.
Result<ListPage<nlohmann::json>> IssueClient::GetPage(const util::Context& ctx, const std::string& path, Query query,
                                                      const PageRequest& request) {
    if (!request.Since.IsZero()) query.emplace_back("since", util::FormatRFC3339(request.Since));
    query.emplace_back("per_page", "100");
    if (request.Page > 1) query.emplace_back("page", std::to_string(request.Page));
    util::HttpHeaders extra;
    if (!request.ETag.empty()) extra.Add("If-None-Match", request.ETag);
    auto r = client_->Raw().Get(ctx, path, query, kAcceptList, extra, /*allowNotModified=*/true);
    if (!r) return Fail(r.error());
    ListPage<nlohmann::json> page;
    // A 304 returns no items, with HasNext false and the caller's tag.
    if (r->Status == 304) {
        page.NotModified = true;
        page.ETag = request.ETag;
        return page;
    }
    auto j = DecodeBody(*r, path);
    if (!j) return Fail(j.error());
    if (!j->is_array()) return Fail(Errorf("failed to decode {} answer: not a list", path));
    for (const auto& e : *j) {
        if (!e.is_object()) return Fail(Errorf("failed to decode {} answer: an element is not an object", path));
    }
    page.ETag = r->Headers.Get("ETag");
    const std::string link = r->Headers.Get("Link");
    const int64_t next = NextPage(link);
    // A malformed next link, or one that does not move past the requested page, is an error.
    // Example: asking for page 3 and getting next=3 fails. A missing next link is fine.
    if (next < 0 || (next > 0 && next <= request.Page))
        return Fail(Errorf("invalid next page link after page {} of {}", request.Page, path));
    page.HasNext = next > 0;
    // A malformed last link (-1) is reported as 0, the same as having none.
    page.LastPage = std::max<int64_t>(0, LastPage(link));
    // Moves the parsed array out of the JSON value instead of copying the elements.
    page.Items = std::move(j->get_ref<nlohmann::json::array_t&>());
    return page;
}

Result<ListPage<ListedIssue>> IssueClient::ListIssuesPage(const util::Context& ctx, const PageRequest& request) {
    auto page = GetPage(ctx, fmt::format("repos/{}/{}/issues", owner_, repo_),
                        {{"state", "all"}, {"sort", "updated"}, {"direction", "asc"}}, request);
    if (!page) return Fail(page.error());
    ListPage<ListedIssue> out{
        .NotModified = page->NotModified, .ETag = page->ETag, .HasNext = page->HasNext, .LastPage = page->LastPage};
    out.Items.reserve(page->Items.size());
    for (const auto& e : page->Items) {
        // Unlike List, this keeps pull requests and flags them, leaving the caller to tell them
        // apart.
        ListedIssue li{.Issue = ConvertIssue(e), .PullRequest = e.contains("pull_request")};
        // CommentCount stays 0 when "comments" is missing or not an integer.
        if (auto it = e.find("comments"); it != e.end() && it->is_number_integer())
            li.CommentCount = it->get<int64_t>();
        out.Items.push_back(std::move(li));
    }
    return out;
}

Result<ListPage<RepoComment>> IssueClient::ListRepoCommentsPage(const util::Context& ctx, const PageRequest& request) {
    auto page = GetPage(ctx, fmt::format("repos/{}/{}/issues/comments", owner_, repo_),
                        {{"sort", "updated"}, {"direction", "asc"}}, request);
    if (!page) return Fail(page.error());
    ListPage<RepoComment> out{
        .NotModified = page->NotModified, .ETag = page->ETag, .HasNext = page->HasNext, .LastPage = page->LastPage};
    out.Items.reserve(page->Items.size());
    for (const auto& e : page->Items) {
        RepoComment c{.Comment = ConvertComment(e)};
        // IssueNumber stays 0 when issue_url is missing, not a string, or does not end in
        // /issues/<n>.
        if (auto it = e.find("issue_url"); it != e.end() && it->is_string())
            c.IssueNumber = IssueNumberFromURL(it->get_ref<const std::string&>());
        out.Items.push_back(std::move(c));
    }
    return out;
}

Result<ListPage<RepoReviewComment>> IssueClient::ListReviewCommentsPage(const util::Context& ctx,
                                                                       const PageRequest& request) {
    auto page = GetPage(ctx, fmt::format("repos/{}/{}/pulls/comments", owner_, repo_),
                        {{"sort", "updated"}, {"direction", "asc"}}, request);
    if (!page) return Fail(page.error());
    ListPage<RepoReviewComment> out{
        .NotModified = page->NotModified, .ETag = page->ETag, .HasNext = page->HasNext, .LastPage = page->LastPage};
    out.Items.reserve(page->Items.size());
    for (const auto& e : page->Items) {
        RepoReviewComment c{.Comment = ConvertReviewComment(e)};
        // PullNumber stays 0 when pull_request_url is missing or not a string.
        if (auto it = e.find("pull_request_url"); it != e.end() && it->is_string())
            c.PullNumber = PullNumberFromURL(it->get_ref<const std::string&>());
        out.Items.push_back(std::move(c));
    }
    return out;
}

Result<PullDetail> IssueClient::GetPull(const util::Context& ctx, int64_t number) {
    auto r = client_->Raw().Get(ctx, fmt::format("repos/{}/{}/pulls/{}", owner_, repo_, number), {}, kAcceptV3);
    if (!r) return Fail(r.error());
    auto j = DecodeBody(*r, "pull request");
    if (!j) return Fail(j.error());
    // Anything but an object is rejected before it reaches ConvertPullDetail.
    if (!j->is_object()) return Fail(Error("failed to decode pull request answer: not an object"));
    return ConvertPullDetail(*j);
}

Result<std::vector<PullReview>> IssueClient::ListReviews(const util::Context& ctx, int64_t number) {
    std::vector<PullReview> out;
    auto s = ListPaged(ctx, fmt::format("repos/{}/{}/pulls/{}/reviews", owner_, repo_, number), {{"per_page", "100"}},
                       [&](const nlohmann::json& e) { out.push_back(ConvertReview(e)); });
    if (!s) return Fail(s.error());
    return out;
}

Result<std::vector<ReviewComment>> IssueClient::ListReviewComments(const util::Context& ctx, int64_t number) {
    std::vector<ReviewComment> out;
    auto s = ListPaged(ctx, fmt::format("repos/{}/{}/pulls/{}/comments", owner_, repo_, number), {{"per_page", "100"}},
                       [&](const nlohmann::json& e) { out.push_back(ConvertReviewComment(e)); });
    if (!s) return Fail(s.error());
    return out;
}

// Sends the same query as LatestActivityAt, conditionally. On 304 the given tag comes back and
// Time stays zero.
Result<ConditionalTime> IssueClient::LatestActivityAtIfChanged(const util::Context& ctx, std::string_view etag) {
    util::HttpHeaders extra;
    if (!etag.empty()) extra.Add("If-None-Match", std::string(etag));
    auto r = client_->Raw().Get(ctx, fmt::format("repos/{}/{}/issues", owner_, repo_),
                                {{"state", "all"}, {"sort", "updated"}, {"direction", "desc"}, {"per_page", "1"}},
                                kAcceptList, extra, /*allowNotModified=*/true);
    if (!r) return Fail(r.error());
    if (r->Status == 304) return ConditionalTime{.ETag = std::string(etag), .Modified = false};
    auto j = DecodeBody(*r, "issues");
    if (!j) return Fail(j.error());
    if (!j->is_array()) return Fail(Error("failed to decode issues answer: not a list"));
    ConditionalTime out{.ETag = r->Headers.Get("ETag"), .Modified = true};
    // An empty list leaves Time at zero but still marks the answer modified and keeps its ETag.
    if (!j->empty()) out.Time = ConvertIssue((*j)[0]).UpdatedAt;
    return out;
}

}  // namespace ruvo::github
