/*
 * Runs an in-process HTTP server that imitates part of the GitHub REST API for tests, keeping
 * repositories, issues, pull requests, comments, reviews and tokens in memory under mu_. State
 * enters through Seed or SeedFile, the Add/Edit/Merge methods, or the POST /_control/ routes; each
 * method that changes issues takes mu_ and calls Repo::Changed so cached JSON and milestone
 * tallies are rebuilt. Every route registered in Routes goes through Wrap, which records the
 * request, applies latency and injected failures, and for API routes checks the token and the
 * secondary and primary rate limits before the handler and sets rate-limit headers after it. The
 * issue, pull and list handlers build bodies with the *JSONLocked builders while holding mu_ and
 * send them through SendTagged, which answers 304 when If-None-Match names the body's tag. Start
 * binds and serves on a background thread; Stop wakes latency waits, stops the server and joins
 * that thread.
 */
#include "sample_github.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "util/errorf.hpp"
#include "util/http.hpp"

namespace ruvo::sample {

using json = nlohmann::ordered_json;

// One repository's state, owned by repos_ under the key "owner/name". Its mutable members are
// caches filled from const methods, which is only sound because every reader here holds mu_.
struct SampleGitHub::Repo {
    std::string Owner;
    std::string Name;
    int64_t ID = 0;
    // The next number handed to an unnumbered issue; AddIssueLocked keeps it above the highest
    // number stored.
    int64_t NextNumber = 1;
    std::map<int64_t, SampleIssue> Issues;
    std::map<std::string, int64_t> Milestones;  // title -> number, in order of first use
    // Open and closed issues per milestone, recounted after a change.
    mutable std::map<std::string, std::pair<int64_t, int64_t>> MilestoneTally;
    // True after any change, so the next MilestoneCounts call recounts every issue.
    mutable bool CountsStale = true;
    // Encoded answers per issue (in a list / on its own), dropped on any
    // change: many polls ask for the same unchanged issues.
    mutable std::map<int64_t, std::string> ListCache;
    // SingleCache is kept apart from ListCache because the single-issue answer also carries
    // closed_by.
    mutable std::map<int64_t, std::string> SingleCache;

    // Every mutation of Issues or Milestones must end with this call, or list and single answers
    // keep serving the old JSON and the old ETag.
    void Changed() {
        CountsStale = true;
        ListCache.clear();
        SingleCache.clear();
    }

    // Recounts all milestones at once when stale, then reads the tally; first is open issues,
    // second closed.
    const std::pair<int64_t, int64_t>& MilestoneCounts(const std::string& title) const {
        if (CountsStale) {
            MilestoneTally.clear();
            for (const auto& [n, issue] : Issues) {
                if (issue.Milestone.empty()) continue;
                auto& c = MilestoneTally[issue.Milestone];
                (issue.State == "closed" ? c.second : c.first) += 1;
            }
            CountsStale = false;
        }
        // operator[] adds a {0, 0} entry for a title no issue carries, so an unused milestone
        // reads as empty rather than failing.
        return MilestoneTally[title];
    }
};

// A device code handed out by /login/device/code, kept until the server is destroyed.
struct SampleGitHub::DeviceCode {
    std::string Scope;
    util::Time Expires;
    // Set once a token has been issued for this code, so a second exchange gets
    // incorrect_device_code.
    bool Used = false;
};

namespace {

constexpr const char* kDocs = "https://docs.github.com/rest";
constexpr const char* kDeviceFlowDocs =
    "https://docs.github.com/developers/apps/authorizing-oauth-apps#error-codes-for-the-device-flow";

// Times are shown in UTC with whole seconds, matching the precision Now() stores.
std::string TimeText(const util::Time& t) { return util::FormatRFC3339(t.UTC()); }

// The zero time stands for "not set" and becomes JSON null.
json TimeOrNull(const util::Time& t) { return t.IsZero() ? json(nullptr) : json(TimeText(t)); }

// Hashes byte by byte, xor then multiply; passing a different h gives a second, independent hash
// of the same text.
uint64_t Fnv(std::string_view s, uint64_t h = 1469598103934665603ULL) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Fnv % 90000000 lies in 0..89999999, so the result is always an eight-digit number from 10000000
// to 99999999, the same for the same text in every run.
int64_t StableID(std::string_view s) { return static_cast<int64_t>(Fnv(s) % 90000000ULL) + 10000000; }

// The id is written as at least eight uppercase hex digits, so NodeID("U", 255) gives
// "U_kwDO000000FF".
std::string NodeID(std::string_view prefix, int64_t id) { return fmt::format("{}_kwDO{:08X}", prefix, id); }

// ASCII case-insensitive equality; texts of different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void SendRaw(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json; charset=utf-8");
}

void SendJSON(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

// GitHub's error shape: a message plus a documentation link.
void SendError(httplib::Response& res, int status, std::string_view message) {
    SendJSON(res, status, json{{"message", message}, {"documentation_url", kDocs}});
}

// A 200 answer with `body` and its weak entity tag, or 304 when the request's
// If-None-Match names that tag (weakly) or "*".
void SendTagged(const httplib::Request& req, httplib::Response& res, const std::string& body) {
    // The tag joins two 64-bit hashes of the body taken from different starting values into 32 hex
    // digits; any change to the body's bytes changes the tag. It is set before the check, so a 304
    // carries it too.
    const std::string etag = fmt::format("W/\"{:016x}{:016x}\"", Fnv(body), Fnv(body, 14695981039346656037ULL ^ 1));
    res.set_header("ETag", etag);
    // Drops surrounding spaces and a W/ prefix so weak and strong forms of one tag compare equal.
    auto strip = [](std::string_view t) {
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        if (t.starts_with("W/")) t.remove_prefix(2);
        return t;
    };
    // A missing header reads as empty, so the loop does not run and the full body is sent.
    const std::string inm = req.get_header_value("If-None-Match");
    std::string_view rest = inm;
    // Walks the comma-separated list; for example "\"x\", W/\"<tag>\"" matches on its second
    // entry.
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (strip(rest.substr(0, comma)) == strip(etag) || strip(rest.substr(0, comma)) == "*") {
            // No body is set for the 304; the client reuses the copy it already holds.
            res.status = 304;
            return;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    SendRaw(res, 200, body);
}

// Empty when the parameter is missing, which callers treat like an invalid value.
std::string Param(const httplib::Request& req, const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// A positive decimal number, or nullopt.
std::optional<int64_t> ParseNumber(std::string_view s) {
    // Digits only, no sign; at most 15 digits keeps n below 10^15, far inside int64, so the loop
    // cannot overflow. "007" reads as 7.
    if (s.empty() || s.size() > 15) return std::nullopt;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The bearer or "token" credential of a request, or empty.
std::string RequestToken(const httplib::Request& req) {
    const std::string h = req.get_header_value("Authorization");
    // Both capitalisations of the two schemes are accepted; a header with no known prefix is
    // returned whole, and a missing header gives empty.
    for (std::string_view prefix : {"Bearer ", "bearer ", "token ", "Token "}) {
        if (std::string_view(h).starts_with(prefix)) return h.substr(prefix.size());
    }
    return h;
}

// An answer in the form the device-flow endpoints use: JSON when asked for,
// else form encoding (as GitHub does).
void SendOauth(const httplib::Request& req, httplib::Response& res, const json& body) {
    // Any Accept value containing "json" selects JSON; otherwise the answer is form-encoded.
    if (req.get_header_value("Accept").find("json") != std::string::npos) {
        SendJSON(res, 200, body);
        return;
    }
    std::map<std::string, std::string> fields;
    // Strings go in as they are and other values as their JSON text, so an interval of 5 becomes
    // "5"; std::map puts the fields in key order.
    for (const auto& [k, v] : body.items()) fields[k] = v.is_string() ? v.get<std::string>() : v.dump();
    res.status = 200;
    res.set_content(util::EncodeForm(fields), "application/x-www-form-urlencoded; charset=utf-8");
}

// error_uri is always present, and interval only accompanies slow_down, telling the client its new
// polling period.
json OauthError(const DeviceFlowStep& step, int interval) {
    json j{{"error", step.Error}};
    if (!step.Description.empty()) j["error_description"] = step.Description;
    j["error_uri"] = kDeviceFlowDocs;
    if (step.Error == "slow_down") j["interval"] = interval;
    return j;
}

// Query text of `params` with `page` replaced.
std::string PageQuery(const httplib::Params& params, int64_t page) {
    // Keeps the request's parameters in their order, escaping keys and values, and rewrites each
    // page value from the integer; with params state=all and page 3 the result is
    // "state=all&page=3".
    std::string out;
    bool hasPage = false;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out += '&';
        if (k == "page") {
            out += fmt::format("page={}", page);
            hasPage = true;
        } else {
            out += util::URLEscape(k) + "=" + util::URLEscape(v);
        }
    }
    // A request without page gets one appended, with no leading '&' when it had no other
    // parameters.
    if (!hasPage) out += fmt::format("{}page={}", out.empty() ? "" : "&", page);
    return out;
}

// GitHub's Link header for page `page` of `last`; empty for a single page.
std::string LinkHeader(const std::string& base, const httplib::Request& req, int64_t page, int64_t last) {
    // Links appear in the order prev, next, last, first; page 2 of 5 yields prev=1, next=3,
    // last=5, first=1, and page 1 of 1 yields nothing.
    std::vector<std::string> links;
    auto link = [&](int64_t p, const char* rel) {
        links.push_back(fmt::format("<{}{}?{}>; rel=\"{}\"", base, req.path, PageQuery(req.params, p), rel));
    };
    // A page past the end points prev at the last page: page 9 of 5 links prev to 5.
    if (page > 1) link(std::min(page - 1, last), "prev");
    if (page < last) {
        link(page + 1, "next");
        link(last, "last");
    }
    if (page > 1) link(1, "first");
    std::string out;
    for (const auto& l : links) out += (out.empty() ? "" : ", ") + l;
    return out;
}

struct Paging {
    int64_t PerPage = 30;
    int64_t Page = 1;
};

// per_page is clamped to 1..100, so "0" becomes 1 and "500" becomes 100; a missing, non-numeric or
// zero page stays 1.
Paging ReadPaging(const httplib::Request& req) {
    Paging p;
    if (auto n = ParseNumber(Param(req, "per_page"))) p.PerPage = std::clamp<int64_t>(*n, 1, 100);
    if (auto n = ParseNumber(Param(req, "page")); n && *n > 0) p.Page = *n;
    return p;
}

template <typename T>
std::vector<T> Slice(const std::vector<T>& all, const Paging& p) {
    std::vector<T> out;
    // A page beyond the data starts past the end, so the loop adds nothing and the slice is empty.
    const int64_t from = (p.Page - 1) * p.PerPage;
    for (int64_t i = from; i < static_cast<int64_t>(all.size()) && i < from + p.PerPage; ++i) out.push_back(all[i]);
    return out;
}

int64_t LastPage(size_t n, int64_t perPage) {
    // Ceiling division with a floor of one page: 61 items at 30 per page give (61 + 29) / 30 = 3,
    // and no items still give 1.
    return std::max<int64_t>(1, (static_cast<int64_t>(n) + perPage - 1) / perPage);
}

Result<util::Time> ReadTime(const nlohmann::json& j, const char* key) {
    // Absent or null yields the zero time, which later code fills with a default.
    if (!j.contains(key) || j[key].is_null()) return util::Time();
    if (!j[key].is_string()) return Fail(Errorf("{} must be a time text", key));
    auto t = util::ParseRFC3339(j[key].get<std::string>());
    if (!t) return Fail(Wrapf(t.error(), "invalid {}", key));
    return *t;
}

Result<std::vector<std::string>> ReadStrings(const nlohmann::json& j, const char* key) {
    std::vector<std::string> out;
    if (!j.contains(key) || j[key].is_null()) return out;
    // One non-text element fails the whole list; a partial list is never returned.
    if (!j[key].is_array()) return Fail(Errorf("{} must be an array of texts", key));
    for (const auto& e : j[key]) {
        if (!e.is_string()) return Fail(Errorf("{} must be an array of texts", key));
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<std::string> ReadString(const nlohmann::json& j, const char* key, std::string fallback = {}) {
    // The fallback is used only for absent or null; any other non-string is an error.
    if (!j.contains(key) || j[key].is_null()) return fallback;
    if (!j[key].is_string()) return Fail(Errorf("{} must be a text", key));
    return j[key].get<std::string>();
}

Result<std::vector<DeviceFlowStep>> ReadSteps(const nlohmann::json& j, const char* key) {
    std::vector<DeviceFlowStep> out;
    // A missing key gives no steps, but an explicit null fails the array check below.
    if (!j.contains(key)) return out;
    if (!j[key].is_array()) return Fail(Errorf("{} must be an array", key));
    for (const auto& e : j[key]) {
        DeviceFlowStep s;
        if (e.is_string()) {
            s.Error = e.get<std::string>();
        } else if (e.is_object()) {
            auto err = ReadString(e, "error");
            auto desc = ReadString(e, "error_description");
            if (!err || !desc) return Fail(Errorf("{}: steps are texts or {{\"error\", \"error_description\"}}", key));
            s.Error = *err;
            s.Description = *desc;
        } else {
            return Fail(Errorf("{}: steps are texts or objects", key));
        }
        // "approve" is stored as an empty Error, which AccessTokenRequest reads as a successful
        // step.
        if (s.Error == "approve") s.Error.clear();
        out.push_back(std::move(s));
    }
    return out;
}

// Starts from s and overwrites only the keys present, so a partial object updates just those
// settings; get<int> throws on a wrong type, which the catch turns into an error.
Result<DeviceFlowSettings> DecodeDeviceFlow(const nlohmann::json& j, DeviceFlowSettings s) {
    if (!j.is_object()) return Fail(Error("device flow settings must be an object"));
    try {
        if (j.contains("interval")) s.Interval = j["interval"].get<int>();
        if (j.contains("expires_in")) s.ExpiresIn = j["expires_in"].get<int>();
        if (j.contains("login")) s.Login = j["login"].get<std::string>();
        if (j.contains("token_expires_in")) s.TokenExpiresIn = j["token_expires_in"].get<int>();
        if (j.contains("refresh_token_expires_in")) s.RefreshTokenExpiresIn = j["refresh_token_expires_in"].get<int>();
    } catch (const nlohmann::json::exception& e) {
        return Fail(Errorf("invalid device flow settings: {}", e.what()));
    }
    auto steps = ReadSteps(j, "steps");
    if (!steps) return Fail(steps.error());
    auto refresh = ReadSteps(j, "refresh_steps");
    if (!refresh) return Fail(refresh.error());
    // The step lists are replaced only when their keys are present, so omitting "steps" keeps the
    // current script.
    if (j.contains("steps")) s.Steps = *steps;
    if (j.contains("refresh_steps")) s.RefreshSteps = *refresh;
    return s;
}

Result<std::pair<std::string, std::string>> SplitRepo(std::string_view full) {
    const auto slash = full.find('/');
    // Exactly one slash with text on both sides: "o/r" passes, while "/r", "o/", "o" and "o/r/x"
    // fail.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == full.size() ||
        full.find('/', slash + 1) != std::string_view::npos) {
        return Fail(Errorf("repository must be owner/repo, not {}", Quote(full)));
    }
    return std::pair{std::string(full.substr(0, slash)), std::string(full.substr(slash + 1))};
}

}  // namespace

// Case-insensitive lookup that returns the first matching header's value, or empty.
std::string RecordedRequest::Header(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
        if (EqualFold(k, name)) return v;
    }
    return {};
}

namespace {

Result<SampleReview> DecodeSampleReview(const nlohmann::json& j) {
    if (!j.is_object()) return Fail(Error("a review must be an object"));
    SampleReview r;
    auto user = ReadString(j, "user", "octocat");
    auto state = ReadString(j, "state", "COMMENTED");
    auto body = ReadString(j, "body");
    auto at = ReadTime(j, "submitted_at");
    // Reports only the first failing field, in the order user, state, body, time.
    if (!user || !state || !body || !at)
        return Fail(Error(!user ? user.error() : !state ? state.error() : !body ? body.error() : at.error()));
    static const std::set<std::string> kStates = {"APPROVED", "CHANGES_REQUESTED", "COMMENTED", "DISMISSED", "PENDING"};
    if (!kStates.contains(*state)) return Fail(Errorf("unknown review state {}", *state));
    r.User = *user;
    r.State = *state;
    r.Body = *body;
    r.SubmittedAt = *at;
    return r;
}

Result<SampleReviewComment> DecodeSampleReviewComment(const nlohmann::json& j) {
    if (!j.is_object()) return Fail(Error("a review comment must be an object"));
    SampleReviewComment c;
    try {
        if (j.contains("id")) c.ID = j["id"].get<int64_t>();
        if (j.contains("in_reply_to")) c.InReplyTo = j["in_reply_to"].get<int64_t>();
        if (j.contains("line")) c.Line = j["line"].get<int64_t>();
        // An absent or null resolved leaves the optional unset, so the answer omits the member
        // entirely.
        if (j.contains("resolved") && !j["resolved"].is_null()) c.Resolved = j["resolved"].get<bool>();
    } catch (const nlohmann::json::exception& e) {
        return Fail(Errorf("invalid review comment: {}", e.what()));
    }
    // Each of these fields falls back to empty text when absent.
    for (auto [key, field] :
         {std::pair{"body", &c.Body}, std::pair{"path", &c.Path}, std::pair{"diff_hunk", &c.DiffHunk}}) {
        auto v = ReadString(j, key);
        if (!v) return Fail(v.error());
        *field = *v;
    }
    auto user = ReadString(j, "user", "octocat");
    if (!user) return Fail(user.error());
    c.User = *user;
    for (auto [key, field] : {std::pair{"created_at", &c.CreatedAt}, std::pair{"updated_at", &c.UpdatedAt}}) {
        auto t = ReadTime(j, key);
        if (!t) return Fail(t.error());
        *field = *t;
    }
    return c;
}

// The pull request members of an issue's seed form.
Status DecodeSamplePull(const nlohmann::json& j, SampleIssue& issue) {
    // Reads pull request members from the issue's own seed object; they are stored even when
    // pull_request is false, and an invalid one fails the whole issue.
    try {
        if (j.contains("draft")) issue.Draft = j["draft"].get<bool>();
    } catch (const nlohmann::json::exception& e) {
        return Fail(Errorf("invalid pull request: {}", e.what()));
    }
    // A pull request without base targets "main"; an empty head is filled later by AddIssueLocked.
    auto base = ReadString(j, "base", "main");
    auto head = ReadString(j, "head");
    auto reviewers = ReadStrings(j, "requested_reviewers");
    auto merged = ReadTime(j, "merged_at");
    if (!base || !head || !reviewers || !merged)
        return Fail(Error(!base        ? base.error()
                          : !head      ? head.error()
                          : !reviewers ? reviewers.error()
                                       : merged.error()));
    issue.Base = *base;
    issue.Head = *head;
    issue.RequestedReviewers = *reviewers;
    issue.MergedAt = *merged;
    if (j.contains("reviews")) {
        if (!j["reviews"].is_array()) return Fail(Error("reviews must be an array"));
        for (const auto& rj : j["reviews"]) {
            auto r = DecodeSampleReview(rj);
            if (!r) return Fail(r.error());
            issue.Reviews.push_back(std::move(*r));
        }
    }
    if (j.contains("review_comments")) {
        if (!j["review_comments"].is_array()) return Fail(Error("review_comments must be an array"));
        for (const auto& cj : j["review_comments"]) {
            auto c = DecodeSampleReviewComment(cj);
            if (!c) return Fail(c.error());
            issue.ReviewComments.push_back(std::move(*c));
        }
    }
    return Ok();
}

}  // namespace

Result<SampleIssue> DecodeSampleIssue(const nlohmann::json& j) {
    if (!j.is_object()) return Fail(Error("an issue must be an object"));
    SampleIssue issue;
    try {
        // An absent number stays 0, which AddIssueLocked replaces with the repository's next
        // number.
        if (j.contains("number")) issue.Number = j["number"].get<int64_t>();
        if (j.contains("pull_request")) issue.PullRequest = j["pull_request"].get<bool>();
    } catch (const nlohmann::json::exception& e) {
        return Fail(Errorf("invalid issue: {}", e.what()));
    }
    for (auto [key, field] :
         {std::pair{"title", &issue.Title}, std::pair{"body", &issue.Body}, std::pair{"milestone", &issue.Milestone}}) {
        auto v = ReadString(j, key);
        if (!v) return Fail(v.error());
        *field = *v;
    }
    auto state = ReadString(j, "state", "open");
    auto user = ReadString(j, "user", "octocat");
    if (!state) return Fail(state.error());
    if (!user) return Fail(user.error());
    // Any state other than these two rejects the whole issue.
    if (*state != "open" && *state != "closed") return Fail(Errorf("state must be open or closed, not {}", *state));
    issue.State = *state;
    issue.User = *user;
    auto labels = ReadStrings(j, "labels");
    auto assignees = ReadStrings(j, "assignees");
    if (!labels) return Fail(labels.error());
    if (!assignees) return Fail(assignees.error());
    issue.Labels = *labels;
    issue.Assignees = *assignees;
    for (auto [key, field] : {std::pair{"created_at", &issue.CreatedAt}, std::pair{"updated_at", &issue.UpdatedAt},
                              std::pair{"closed_at", &issue.ClosedAt}}) {
        auto t = ReadTime(j, key);
        if (!t) return Fail(t.error());
        *field = *t;
    }
    if (auto s = DecodeSamplePull(j, issue); !s) return Fail(s.error());
    if (j.contains("comments")) {
        if (!j["comments"].is_array()) return Fail(Error("comments must be an array"));
        for (const auto& cj : j["comments"]) {
            if (!cj.is_object()) return Fail(Error("a comment must be an object"));
            SampleComment c;
            // Comment ids and missing times are left at zero here and assigned when the issue is
            // added.
            auto cu = ReadString(cj, "user", "octocat");
            auto cb = ReadString(cj, "body");
            auto cc = ReadTime(cj, "created_at");
            auto cup = ReadTime(cj, "updated_at");
            if (!cu || !cb || !cc || !cup) {
                return Fail(Error(!cu ? cu.error() : !cb ? cb.error() : !cc ? cc.error() : cup.error()));
            }
            c.User = *cu;
            c.Body = *cb;
            c.CreatedAt = *cc;
            c.UpdatedAt = *cup;
            issue.Comments.push_back(std::move(c));
        }
    }
    return issue;
}

// ---------------------------------------------------------------- lifecycle

SampleGitHub::SampleGitHub() : server_(std::make_unique<httplib::Server>()) {
    // Many requests over one connection, as a polling client sends them.
    // An idle connection is closed after a second: stopping the server
    // waits for idle connections to time out.
    server_->set_keep_alive_max_count(1000000);
    // The timeout is in seconds, which bounds how long Stop waits on an idle connection.
    server_->set_keep_alive_timeout(1);
    server_->set_tcp_nodelay(true);
    // Runs before routing on every request; it edits the headers the handlers and the response
    // compression see.
    server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        // GitHub compresses with gzip; keep the server to that (brotli at
        // the library's default quality is slow and GitHub never sends it).
        auto& headers = const_cast<httplib::Request&>(req).headers;
        auto it = headers.find("Accept-Encoding");
        if (it != headers.end()) {
            // Any mention of gzip is reduced to exactly "gzip"; a header without gzip is removed
            // entirely, so that answer is not compressed at all.
            const bool gzip = it->second.find("gzip") != std::string::npos;
            headers.erase(it);
            if (gzip) headers.emplace("Accept-Encoding", "gzip");
        }
        // Unhandled lets normal routing continue with the rewritten headers.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // API routes are registered before control routes; the catch-all 404 route excludes /_control/
    // so the control GETs still reach their own handlers.
    Routes();
    ControlRoutes();
}

// Stopping here joins the server thread before server_ and the state it reads are destroyed.
SampleGitHub::~SampleGitHub() { Stop(); }

Status SampleGitHub::Start(int port) {
    // A second Start is refused while the first server thread is still joinable.
    if (thread_.joinable()) return Fail(Error("sample GitHub server already started"));
    if (port == 0) {
        // Port 0 lets the system choose; bind_to_any_port returns the chosen port, or a
        // non-positive value on failure.
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return Fail(Error("cannot listen on 127.0.0.1"));
    } else {
        if (!server_->bind_to_port("127.0.0.1", port)) return Fail(Errorf("cannot listen on 127.0.0.1:{}", port));
        port_ = port;
    }
    // Binding happens on the caller's thread, so a bind failure is reported here; only accepting
    // and serving move to the new thread.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() that comes before the listener runs is lost, and Stop() would
    // then wait for the thread for ever: return once it serves.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Ok();
}

void SampleGitHub::Stop() {
    {
        // stopping_ is set under mu_ so a latency wait in Wrap cannot miss the change between its
        // check and its sleep.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    // Wakes any request sleeping out an injected latency so it finishes before the server is
    // stopped.
    stopCv_.notify_all();
    server_->stop();
    // A server that was never started has no joinable thread, so Stop is harmless then and on a
    // second call.
    if (thread_.joinable()) thread_.join();
}

std::string SampleGitHub::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Truncated to whole seconds so stored times equal what the JSON shows and what since filters
// compare against.
util::Time SampleGitHub::Now() const { return util::Time::FromUnix(util::Time::Now().UnixSeconds()); }

// The result is prefix plus 36 characters drawn from the 62 letters and digits.
std::string SampleGitHub::NewSecret(std::string_view prefix) {
    // Each server thread seeds its own generator once from random_device, so threads never share
    // generator state.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    ++secretCounter_;
    std::string s(prefix);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    while (s.size() < prefix.size() + 36) s.push_back(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
    return s;
}

// ---------------------------------------------------------------- data

SampleGitHub::Repo* SampleGitHub::FindRepo(std::string_view owner, std::string_view repo) {
    // Lookup only; unlike RepoFor it never creates a repository, and the key is case-sensitive.
    auto it = repos_.find(fmt::format("{}/{}", owner, repo));
    return it == repos_.end() ? nullptr : it->second.get();
}

const SampleGitHub::Repo* SampleGitHub::FindRepo(std::string_view owner, std::string_view repo) const {
    auto it = repos_.find(fmt::format("{}/{}", owner, repo));
    return it == repos_.end() ? nullptr : it->second.get();
}

// Creates the repository on first use; its ID comes from StableID of "owner/name", so the same
// name gets the same ID in every run.
SampleGitHub::Repo& SampleGitHub::RepoFor(std::string_view owner, std::string_view repo) {
    const std::string key = fmt::format("{}/{}", owner, repo);
    auto& slot = repos_[key];
    if (!slot) {
        slot = std::make_unique<Repo>();
        slot->Owner = owner;
        slot->Name = repo;
        slot->ID = StableID(key);
    }
    return *slot;
}

void SampleGitHub::AddRepo(std::string_view owner, std::string_view repo) {
    std::lock_guard lock(mu_);
    RepoFor(owner, repo);
}

// Caller holds mu_. Fills every default an issue needs, registers its milestone, stores it, and
// returns its number; an issue with an existing number replaces the stored one.
int64_t SampleGitHub::AddIssueLocked(Repo& repo, SampleIssue issue) {
    // For example, seeding #5 and then an unnumbered issue gives #5 and #6, while seeding #5 and
    // then #2 leaves NextNumber at 6.
    if (issue.Number <= 0) issue.Number = repo.NextNumber;
    repo.NextNumber = std::max(repo.NextNumber, issue.Number + 1);
    if (issue.CreatedAt.IsZero()) issue.CreatedAt = Now();
    if (issue.UpdatedAt.IsZero()) issue.UpdatedAt = issue.CreatedAt;
    // Defaults chain: created falls back to now, updated to created, and a closed issue's closed
    // time to updated.
    if (issue.State == "closed" && issue.ClosedAt.IsZero()) issue.ClosedAt = issue.UpdatedAt;
    for (auto& c : issue.Comments) {
        // Comments, reviews and review comments all draw ids from the one nextCommentID_ counter,
        // so ids are unique across those kinds.
        if (c.ID == 0) c.ID = nextCommentID_++;
        if (c.CreatedAt.IsZero()) c.CreatedAt = issue.UpdatedAt;
        if (c.UpdatedAt.IsZero()) c.UpdatedAt = c.CreatedAt;
    }
    // A pull request without a head branch gets one named after its number.
    if (issue.PullRequest && issue.Head.empty()) issue.Head = fmt::format("topic-{}", issue.Number);
    // A merged pull request is always closed, and is closed when merged unless a closed time was
    // given.
    if (!issue.MergedAt.IsZero()) {
        issue.State = "closed";
        if (issue.ClosedAt.IsZero()) issue.ClosedAt = issue.MergedAt;
    }
    for (auto& r : issue.Reviews) {
        if (r.ID == 0) r.ID = nextCommentID_++;
        if (r.SubmittedAt.IsZero()) r.SubmittedAt = issue.UpdatedAt;
    }
    // The seeded review comments are taken out and placed one by one, so a reply can find a root
    // placed before it; a reply listed before its root keeps its own fields.
    std::vector<SampleReviewComment> comments = std::move(issue.ReviewComments);
    issue.ReviewComments.clear();
    for (auto& c : comments) PlaceReviewComment(issue, c, issue.UpdatedAt);
    // New milestone titles are numbered in order of first use: the first gets 1, the next 2.
    if (!issue.Milestone.empty() && !repo.Milestones.contains(issue.Milestone)) {
        const int64_t n = static_cast<int64_t>(repo.Milestones.size()) + 1;
        repo.Milestones[issue.Milestone] = n;
    }
    const int64_t number = issue.Number;
    repo.Issues[number] = std::move(issue);
    repo.Changed();
    return number;
}

// Fills id and times, then appends to the pull request; a reply takes its root's position so a
// whole thread shares one path and line.
void SampleGitHub::PlaceReviewComment(SampleIssue& pull, SampleReviewComment& c, const util::Time& now) {
    if (c.ID == 0) c.ID = nextCommentID_++;
    if (c.CreatedAt.IsZero()) c.CreatedAt = now;
    if (c.UpdatedAt.IsZero()) c.UpdatedAt = c.CreatedAt;
    if (c.InReplyTo != 0) {
        // A reply sits where its thread's first comment does.
        for (const auto& root : pull.ReviewComments) {
            if (root.ID != c.InReplyTo) continue;
            c.Path = root.Path;
            c.Line = root.Line;
            c.DiffHunk = root.DiffHunk;
            // Replies to replies collapse onto the root: root 10, reply 11 to 10 and reply 12 to
            // 11 leave 12 with InReplyTo 10. An unknown InReplyTo is kept as given.
            c.InReplyTo = root.InReplyTo != 0 ? root.InReplyTo : root.ID;
            break;
        }
    }
    pull.ReviewComments.push_back(c);
}

int64_t SampleGitHub::AddIssue(std::string_view owner, std::string_view repo, SampleIssue issue) {
    std::lock_guard lock(mu_);
    return AddIssueLocked(RepoFor(owner, repo), std::move(issue));
}

// Applies only the fields the edit sets, stamps one time on the change, and leaves the issue
// untouched when the state is invalid.
Status SampleGitHub::EditIssue(std::string_view owner, std::string_view repo, int64_t number, const IssueEdit& edit) {
    std::lock_guard lock(mu_);
    Repo* r = FindRepo(owner, repo);
    if (!r || !r->Issues.contains(number)) return Fail(Errorf("no issue {}/{}#{}", owner, repo, number));
    SampleIssue& issue = r->Issues[number];
    // The state is checked before any field is written, so a bad state changes nothing.
    if (edit.State && *edit.State != "open" && *edit.State != "closed") {
        return Fail(Errorf("state must be open or closed, not {}", *edit.State));
    }
    const util::Time when = edit.UpdatedAt.value_or(Now());
    if (edit.Title) issue.Title = *edit.Title;
    if (edit.Body) issue.Body = *edit.Body;
    if (edit.Labels) issue.Labels = *edit.Labels;
    if (edit.Assignees) issue.Assignees = *edit.Assignees;
    if (edit.Milestone) {
        issue.Milestone = *edit.Milestone;
        if (!issue.Milestone.empty() && !r->Milestones.contains(issue.Milestone)) {
            const int64_t n = static_cast<int64_t>(r->Milestones.size()) + 1;
            r->Milestones[issue.Milestone] = n;
        }
    }
    // ClosedAt moves only when the state actually changes: closing stamps it and reopening clears
    // it.
    if (edit.State && *edit.State != issue.State) {
        issue.State = *edit.State;
        issue.ClosedAt = issue.State == "closed" ? when : util::Time();
    }
    // UpdatedAt is set even when the edit carries no field.
    issue.UpdatedAt = when;
    r->Changed();
    return Ok();
}

Status SampleGitHub::CloseIssue(std::string_view owner, std::string_view repo, int64_t number) {
    // Closing an already closed issue keeps its ClosedAt but still moves UpdatedAt.
    return EditIssue(owner, repo, number, IssueEdit{.State = "closed"});
}

Result<int64_t> SampleGitHub::AddComment(std::string_view owner, std::string_view repo, int64_t number,
                                         SampleComment comment) {
    std::lock_guard lock(mu_);
    Repo* r = FindRepo(owner, repo);
    if (!r || !r->Issues.contains(number)) return Fail(Errorf("no issue {}/{}#{}", owner, repo, number));
    SampleIssue& issue = r->Issues[number];
    if (comment.ID == 0) comment.ID = nextCommentID_++;
    if (comment.CreatedAt.IsZero()) comment.CreatedAt = Now();
    if (comment.UpdatedAt.IsZero()) comment.UpdatedAt = comment.CreatedAt;
    // The issue's update time only moves forward, so a back-dated comment does not rewind it.
    issue.UpdatedAt = std::max(issue.UpdatedAt, comment.UpdatedAt);
    const int64_t id = comment.ID;
    issue.Comments.push_back(std::move(comment));
    r->Changed();
    return id;
}

Result<int64_t> SampleGitHub::AddReview(std::string_view owner, std::string_view repo, int64_t number,
                                        SampleReview review) {
    std::lock_guard lock(mu_);
    Repo* r = FindRepo(owner, repo);
    // contains is checked before operator[], so a missing number is never inserted by the lookup.
    if (!r || !r->Issues.contains(number) || !r->Issues[number].PullRequest)
        return Fail(Errorf("no pull request {}/{}#{}", owner, repo, number));
    SampleIssue& pull = r->Issues[number];
    if (review.ID == 0) review.ID = nextCommentID_++;
    if (review.SubmittedAt.IsZero()) review.SubmittedAt = Now();
    pull.UpdatedAt = std::max(pull.UpdatedAt, review.SubmittedAt);
    const int64_t id = review.ID;
    pull.Reviews.push_back(std::move(review));
    r->Changed();
    return id;
}

Result<int64_t> SampleGitHub::AddReviewComment(std::string_view owner, std::string_view repo, int64_t number,
                                               SampleReviewComment comment) {
    std::lock_guard lock(mu_);
    Repo* r = FindRepo(owner, repo);
    if (!r || !r->Issues.contains(number) || !r->Issues[number].PullRequest)
        return Fail(Errorf("no pull request {}/{}#{}", owner, repo, number));
    SampleIssue& pull = r->Issues[number];
    PlaceReviewComment(pull, comment, Now());
    pull.UpdatedAt = std::max(pull.UpdatedAt, comment.UpdatedAt);
    r->Changed();
    return comment.ID;
}

Status SampleGitHub::MergePull(std::string_view owner, std::string_view repo, int64_t number,
                               std::optional<util::Time> at) {
    std::lock_guard lock(mu_);
    Repo* r = FindRepo(owner, repo);
    if (!r || !r->Issues.contains(number) || !r->Issues[number].PullRequest)
        return Fail(Errorf("no pull request {}/{}#{}", owner, repo, number));
    SampleIssue& pull = r->Issues[number];
    const util::Time when = at.value_or(Now());
    pull.State = "closed";
    // Merging sets merged and closed time to the same moment, even for an already closed pull
    // request.
    pull.MergedAt = pull.ClosedAt = when;
    pull.UpdatedAt = std::max(pull.UpdatedAt, when);
    r->Changed();
    return Ok();
}

Status SampleGitHub::EditComment(std::string_view owner, std::string_view repo, int64_t id, std::string body,
                                 std::optional<util::Time> at) {
    std::lock_guard lock(mu_);
    Repo* r = FindRepo(owner, repo);
    if (r) {
        for (auto& [n, issue] : r->Issues) {
            for (auto& c : issue.Comments) {
                // Searches every issue in the repository for the id; the issue's own UpdatedAt is
                // left as is, unlike DeleteComment.
                if (c.ID != id) continue;
                c.Body = std::move(body);
                c.UpdatedAt = at.value_or(Now());
                r->Changed();
                return Ok();
            }
        }
    }
    return Fail(Errorf("no comment {} in {}/{}", id, owner, repo));
}

Status SampleGitHub::DeleteComment(std::string_view owner, std::string_view repo, int64_t id,
                                   std::optional<util::Time> at) {
    std::lock_guard lock(mu_);
    Repo* r = FindRepo(owner, repo);
    if (r) {
        for (auto& [n, issue] : r->Issues) {
            auto it = std::find_if(issue.Comments.begin(), issue.Comments.end(),
                                   [&](const SampleComment& c) { return c.ID == id; });
            if (it == issue.Comments.end()) continue;
            issue.Comments.erase(it);
            // Deleting a comment moves the issue's update time forward, never back.
            issue.UpdatedAt = std::max(issue.UpdatedAt, at.value_or(Now()));
            r->Changed();
            return Ok();
        }
    }
    return Fail(Errorf("no comment {} in {}/{}", id, owner, repo));
}

// Builds the JSON under mu_ and returns it by value, so callers hold no reference into shared
// state.
Result<nlohmann::ordered_json> SampleGitHub::IssueJSON(std::string_view owner, std::string_view repo,
                                                       int64_t number) const {
    std::lock_guard lock(mu_);
    const Repo* r = FindRepo(owner, repo);
    if (!r || !r->Issues.contains(number)) return Fail(Errorf("no issue {}/{}#{}", owner, repo, number));
    json j = IssueJSONLocked(*r, r->Issues.at(number));
    return j;
}

void SampleGitHub::AddToken(std::string token, std::string login) {
    std::lock_guard lock(mu_);
    tokens_[std::move(token)] = std::move(login);
}

// Resetting both counters replays the scripted steps from the start.
void SampleGitHub::SetDeviceFlow(DeviceFlowSettings settings) {
    std::lock_guard lock(mu_);
    deviceFlow_ = std::move(settings);
    deviceStep_ = 0;
    refreshStep_ = 0;
}

// path may end in '*' to match a prefix and may carry "?text" that must appear in the request's
// query; count is the number of answers to fail.
void SampleGitHub::InjectFailure(std::string path, int status, int count) {
    std::lock_guard lock(mu_);
    failures_.push_back({std::move(path), status, count});
}

void SampleGitHub::SetLatency(std::chrono::milliseconds latency) {
    std::lock_guard lock(mu_);
    latency_ = latency;
}

void SampleGitHub::SetRateLimit(RateLimitState state) {
    std::lock_guard lock(mu_);
    rate_ = state;
}

// The window starts now; requests arriving before now plus seconds get status with a Retry-After
// header.
void SampleGitHub::SetRetryAfter(int status, int seconds) {
    std::lock_guard lock(mu_);
    retryAfterStatus_ = status;
    retryAfterUntil_ = util::Time::Now().Add(std::chrono::seconds(seconds));
}

int64_t SampleGitHub::RequestCount(std::string_view route) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(route);
    return it == counts_.end() ? 0 : it->second;
}

std::map<std::string, int64_t> SampleGitHub::RequestCounts() const {
    std::lock_guard lock(mu_);
    // Copies into a plain std::map so callers get an ordered snapshot taken under the lock.
    return {counts_.begin(), counts_.end()};
}

int64_t SampleGitHub::TotalRequests() const {
    std::lock_guard lock(mu_);
    return total_;
}

int64_t SampleGitHub::ChargedRequests() const {
    std::lock_guard lock(mu_);
    return charged_;
}

int64_t SampleGitHub::UnchargedRequests() const {
    std::lock_guard lock(mu_);
    return uncharged_;
}

std::vector<RecordedRequest> SampleGitHub::Requests() const {
    std::lock_guard lock(mu_);
    return log_;
}

// Clears the counters and the log but leaves the rate-limit state as it is.
void SampleGitHub::ResetCounts() {
    std::lock_guard lock(mu_);
    counts_.clear();
    total_ = 0;
    charged_ = 0;
    uncharged_ = 0;
    log_.clear();
}

// Replaces repositories, tokens, device-flow settings and latency wholesale; an absent latency_ms
// sets latency back to 0. Comment ids keep counting from where they were.
Status SampleGitHub::Seed(const nlohmann::json& seed) {
    if (!seed.is_object()) return Fail(Error("a seed must be a JSON object"));
    // Decode everything first so that a bad seed changes nothing.
    std::vector<std::tuple<std::string, std::string, std::vector<SampleIssue>>> repos;
    // Each member is "owner/repo" mapped to an object; an object without issues seeds an empty
    // repository.
    if (seed.contains("repos")) {
        if (!seed["repos"].is_object()) return Fail(Error("repos must be an object of \"owner/repo\" members"));
        for (const auto& [full, body] : seed["repos"].items()) {
            auto names = SplitRepo(full);
            if (!names) return Fail(names.error());
            std::vector<SampleIssue> issues;
            if (body.is_object() && body.contains("issues")) {
                if (!body["issues"].is_array()) return Fail(Errorf("{}: issues must be an array", full));
                for (const auto& ij : body["issues"]) {
                    auto issue = DecodeSampleIssue(ij);
                    if (!issue) return Fail(Wrapf(issue.error(), "{}", full));
                    issues.push_back(std::move(*issue));
                }
            } else if (!body.is_object()) {
                return Fail(Errorf("{}: a repository must be an object", full));
            }
            repos.emplace_back(names->first, names->second, std::move(issues));
        }
    }
    std::map<std::string, std::string, std::less<>> tokens;
    if (seed.contains("tokens")) {
        if (!seed["tokens"].is_object()) return Fail(Error("tokens must be an object of token: login"));
        for (const auto& [token, login] : seed["tokens"].items()) {
            if (!login.is_string()) return Fail(Error("tokens must be an object of token: login"));
            tokens[token] = login.get<std::string>();
        }
    }
    DeviceFlowSettings flow;
    if (seed.contains("device_flow")) {
        auto f = DecodeDeviceFlow(seed["device_flow"], flow);
        if (!f) return Fail(f.error());
        flow = *f;
    }
    int latency = 0;
    if (seed.contains("latency_ms")) {
        if (!seed["latency_ms"].is_number_integer()) return Fail(Error("latency_ms must be a whole number"));
        latency = seed["latency_ms"].get<int>();
    }

    // The lock is taken only after decoding succeeds, so readers never see a half-applied seed.
    std::lock_guard lock(mu_);
    repos_.clear();
    for (auto& [owner, name, issues] : repos) {
        Repo& r = RepoFor(owner, name);
        // Issues go through AddIssueLocked, so seeded issues get the same defaults and numbering
        // as ones added later.
        for (auto& issue : issues) AddIssueLocked(r, std::move(issue));
    }
    tokens_ = std::move(tokens);
    deviceFlow_ = std::move(flow);
    // Step counters restart so the new device-flow script plays from its first step.
    deviceStep_ = refreshStep_ = 0;
    latency_ = std::chrono::milliseconds(latency);
    return Ok();
}

Status SampleGitHub::SeedFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return Fail(Errorf("cannot read seed file {}", path));
    std::stringstream ss;
    ss << in.rdbuf();
    // Parsing without exceptions marks bad JSON as discarded instead of throwing.
    nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_discarded()) return Fail(Errorf("seed file {} is not JSON", path));
    if (auto s = Seed(j); !s) return Fail(Wrapf(s.error(), "seed file {}", path));
    return Ok();
}

// ---------------------------------------------------------------- answers

nlohmann::ordered_json SampleGitHub::UserJSON(const std::string& login) const {
    const std::string api = URL();
    const std::string u = api + "/users/" + login;
    // Every answer for the same login carries the same id, and all URLs point back at this server.
    const int64_t id = StableID(login);
    return json{
        {"login", login},
        {"id", id},
        {"node_id", NodeID("U", id)},
        {"avatar_url", fmt::format("{}/avatars/u/{}?v=4", api, id)},
        {"gravatar_id", ""},
        {"url", u},
        {"html_url", api + "/" + login},
        {"followers_url", u + "/followers"},
        {"following_url", u + "/following{/other_user}"},
        {"gists_url", u + "/gists{/gist_id}"},
        {"starred_url", u + "/starred{/owner}{/repo}"},
        {"subscriptions_url", u + "/subscriptions"},
        {"organizations_url", u + "/orgs"},
        {"repos_url", u + "/repos"},
        {"events_url", u + "/events{/privacy}"},
        {"received_events_url", u + "/received_events"},
        {"type", "User"},
        {"site_admin", false},
    };
}

nlohmann::ordered_json SampleGitHub::IssueJSONLocked(const Repo& repo, const SampleIssue& issue) const {
    const std::string base = URL();
    const std::string repoURL = fmt::format("{}/repos/{}/{}", base, repo.Owner, repo.Name);
    const std::string url = fmt::format("{}/issues/{}", repoURL, issue.Number);
    const std::string html =
        fmt::format("{}/{}/{}/{}/{}", base, repo.Owner, repo.Name, issue.PullRequest ? "pull" : "issues", issue.Number);
    // Issue ids combine repository and number: repository ID 12345678 and issue 7 give
    // 1234567800007.
    const int64_t id = repo.ID * 100000 + issue.Number;

    json labels = json::array();
    for (const auto& name : issue.Labels) {
        // Label ids depend on repository and name, while the color comes from the low 24 bits of
        // the name's hash, so one label name has one color in every repository.
        const int64_t lid = StableID(repo.Owner + "/" + repo.Name + ":" + name);
        labels.push_back(json{
            {"id", lid},
            {"node_id", NodeID("LA", lid)},
            {"url", fmt::format("{}/labels/{}", repoURL, util::URLEscape(name))},
            {"name", name},
            {"color", fmt::format("{:06x}", Fnv(name) & 0xffffff)},
            {"default", false},
            {"description", nullptr},
        });
    }
    json assignees = json::array();
    for (const auto& login : issue.Assignees) assignees.push_back(UserJSON(login));

    json milestone = nullptr;
    if (!issue.Milestone.empty()) {
        // A title missing from the repository's milestones is shown as number 1.
        const int64_t mnum = repo.Milestones.count(issue.Milestone) ? repo.Milestones.at(issue.Milestone) : 1;
        const auto [open, closed] = repo.MilestoneCounts(issue.Milestone);
        // Milestone ids are repository ID times 1000 plus the milestone number.
        const int64_t mid = repo.ID * 1000 + mnum;
        milestone = json{
            {"url", fmt::format("{}/milestones/{}", repoURL, mnum)},
            {"html_url", fmt::format("{}/{}/{}/milestone/{}", base, repo.Owner, repo.Name, mnum)},
            {"labels_url", fmt::format("{}/milestones/{}/labels", repoURL, mnum)},
            {"id", mid},
            {"node_id", NodeID("MI", mid)},
            {"number", mnum},
            {"title", issue.Milestone},
            {"description", nullptr},
            {"creator", UserJSON(repo.Owner)},
            {"open_issues", open},
            {"closed_issues", closed},
            {"state", "open"},
            {"created_at", TimeText(issue.CreatedAt)},
            {"updated_at", TimeText(issue.UpdatedAt)},
            {"due_on", nullptr},
            {"closed_at", nullptr},
        };
    }

    // ordered_json keeps insertion order, so the members always appear in this order, and the same
    // issue state always dumps to the same text and tag.
    json j{
        {"url", url},
        {"repository_url", repoURL},
        {"labels_url", url + "/labels{/name}"},
        {"comments_url", url + "/comments"},
        {"events_url", url + "/events"},
        {"html_url", html},
        {"id", id},
        {"node_id", NodeID(issue.PullRequest ? "PR" : "I", id)},
        {"number", issue.Number},
        {"title", issue.Title},
        {"user", UserJSON(issue.User)},
        {"labels", labels},
        {"state", issue.State},
        {"locked", false},
        {"assignee", issue.Assignees.empty() ? json(nullptr) : UserJSON(issue.Assignees.front())},
        {"assignees", assignees},
        {"milestone", milestone},
        {"comments", issue.Comments.size()},
        {"created_at", TimeText(issue.CreatedAt)},
        {"updated_at", TimeText(issue.UpdatedAt)},
        {"closed_at", TimeOrNull(issue.State == "closed" ? issue.ClosedAt : util::Time())},
        {"author_association", issue.User == repo.Owner ? "OWNER" : "CONTRIBUTOR"},
        {"active_lock_reason", nullptr},
    };
    // Pull requests gain draft and a pull_request member after the common ones.
    if (issue.PullRequest) {
        j["draft"] = issue.Draft;
        j["pull_request"] = json{
            {"url", fmt::format("{}/pulls/{}", repoURL, issue.Number)},
            {"html_url", html},
            {"diff_url", html + ".diff"},
            {"patch_url", html + ".patch"},
            {"merged_at", TimeOrNull(issue.MergedAt)},
        };
    }
    // An empty body is sent as null.
    j["body"] = issue.Body.empty() ? json(nullptr) : json(issue.Body);
    j["reactions"] = json{{"url", url + "/reactions"},
                          {"total_count", 0},
                          {"+1", 0},
                          {"-1", 0},
                          {"laugh", 0},
                          {"hooray", 0},
                          {"confused", 0},
                          {"heart", 0},
                          {"rocket", 0},
                          {"eyes", 0}};
    j["timeline_url"] = url + "/timeline";
    j["performed_via_github_app"] = nullptr;
    // A closed issue always reports "completed" as its reason.
    j["state_reason"] = issue.State == "closed" ? json("completed") : json(nullptr);
    return j;
}

// Comments by the repository owner are marked OWNER; everyone else is NONE.
nlohmann::ordered_json SampleGitHub::CommentJSONLocked(const Repo& repo, const SampleIssue& issue,
                                                       const SampleComment& c) const {
    const std::string base = URL();
    const std::string repoURL = fmt::format("{}/repos/{}/{}", base, repo.Owner, repo.Name);
    const std::string url = fmt::format("{}/issues/comments/{}", repoURL, c.ID);
    return json{
        {"url", url},
        {"html_url",
         fmt::format("{}/{}/{}/issues/{}#issuecomment-{}", base, repo.Owner, repo.Name, issue.Number, c.ID)},
        {"issue_url", fmt::format("{}/issues/{}", repoURL, issue.Number)},
        {"id", c.ID},
        {"node_id", NodeID("IC", c.ID)},
        {"user", UserJSON(c.User)},
        {"created_at", TimeText(c.CreatedAt)},
        {"updated_at", TimeText(c.UpdatedAt)},
        {"author_association", c.User == repo.Owner ? "OWNER" : "NONE"},
        {"body", c.Body},
        {"reactions", json{{"url", url + "/reactions"}, {"total_count", 0}, {"+1", 0}, {"-1", 0}}},
        {"performed_via_github_app", nullptr},
    };
}

// Reuses the issue answer's members so ids, URLs, labels and times agree between the issue and
// pull request views.
nlohmann::ordered_json SampleGitHub::PullJSONLocked(const Repo& repo, const SampleIssue& pull) const {
    // The issue's members, in the pull request's own arrangement.
    const json issue = IssueJSONLocked(repo, pull);
    const std::string base = URL();
    const std::string repoURL = fmt::format("{}/repos/{}/{}", base, repo.Owner, repo.Name);
    const std::string url = fmt::format("{}/pulls/{}", repoURL, pull.Number);
    json reviewers = json::array();
    for (const auto& login : pull.RequestedReviewers) reviewers.push_back(UserJSON(login));
    // Branch SHAs come from hashes of the ref plus the pull request number: 16 + 16 + 8 hex
    // digits, forty in all while the number fits in 32 bits.
    auto branch = [&](const std::string& ref) {
        return json{
            {"label", repo.Owner + ":" + ref},
            {"ref", ref},
            {"sha", fmt::format("{:016x}{:016x}{:08x}", Fnv(ref), Fnv(ref, 7), pull.Number)},
            {"user", UserJSON(repo.Owner)},
            {"repo",
             json{
                 {"id", repo.ID}, {"name", repo.Name}, {"full_name", repo.Owner + "/" + repo.Name}, {"url", repoURL}}}};
    };
    const bool merged = !pull.MergedAt.IsZero();
    // The merge commit SHA is the number as forty hex digits, so #7 gives thirty-nine zeros then
    // 7.
    return json{
        {"url", url},
        {"id", issue["id"]},
        {"node_id", issue["node_id"]},
        {"html_url", issue["html_url"]},
        {"diff_url", issue["html_url"].get<std::string>() + ".diff"},
        {"patch_url", issue["html_url"].get<std::string>() + ".patch"},
        {"issue_url", issue["url"]},
        {"number", pull.Number},
        {"state", pull.State},
        {"locked", false},
        {"title", pull.Title},
        {"user", issue["user"]},
        {"body", issue["body"]},
        {"created_at", issue["created_at"]},
        {"updated_at", issue["updated_at"]},
        {"closed_at", issue["closed_at"]},
        {"merged_at", TimeOrNull(pull.MergedAt)},
        {"merge_commit_sha", merged ? json(fmt::format("{:040x}", pull.Number)) : json(nullptr)},
        {"assignee", issue["assignee"]},
        {"assignees", issue["assignees"]},
        {"requested_reviewers", reviewers},
        {"requested_teams", json::array()},
        {"labels", issue["labels"]},
        {"milestone", issue["milestone"]},
        {"draft", pull.Draft},
        {"commits_url", url + "/commits"},
        {"review_comments_url", url + "/comments"},
        {"review_comment_url", repoURL + "/pulls/comments{/number}"},
        {"comments_url", issue["comments_url"]},
        {"head", branch(pull.Head)},
        {"base", branch(pull.Base)},
        {"author_association", issue["author_association"]},
        {"auto_merge", nullptr},
        {"active_lock_reason", nullptr},
        {"merged", merged},
        {"mergeable", merged ? json(nullptr) : json(true)},
        {"rebaseable", merged ? json(nullptr) : json(true)},
        {"mergeable_state", merged ? "unknown" : "clean"},
        {"merged_by", merged ? UserJSON(repo.Owner) : json(nullptr)},
        {"comments", pull.Comments.size()},
        {"review_comments", pull.ReviewComments.size()},
        {"maintainer_can_modify", false},
        {"commits", 1},
        {"additions", 1},
        {"deletions", 0},
        {"changed_files", 1},
    };
}

nlohmann::ordered_json SampleGitHub::ReviewJSONLocked(const Repo& repo, const SampleIssue& pull,
                                                      const SampleReview& r) const {
    const std::string base = URL();
    const std::string repoURL = fmt::format("{}/repos/{}/{}", base, repo.Owner, repo.Name);
    // A PENDING review has no submitted time; its commit_id uses the same forty-digit form as the
    // merge SHA.
    return json{
        {"id", r.ID},
        {"node_id", NodeID("PRR", r.ID)},
        {"user", UserJSON(r.User)},
        {"body", r.Body},
        {"state", r.State},
        {"html_url",
         fmt::format("{}/{}/{}/pull/{}#pullrequestreview-{}", base, repo.Owner, repo.Name, pull.Number, r.ID)},
        {"pull_request_url", fmt::format("{}/pulls/{}", repoURL, pull.Number)},
        {"author_association", r.User == repo.Owner ? "OWNER" : "NONE"},
        {"submitted_at", r.State == "PENDING" ? json(nullptr) : json(TimeText(r.SubmittedAt))},
        {"commit_id", fmt::format("{:040x}", pull.Number)},
    };
}

nlohmann::ordered_json SampleGitHub::ReviewCommentJSONLocked(const Repo& repo, const SampleIssue& pull,
                                                             const SampleReviewComment& c) const {
    const std::string base = URL();
    const std::string repoURL = fmt::format("{}/repos/{}/{}", base, repo.Owner, repo.Name);
    const std::string url = fmt::format("{}/pulls/comments/{}", repoURL, c.ID);
    json j{
        {"url", url},
        {"pull_request_review_id", c.ReviewID != 0 ? json(c.ReviewID) : json(nullptr)},
        {"id", c.ID},
        {"node_id", NodeID("PRRC", c.ID)},
        {"diff_hunk", c.DiffHunk},
        {"path", c.Path},
        {"commit_id", fmt::format("{:040x}", pull.Number)},
        {"original_commit_id", fmt::format("{:040x}", pull.Number)},
        {"user", UserJSON(c.User)},
        {"body", c.Body},
        {"created_at", TimeText(c.CreatedAt)},
        {"updated_at", TimeText(c.UpdatedAt)},
        {"html_url", fmt::format("{}/{}/{}/pull/{}#discussion_r{}", base, repo.Owner, repo.Name, pull.Number, c.ID)},
        {"pull_request_url", fmt::format("{}/pulls/{}", repoURL, pull.Number)},
        {"author_association", c.User == repo.Owner ? "OWNER" : "NONE"},
        {"start_line", nullptr},
        {"original_start_line", nullptr},
        {"start_side", nullptr},
        {"line", c.Line != 0 ? json(c.Line) : json(nullptr)},
        {"original_line", c.Line != 0 ? json(c.Line) : json(nullptr)},
        {"side", "RIGHT"},
        {"subject_type", "line"},
    };
    // in_reply_to_id appears only on replies, and resolved only when a value was set.
    if (c.InReplyTo != 0) j["in_reply_to_id"] = c.InReplyTo;
    if (c.Resolved) j["resolved"] = *c.Resolved;
    return j;
}

// ---------------------------------------------------------------- routes

SampleGitHub::Handler SampleGitHub::Wrap(std::string_view routeName, Kind kind, Handler handler) {
    // Returns the handler registered with the server: it records the request, then answers from an
    // injected failure, the OAuth handler, or the API checks and the handler, and always ends by
    // logging the outcome.
    return [this, route = std::string(routeName), kind, handler](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.Method = req.method;
        rec.Path = req.path;
        const auto q = req.target.find('?');
        // The query is taken raw from the target, before any decoding, and injected failures match
        // against this text.
        if (q != std::string::npos) rec.Query = req.target.substr(q + 1);
        rec.Headers = {req.headers.begin(), req.headers.end()};
        rec.Body = req.body;
        rec.Route = route;
        rec.RemotePort = req.remote_port;
        rec.At = std::chrono::steady_clock::now();

        std::chrono::milliseconds latency{0};
        int64_t seq = 0;
        {
            // Counting and the request sequence number happen at arrival, before any latency or
            // rejection.
            std::lock_guard lock(mu_);
            ++counts_[route];
            seq = ++total_;
            latency = latency_;
        }
        if (latency.count() > 0) {
            std::unique_lock lock(mu_);
            // The lock is released while waiting, so other requests proceed; Stop setting
            // stopping_ ends the wait early.
            stopCv_.wait_for(lock, latency, [this] { return stopping_; });
        }

        // 304 answers and /rate_limit are counted as uncharged, and so are all OAuth requests; an
        // API request rejected with 401 or 403 is still charged.
        const auto finish = [&] {
            std::lock_guard lock(mu_);
            rec.Status = res.status;
            // GitHub counts every API request but /rate_limit and the
            // conditional ones it answers 304.
            if (kind == Kind::Api && route != kRateLimit && res.status != 304)
                ++charged_;
            else
                ++uncharged_;
            // The log stops growing at a million entries; counts keep going.
            if (log_.size() < 1000000) log_.push_back(std::move(rec));
        };

        bool answered = false;
        {
            std::lock_guard lock(mu_);
            // The first matching rule wins, in the order the rules were added.
            for (auto it = failures_.begin(); it != failures_.end(); ++it) {
                std::string_view path = it->Path;
                std::string_view query;
                if (const auto q = path.find('?'); q != std::string_view::npos) {
                    query = path.substr(q + 1);
                    path = path.substr(0, q);
                }
                const bool match =
                    (path.ends_with('*') ? std::string_view(req.path).starts_with(path.substr(0, path.size() - 1))
                                         : req.path == path) &&
                    rec.Query.find(query) != std::string::npos;
                if (!match) continue;
                SendError(res, it->Status, it->Status >= 500 ? "Server Error" : "Injected failure");
                // A count of 1, 0 or less is used up by this answer and the rule removed; erasing
                // is safe because the loop breaks at once.
                if (--it->Count <= 0) failures_.erase(it);
                answered = true;
                break;
            }
        }
        // OAuth routes and injected failures skip tokens, rate limits and the GitHub headers
        // below.
        if (answered || kind == Kind::Oauth) {
            if (!answered) handler(req, res);
            finish();
            return;
        }

        // API routes: token, secondary limit, primary limit.
        const std::string token = RequestToken(req);
        // /rate_limit is exempt from both rate limits and never lowers Remaining.
        const bool counted = route != kRateLimit;
        {
            std::lock_guard lock(mu_);
            const util::Time now = util::Time::Now();
            // Reset 0 opens the first window without refilling; once the reset second has passed,
            // Remaining refills to Limit and a new hour begins.
            if (rate_.Reset == 0 || now.UnixSeconds() >= rate_.Reset) {
                if (rate_.Reset != 0) rate_.Remaining = rate_.Limit;
                rate_.Reset = now.UnixSeconds() + 3600;
            }
            // A token that is present but unknown is refused with 401; a request with no token
            // passes as anonymous.
            if (!token.empty() && !tokens_.contains(token)) {
                SendError(res, 401, "Bad credentials");
                answered = true;
            } else if (counted && retryAfterStatus_ != 0 && now < retryAfterUntil_) {
                // Seconds left are rounded up with a floor of 1, so 2.3 s left gives Retry-After
                // 3.
                const auto left = std::chrono::ceil<std::chrono::seconds>(retryAfterUntil_.Sub(now)).count();
                res.set_header("Retry-After", std::to_string(std::max<int64_t>(1, left)));
                SendError(res, retryAfterStatus_,
                          "You have exceeded a secondary rate limit. Please wait a few minutes before you try again.");
                answered = true;
            } else if (counted && rate_.Remaining <= 0) {
                SendError(res, 403,
                          "API rate limit exceeded. (But here's the good news: Authenticated requests get "
                          "a higher rate limit. Check out the documentation for more details.)");
                answered = true;
            }
        }
        if (!answered) handler(req, res);
        {
            std::lock_guard lock(mu_);
            // Only a request that reached its handler and was not answered 304 or 401 uses up
            // quota; a handler's 404 still does.
            if (counted && res.status != 304 && res.status != 401 && rate_.Remaining > 0 && !answered) {
                --rate_.Remaining;
            }
            res.set_header("X-RateLimit-Limit", std::to_string(rate_.Limit));
            // Remaining can be set below zero through control, so the headers clamp it at 0 and
            // Used at most equals Limit.
            res.set_header("X-RateLimit-Remaining", std::to_string(std::max<int64_t>(0, rate_.Remaining)));
            res.set_header("X-RateLimit-Reset", std::to_string(rate_.Reset));
            res.set_header("X-RateLimit-Used", std::to_string(rate_.Limit - std::max<int64_t>(0, rate_.Remaining)));
            res.set_header("X-RateLimit-Resource", "core");
        }
        res.set_header("X-GitHub-Api-Version-Selected", "2022-11-28");
        res.set_header("X-GitHub-Media-Type", "github.v3; format=json");
        // The request id joins the sequence number and the port in hex, so it is unique within one
        // server.
        res.set_header("X-GitHub-Request-Id", fmt::format("{:08X}:{:04X}", seq, port_));
        res.set_header("Vary", "Accept, Authorization, Cookie, X-GitHub-OTP");
        finish();
    };
}

// httplib tries routes in registration order, so the literal issues/comments and pulls/comments
// routes are added before the ([^/]+) routes that would otherwise take "comments" as a number.
void SampleGitHub::Routes() {
    auto& s = *server_;
    s.Get(R"(/repos/([^/]+)/([^/]+)/issues)",
          Wrap(kListIssues, Kind::Api, [this](const auto& req, auto& res) { ListIssues(req, res); }));
    s.Get(R"(/repos/([^/]+)/([^/]+)/issues/comments)",
          Wrap(kListRepoComments, Kind::Api, [this](const auto& req, auto& res) { ListRepoComments(req, res); }));
    s.Get(R"(/repos/([^/]+)/([^/]+)/issues/([^/]+))",
          Wrap(kGetIssue, Kind::Api, [this](const auto& req, auto& res) { GetIssue(req, res); }));
    s.Get(R"(/repos/([^/]+)/([^/]+)/issues/([^/]+)/comments)",
          Wrap(kListComments, Kind::Api, [this](const auto& req, auto& res) { ListComments(req, res); }));
    s.Get(R"(/repos/([^/]+)/([^/]+)/pulls/comments)",
          Wrap(kListRepoReviewComments, Kind::Api,
               [this](const auto& req, auto& res) { ListRepoReviewComments(req, res); }));
    s.Get(R"(/repos/([^/]+)/([^/]+)/pulls/([^/]+))",
          Wrap(kGetPull, Kind::Api, [this](const auto& req, auto& res) { GetPull(req, res); }));
    s.Get(R"(/repos/([^/]+)/([^/]+)/pulls/([^/]+)/reviews)",
          Wrap(kListReviews, Kind::Api, [this](const auto& req, auto& res) { ListReviews(req, res); }));
    s.Get(R"(/repos/([^/]+)/([^/]+)/pulls/([^/]+)/comments)",
          Wrap(kListReviewComments, Kind::Api, [this](const auto& req, auto& res) { ListReviewComments(req, res); }));
    s.Get("/rate_limit", Wrap(kRateLimit, Kind::Api, [this](const auto& req, auto& res) { RateLimit(req, res); }));
    s.Get("/user", Wrap(kUser, Kind::Api, [this](const auto& req, auto& res) { User(req, res); }));
    // Both device-flow endpoints are Kind::Oauth, so they are neither rate-limited nor charged.
    s.Post("/login/device/code",
           Wrap(kDeviceCode, Kind::Oauth, [this](const auto& req, auto& res) { DeviceCodeRequest(req, res); }));
    s.Post("/login/oauth/access_token",
           Wrap(kAccessToken, Kind::Oauth, [this](const auto& req, auto& res) { AccessTokenRequest(req, res); }));
    // Everything else is GitHub's JSON 404 (and still counted).
    s.Get(R"((?!/_control/).*)",
          Wrap("GET (other)", Kind::Api, [](const auto&, auto& res) { SendError(res, 404, "Not Found"); }));
}

void SampleGitHub::ListIssues(const httplib::Request& req, httplib::Response& res) {
    // Defaults follow GitHub: open issues, by creation time, newest first.
    const std::string state = req.has_param("state") ? Param(req, "state") : "open";
    const std::string sort = req.has_param("sort") ? Param(req, "sort") : "created";
    const std::string direction = req.has_param("direction") ? Param(req, "direction") : "desc";
    // An unknown value is rejected with 422 before the lock is taken.
    if ((state != "open" && state != "closed" && state != "all") ||
        (sort != "created" && sort != "updated" && sort != "comments") || (direction != "asc" && direction != "desc")) {
        SendError(res, 422, "Validation Failed");
        return;
    }
    std::optional<util::Time> since;
    if (req.has_param("since")) {
        auto t = util::ParseRFC3339(Param(req, "since"));
        if (!t) {
            SendError(res, 422, "Validation Failed");
            return;
        }
        since = *t;
    }
    const Paging paging = ReadPaging(req);

    std::lock_guard lock(mu_);
    const Repo* repo = FindRepo(req.matches[1].str(), req.matches[2].str());
    if (!repo) {
        SendError(res, 404, "Not Found");
        return;
    }
    std::vector<const SampleIssue*> picked;
    for (const auto& [n, issue] : repo->Issues) {
        if (state != "all" && issue.State != state) continue;
        // since keeps issues updated at or after it, since only strictly earlier ones are skipped.
        if (since && issue.UpdatedAt < *since) continue;
        picked.push_back(&issue);
    }
    // The number breaks ties, so issues with equal times have a fixed order in both directions.
    auto key = [&](const SampleIssue* i) {
        if (sort == "updated") return std::pair(i->UpdatedAt.UnixNanos(), i->Number);
        if (sort == "comments") return std::pair(static_cast<int64_t>(i->Comments.size()), i->Number);
        return std::pair(i->CreatedAt.UnixNanos(), i->Number);
    };
    std::stable_sort(picked.begin(), picked.end(), [&](const SampleIssue* a, const SampleIssue* b) {
        return direction == "asc" ? key(a) < key(b) : key(b) < key(a);
    });
    std::string out = "[";
    // Pull requests are stored as issues and appear in this list too; for example 45 matches at
    // per_page=20, page=2 send items 21 to 40, with last page 3.
    for (const SampleIssue* i : Slice(picked, paging)) {
        // Each issue's list form is built once and reused until the repository changes.
        auto [it, added] = repo->ListCache.try_emplace(i->Number);
        if (added) it->second = IssueJSONLocked(*repo, *i).dump();
        if (out.size() > 1) out += ',';
        out += it->second;
    }
    out += ']';
    if (auto link = LinkHeader(URL(), req, paging.Page, LastPage(picked.size(), paging.PerPage)); !link.empty()) {
        res.set_header("Link", link);
    }
    SendTagged(req, res, out);
}

// The answer is cached per issue and also sent with a Cache-Control header.
void SampleGitHub::GetIssue(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const Repo* repo = FindRepo(req.matches[1].str(), req.matches[2].str());
    const auto number = ParseNumber(req.matches[3].str());
    if (!repo || !number || !repo->Issues.contains(*number)) {
        SendError(res, 404, "Not Found");
        return;
    }
    const SampleIssue& issue = repo->Issues.at(*number);
    auto [cached, added] = repo->SingleCache.try_emplace(issue.Number);
    if (added) {
        json j = IssueJSONLocked(*repo, issue);
        // closed_by names the issue's author whenever the issue is closed.
        j["closed_by"] = issue.State == "closed" ? UserJSON(issue.User) : json(nullptr);
        cached->second = j.dump();
    }
    res.set_header("Cache-Control", "private, max-age=60, s-maxage=60");
    SendTagged(req, res, cached->second);
}

void SampleGitHub::ListComments(const httplib::Request& req, httplib::Response& res) {
    const Paging paging = ReadPaging(req);
    std::lock_guard lock(mu_);
    const Repo* repo = FindRepo(req.matches[1].str(), req.matches[2].str());
    const auto number = ParseNumber(req.matches[3].str());
    if (!repo || !number || !repo->Issues.contains(*number)) {
        SendError(res, 404, "Not Found");
        return;
    }
    const SampleIssue& issue = repo->Issues.at(*number);
    std::vector<const SampleComment*> all;
    for (const auto& c : issue.Comments) all.push_back(&c);
    // Comments come oldest first with the id breaking ties; this route has no sort or since
    // parameters.
    std::stable_sort(all.begin(), all.end(), [](const SampleComment* a, const SampleComment* b) {
        return std::pair(a->CreatedAt.UnixNanos(), a->ID) < std::pair(b->CreatedAt.UnixNanos(), b->ID);
    });
    json out = json::array();
    for (const SampleComment* c : Slice(all, paging)) out.push_back(CommentJSONLocked(*repo, issue, *c));
    if (auto link = LinkHeader(URL(), req, paging.Page, LastPage(all.size(), paging.PerPage)); !link.empty()) {
        res.set_header("Link", link);
    }
    SendTagged(req, res, out.dump());
}

void SampleGitHub::ListRepoComments(const httplib::Request& req, httplib::Response& res) {
    const std::string sort = req.has_param("sort") ? Param(req, "sort") : "created";
    // Repository-wide comment lists default to oldest first, unlike ListIssues.
    const std::string direction = req.has_param("direction") ? Param(req, "direction") : "asc";
    if ((sort != "created" && sort != "updated") || (direction != "asc" && direction != "desc")) {
        SendError(res, 422, "Validation Failed");
        return;
    }
    std::optional<util::Time> since;
    if (req.has_param("since")) {
        auto t = util::ParseRFC3339(Param(req, "since"));
        if (!t) {
            SendError(res, 422, "Validation Failed");
            return;
        }
        since = *t;
    }
    const Paging paging = ReadPaging(req);
    std::lock_guard lock(mu_);
    const Repo* repo = FindRepo(req.matches[1].str(), req.matches[2].str());
    if (!repo) {
        SendError(res, 404, "Not Found");
        return;
    }
    // Each comment keeps a pointer to its issue so issue_url and html_url name the right number.
    std::vector<std::pair<const SampleIssue*, const SampleComment*>> all;
    for (const auto& [n, issue] : repo->Issues) {
        for (const auto& c : issue.Comments) {
            if (since && c.UpdatedAt < *since) continue;
            all.emplace_back(&issue, &c);
        }
    }
    auto key = [&](const SampleComment* c) {
        return std::pair((sort == "updated" ? c->UpdatedAt : c->CreatedAt).UnixNanos(), c->ID);
    };
    std::stable_sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
        return direction == "asc" ? key(a.second) < key(b.second) : key(b.second) < key(a.second);
    });
    json out = json::array();
    for (const auto& [issue, c] : Slice(all, paging)) out.push_back(CommentJSONLocked(*repo, *issue, *c));
    if (auto link = LinkHeader(URL(), req, paging.Page, LastPage(all.size(), paging.PerPage)); !link.empty()) {
        res.set_header("Link", link);
    }
    SendTagged(req, res, out.dump());
}

// Sets *repo even when it returns null; a number that is not a pull request gives null, and so a
// 404.
const SampleIssue* SampleGitHub::FindPullLocked(const httplib::Request& req, const Repo** repo) const {
    *repo = FindRepo(req.matches[1].str(), req.matches[2].str());
    const auto number = ParseNumber(req.matches[3].str());
    if (!*repo || !number || !(*repo)->Issues.contains(*number) || !(*repo)->Issues.at(*number).PullRequest)
        return nullptr;
    return &(*repo)->Issues.at(*number);
}

void SampleGitHub::GetPull(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const Repo* repo = nullptr;
    const SampleIssue* pull = FindPullLocked(req, &repo);
    if (!pull) return SendError(res, 404, "Not Found");
    // Pull request answers are built fresh on each request, but still tagged for 304.
    SendTagged(req, res, PullJSONLocked(*repo, *pull).dump());
}

void SampleGitHub::ListReviews(const httplib::Request& req, httplib::Response& res) {
    const Paging paging = ReadPaging(req);
    std::lock_guard lock(mu_);
    const Repo* repo = nullptr;
    const SampleIssue* pull = FindPullLocked(req, &repo);
    if (!pull) return SendError(res, 404, "Not Found");
    std::vector<const SampleReview*> all;
    // Reviews are listed in the order they were added.
    for (const auto& r : pull->Reviews) all.push_back(&r);
    json out = json::array();
    for (const SampleReview* r : Slice(all, paging)) out.push_back(ReviewJSONLocked(*repo, *pull, *r));
    if (auto link = LinkHeader(URL(), req, paging.Page, LastPage(all.size(), paging.PerPage)); !link.empty()) {
        res.set_header("Link", link);
    }
    SendTagged(req, res, out.dump());
}

void SampleGitHub::ListReviewComments(const httplib::Request& req, httplib::Response& res) {
    const Paging paging = ReadPaging(req);
    std::lock_guard lock(mu_);
    const Repo* repo = nullptr;
    const SampleIssue* pull = FindPullLocked(req, &repo);
    if (!pull) return SendError(res, 404, "Not Found");
    std::vector<const SampleReviewComment*> all;
    for (const auto& c : pull->ReviewComments) all.push_back(&c);
    std::stable_sort(all.begin(), all.end(), [](const SampleReviewComment* a, const SampleReviewComment* b) {
        return std::pair(a->CreatedAt.UnixNanos(), a->ID) < std::pair(b->CreatedAt.UnixNanos(), b->ID);
    });
    json out = json::array();
    for (const SampleReviewComment* c : Slice(all, paging)) out.push_back(ReviewCommentJSONLocked(*repo, *pull, *c));
    if (auto link = LinkHeader(URL(), req, paging.Page, LastPage(all.size(), paging.PerPage)); !link.empty()) {
        res.set_header("Link", link);
    }
    SendTagged(req, res, out.dump());
}

void SampleGitHub::ListRepoReviewComments(const httplib::Request& req, httplib::Response& res) {
    const std::string sort = req.has_param("sort") ? Param(req, "sort") : "created";
    const std::string direction = req.has_param("direction") ? Param(req, "direction") : "asc";
    if ((sort != "created" && sort != "updated") || (direction != "asc" && direction != "desc")) {
        SendError(res, 422, "Validation Failed");
        return;
    }
    std::optional<util::Time> since;
    if (req.has_param("since")) {
        auto t = util::ParseRFC3339(Param(req, "since"));
        if (!t) {
            SendError(res, 422, "Validation Failed");
            return;
        }
        since = *t;
    }
    const Paging paging = ReadPaging(req);
    std::lock_guard lock(mu_);
    const Repo* repo = FindRepo(req.matches[1].str(), req.matches[2].str());
    if (!repo) {
        SendError(res, 404, "Not Found");
        return;
    }
    std::vector<std::pair<const SampleIssue*, const SampleReviewComment*>> all;
    for (const auto& [n, issue] : repo->Issues) {
        for (const auto& c : issue.ReviewComments) {
            if (since && c.UpdatedAt < *since) continue;
            all.emplace_back(&issue, &c);
        }
    }
    auto key = [&](const SampleReviewComment* c) {
        return std::pair((sort == "updated" ? c->UpdatedAt : c->CreatedAt).UnixNanos(), c->ID);
    };
    std::stable_sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
        return direction == "asc" ? key(a.second) < key(b.second) : key(b.second) < key(a.second);
    });
    json out = json::array();
    for (const auto& [pull, c] : Slice(all, paging)) out.push_back(ReviewCommentJSONLocked(*repo, *pull, *c));
    if (auto link = LinkHeader(URL(), req, paging.Page, LastPage(all.size(), paging.PerPage)); !link.empty()) {
        res.set_header("Link", link);
    }
    SendTagged(req, res, out.dump());
}

// Only core reflects the simulated state; the other resources are fixed, and rate repeats core.
void SampleGitHub::RateLimit(const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const int64_t remaining = std::max<int64_t>(0, rate_.Remaining);
    const json core{
        {"limit", rate_.Limit}, {"used", rate_.Limit - remaining}, {"remaining", remaining}, {"reset", rate_.Reset}};
    const json search{{"limit", 30}, {"used", 0}, {"remaining", 30}, {"reset", rate_.Reset}};
    SendJSON(res, 200,
             json{{"resources",
                   json{{"core", core},
                        {"search", search},
                        {"graphql", json{{"limit", 5000}, {"used", 0}, {"remaining", 5000}, {"reset", rate_.Reset}}},
                        {"integration_manifest",
                         json{{"limit", 5000}, {"used", 0}, {"remaining", 5000}, {"reset", rate_.Reset}}}}},
                  {"rate", core}});
}

void SampleGitHub::User(const httplib::Request& req, httplib::Response& res) {
    const std::string token = RequestToken(req);
    std::lock_guard lock(mu_);
    auto it = tokens_.find(token);
    // An empty token reaches this check, since Wrap lets anonymous requests through, and is
    // refused with 401.
    if (token.empty() || it == tokens_.end()) {
        SendError(res, 401, "Requires authentication");
        return;
    }
    json j = UserJSON(it->second);
    j["name"] = nullptr;
    j["company"] = nullptr;
    j["blog"] = "";
    j["location"] = nullptr;
    j["email"] = nullptr;
    j["hireable"] = nullptr;
    j["bio"] = nullptr;
    j["twitter_username"] = nullptr;
    j["public_repos"] = 0;
    j["public_gists"] = 0;
    j["followers"] = 0;
    j["following"] = 0;
    j["created_at"] = "2011-01-25T18:44:36Z";
    j["updated_at"] = "2024-01-01T00:00:00Z";
    SendJSON(res, 200, j);
}

void SampleGitHub::DeviceCodeRequest(const httplib::Request& req, httplib::Response& res) {
    const std::string clientID = Param(req, "client_id");
    // A missing client_id fails before the lock is taken or any code is created.
    if (clientID.empty()) {
        SendOauth(req, res, OauthError({"unauthorized_client", "The client_id is missing."}, 0));
        return;
    }
    std::lock_guard lock(mu_);
    const std::string code = NewSecret("");
    // The user code is the first 8 characters of a separate secret, uppercased and shown as
    // XXXX-XXXX.
    std::string user = NewSecret("").substr(0, 8);
    for (auto& c : user) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    deviceCodes_[code] = DeviceCode{
        .Scope = Param(req, "scope"),
        .Expires = util::Time::Now().Add(std::chrono::seconds(deviceFlow_.ExpiresIn)),
    };
    json j{{"device_code", code},
           {"user_code", user.substr(0, 4) + "-" + user.substr(4)},
           {"verification_uri", URL() + "/login/device"},
           {"expires_in", deviceFlow_.ExpiresIn}};
    // interval is sent only when set above 0.
    if (deviceFlow_.Interval > 0) j["interval"] = deviceFlow_.Interval;
    SendOauth(req, res, j);
}

void SampleGitHub::AccessTokenRequest(const httplib::Request& req, httplib::Response& res) {
    const std::string grant = Param(req, "grant_type");
    std::lock_guard lock(mu_);
    // Clients are told to poll no faster than every 5 seconds, whatever the settings say.
    const int interval = std::max(deviceFlow_.Interval, 5);
    auto issue = [&](const std::string& login, const std::string& scope) {
        const bool expiring = deviceFlow_.TokenExpiresIn > 0;
        // The access token is registered at once, so it authenticates API requests right away;
        // expiring tokens get one prefix and non-expiring ones another.
        const std::string access = NewSecret(expiring ? "ghu_" : "gho_");
        tokens_[access] = login;
        std::string scopes = scope;
        // Space-separated requested scopes come back comma-separated.
        std::replace(scopes.begin(), scopes.end(), ' ', ',');
        json j{{"access_token", access}, {"token_type", "bearer"}, {"scope", scopes}};
        // A refresh token is issued only when access tokens expire.
        if (expiring) {
            const std::string refresh = NewSecret("ghr_");
            refreshTokens_[refresh] = login;
            j["expires_in"] = deviceFlow_.TokenExpiresIn;
            j["refresh_token"] = refresh;
            if (deviceFlow_.RefreshTokenExpiresIn > 0)
                j["refresh_token_expires_in"] = deviceFlow_.RefreshTokenExpiresIn;
        }
        SendOauth(req, res, j);
    };

    if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
        auto it = deviceCodes_.find(Param(req, "device_code"));
        // An unknown code and a code already exchanged get the same error.
        if (it == deviceCodes_.end() || it->second.Used) {
            SendOauth(req, res,
                      OauthError({"incorrect_device_code", "The device_code provided is not valid."}, interval));
            return;
        }
        if (util::Time::Now() > it->second.Expires) {
            SendOauth(req, res, OauthError({"expired_token", "The device_code has expired."}, interval));
            return;
        }
        // Steps are shared by all device codes and used one per poll; with steps
        // ["authorization_pending", "slow_down"] the first poll is pending, the second gets
        // slow_down and the third gets a token.
        if (deviceStep_ < deviceFlow_.Steps.size()) {
            const DeviceFlowStep step = deviceFlow_.Steps[deviceStep_++];
            if (!step.Error.empty()) {
                SendOauth(req, res, OauthError(step, interval));
                return;
            }
        }
        // An empty step, or no step left, approves the code and marks it used.
        it->second.Used = true;
        issue(deviceFlow_.Login, it->second.Scope);
        return;
    }
    if (grant == "refresh_token") {
        // A scripted step is used before the token is looked up, so its error comes back even for
        // an unknown refresh token.
        if (refreshStep_ < deviceFlow_.RefreshSteps.size()) {
            const DeviceFlowStep step = deviceFlow_.RefreshSteps[refreshStep_++];
            if (!step.Error.empty()) {
                SendOauth(req, res, OauthError(step, interval));
                return;
            }
        }
        auto it = refreshTokens_.find(Param(req, "refresh_token"));
        if (it == refreshTokens_.end()) {
            SendOauth(req, res,
                      OauthError({"bad_refresh_token", "The refresh token passed is incorrect or expired."}, interval));
            return;
        }
        const std::string login = it->second;
        // A refresh token works once; the new answer carries a fresh access and refresh pair.
        refreshTokens_.erase(it);
        issue(login, "repo,read:org,read:project");
        return;
    }
    // Any other grant_type, including a missing one, is unsupported.
    SendOauth(req, res, OauthError({"unsupported_grant_type", "The grant type is not supported."}, interval));
}

// ---------------------------------------------------------------- control

void SampleGitHub::ControlRoutes() {
    // Control routes are not wrapped, so they are never counted, delayed, failed or rate-limited.
    auto& s = *server_;
    // Every control request is a POST with a JSON object body (or a GET
    // for the observations); answers are JSON.
    auto control = [this](std::function<Result<json>(const nlohmann::json&)> fn) {
        return [fn](const httplib::Request& req, httplib::Response& res) {
            // An empty body reads as {}, so routes without required fields accept a bare POST.
            nlohmann::json body =
                req.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(req.body, nullptr, false);
            // Bad JSON or a non-object gives 400 with an error member; a failing fn does too, and
            // success sends its JSON with 200.
            if (body.is_discarded() || !body.is_object()) {
                SendJSON(res, 400, json{{"error", "the body must be a JSON object"}});
                return;
            }
            auto r = fn(body);
            if (!r) {
                SendJSON(res, 400, json{{"error", r.error().message()}});
                return;
            }
            SendJSON(res, 200, *r);
        };
    };
    // A missing repo field falls back to empty text, which SplitRepo then rejects.
    auto repoOf = [](const nlohmann::json& b) -> Result<std::pair<std::string, std::string>> {
        auto full = ReadString(b, "repo");
        if (!full) return Fail(full.error());
        return SplitRepo(*full);
    };
    auto numberOf = [](const nlohmann::json& b) -> Result<int64_t> {
        if (!b.contains("number") || !b["number"].is_number_integer()) return Fail(Error("number is required"));
        return b["number"].get<int64_t>();
    };

    // The body is the whole seed, so this replaces all state just as SeedFile does.
    s.Post("/_control/seed", control([this](const nlohmann::json& b) -> Result<json> {
               if (auto st = Seed(b); !st) return Fail(st.error());
               return json::object();
           }));
    // The body holds the issue's seed form beside repo; the repository is created when missing.
    s.Post("/_control/issues/add", control([this, repoOf](const nlohmann::json& b) -> Result<json> {
               auto repo = repoOf(b);
               if (!repo) return Fail(repo.error());
               auto issue = DecodeSampleIssue(b);
               if (!issue) return Fail(issue.error());
               return json{{"number", AddIssue(repo->first, repo->second, std::move(*issue))}};
           }));
    s.Post("/_control/issues/edit", control([this, repoOf, numberOf](const nlohmann::json& b) -> Result<json> {
               auto repo = repoOf(b);
               if (!repo) return Fail(repo.error());
               auto number = numberOf(b);
               if (!number) return Fail(number.error());
               IssueEdit edit;
               // Only keys present are applied; a null text value reads as empty, so "milestone":
               // null clears the milestone.
               for (auto [key, field] : {std::pair{"title", &edit.Title}, std::pair{"body", &edit.Body},
                                         std::pair{"state", &edit.State}, std::pair{"milestone", &edit.Milestone}}) {
                   if (!b.contains(key)) continue;
                   auto v = ReadString(b, key);
                   if (!v) return Fail(v.error());
                   *field = *v;
               }
               for (auto [key, field] : {std::pair{"labels", &edit.Labels}, std::pair{"assignees", &edit.Assignees}}) {
                   if (!b.contains(key)) continue;
                   auto v = ReadStrings(b, key);
                   if (!v) return Fail(v.error());
                   *field = *v;
               }
               if (b.contains("updated_at")) {
                   auto t = ReadTime(b, "updated_at");
                   if (!t) return Fail(t.error());
                   edit.UpdatedAt = *t;
               }
               if (auto st = EditIssue(repo->first, repo->second, *number, edit); !st) return Fail(st.error());
               return json::object();
           }));
    s.Post("/_control/issues/close", control([this, repoOf, numberOf](const nlohmann::json& b) -> Result<json> {
               auto repo = repoOf(b);
               if (!repo) return Fail(repo.error());
               auto number = numberOf(b);
               if (!number) return Fail(number.error());
               if (auto st = CloseIssue(repo->first, repo->second, *number); !st) return Fail(st.error());
               return json::object();
           }));
    s.Post("/_control/comments/add", control([this, repoOf, numberOf](const nlohmann::json& b) -> Result<json> {
               auto repo = repoOf(b);
               if (!repo) return Fail(repo.error());
               auto number = numberOf(b);
               if (!number) return Fail(number.error());
               SampleComment c;
               auto user = ReadString(b, "user", "octocat");
               auto body = ReadString(b, "body");
               // Without created_at the comment gets the zero time, which AddComment replaces with
               // now.
               auto at = ReadTime(b, "created_at");
               if (!user || !body || !at) return Fail(!user ? user.error() : !body ? body.error() : at.error());
               c.User = *user;
               c.Body = *body;
               c.CreatedAt = *at;
               auto id = AddComment(repo->first, repo->second, *number, std::move(c));
               if (!id) return Fail(id.error());
               return json{{"id", *id}};
           }));
    // The same object supplies repo, number and the review fields; repo and number are ignored by
    // the review decoder.
    s.Post("/_control/pulls/reviews/add", control([this, repoOf, numberOf](const nlohmann::json& b) -> Result<json> {
               auto repo = repoOf(b);
               if (!repo) return Fail(repo.error());
               auto number = numberOf(b);
               if (!number) return Fail(number.error());
               auto review = DecodeSampleReview(b);
               if (!review) return Fail(review.error());
               auto id = AddReview(repo->first, repo->second, *number, std::move(*review));
               if (!id) return Fail(id.error());
               return json{{"id", *id}};
           }));
    s.Post("/_control/pulls/comments/add", control([this, repoOf, numberOf](const nlohmann::json& b) -> Result<json> {
               auto repo = repoOf(b);
               if (!repo) return Fail(repo.error());
               auto number = numberOf(b);
               if (!number) return Fail(number.error());
               auto comment = DecodeSampleReviewComment(b);
               if (!comment) return Fail(comment.error());
               auto id = AddReviewComment(repo->first, repo->second, *number, std::move(*comment));
               if (!id) return Fail(id.error());
               return json{{"id", *id}};
           }));
    // No time is read from the body, so the merge is stamped with now.
    s.Post("/_control/pulls/merge", control([this, repoOf, numberOf](const nlohmann::json& b) -> Result<json> {
               auto repo = repoOf(b);
               if (!repo) return Fail(repo.error());
               auto number = numberOf(b);
               if (!number) return Fail(number.error());
               if (auto st = MergePull(repo->first, repo->second, *number); !st) return Fail(st.error());
               return json::object();
           }));
    s.Post("/_control/comments/edit", control([this, repoOf](const nlohmann::json& b) -> Result<json> {
               auto repo = repoOf(b);
               if (!repo) return Fail(repo.error());
               if (!b.contains("id") || !b["id"].is_number_integer()) return Fail(Error("id is required"));
               auto body = ReadString(b, "body");
               if (!body) return Fail(body.error());
               if (auto st = EditComment(repo->first, repo->second, b["id"].get<int64_t>(), *body); !st)
                   return Fail(st.error());
               return json::object();
           }));
    s.Post("/_control/comments/delete", control([this, repoOf](const nlohmann::json& b) -> Result<json> {
               auto repo = repoOf(b);
               if (!repo) return Fail(repo.error());
               if (!b.contains("id") || !b["id"].is_number_integer()) return Fail(Error("id is required"));
               if (auto st = DeleteComment(repo->first, repo->second, b["id"].get<int64_t>()); !st)
                   return Fail(st.error());
               return json::object();
           }));
    s.Post("/_control/tokens", control([this](const nlohmann::json& b) -> Result<json> {
               auto token = ReadString(b, "token");
               auto login = ReadString(b, "login", "octocat");
               // An empty token is refused, and login falls back to the default when missing.
               if (!token || !login || token->empty()) return Fail(Error("token and login are required"));
               AddToken(*token, *login);
               return json::object();
           }));
    s.Post("/_control/device_flow", control([this](const nlohmann::json& b) -> Result<json> {
               // The current settings are copied under the lock and then overlaid, so fields the
               // body omits keep their values.
               DeviceFlowSettings current;
               {
                   std::lock_guard lock(mu_);
                   current = deviceFlow_;
               }
               auto f = DecodeDeviceFlow(b, current);
               if (!f) return Fail(f.error());
               SetDeviceFlow(*f);
               return json::object();
           }));
    s.Post("/_control/failures", control([this](const nlohmann::json& b) -> Result<json> {
               auto path = ReadString(b, "path");
               if (!path || path->empty() || !b.contains("status") || !b["status"].is_number_integer()) {
                   return Fail(Error("path and status are required"));
               }
               // count defaults to one failure.
               const int count = b.contains("count") && b["count"].is_number_integer() ? b["count"].get<int>() : 1;
               InjectFailure(*path, b["status"].get<int>(), count);
               return json::object();
           }));
    s.Post("/_control/latency", control([this](const nlohmann::json& b) -> Result<json> {
               if (!b.contains("ms") || !b["ms"].is_number_integer()) return Fail(Error("ms is required"));
               SetLatency(std::chrono::milliseconds(b["ms"].get<int64_t>()));
               return json::object();
           }));
    s.Post("/_control/rate_limit", control([this](const nlohmann::json& b) -> Result<json> {
               // Starts from the current state, so {"remaining": 0} alone makes the next counted
               // API request get 403 until reset has passed.
               RateLimitState st;
               {
                   std::lock_guard lock(mu_);
                   st = rate_;
               }
               try {
                   if (b.contains("limit")) st.Limit = b["limit"].get<int64_t>();
                   if (b.contains("remaining")) st.Remaining = b["remaining"].get<int64_t>();
                   if (b.contains("reset")) st.Reset = b["reset"].get<int64_t>();
               } catch (const nlohmann::json::exception& e) {
                   return Fail(Errorf("invalid rate limit: {}", e.what()));
               }
               SetRateLimit(st);
               return json::object();
           }));
    s.Post("/_control/retry_after", control([this](const nlohmann::json& b) -> Result<json> {
               if (!b.contains("seconds") || !b["seconds"].is_number_integer()) {
                   return Fail(Error("seconds is required"));
               }
               // status defaults to 429.
               const int status =
                   b.contains("status") && b["status"].is_number_integer() ? b["status"].get<int>() : 429;
               SetRetryAfter(status, b["seconds"].get<int>());
               return json::object();
           }));
    s.Post("/_control/counts/reset", control([this](const nlohmann::json&) -> Result<json> {
               ResetCounts();
               return json::object();
           }));
    // Each getter takes mu_ on its own, so under concurrent traffic the figures are not one
    // snapshot.
    s.Get("/_control/counts", [this](const httplib::Request&, httplib::Response& res) {
        json routes = json::object();
        for (const auto& [k, v] : RequestCounts()) routes[k] = v;
        SendJSON(res, 200,
                 json{{"routes", routes},
                      {"total", TotalRequests()},
                      {"charged", ChargedRequests()},
                      {"not_charged", UnchargedRequests()}});
    });
}

}  // namespace ruvo::sample
