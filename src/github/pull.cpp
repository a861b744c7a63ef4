/*
 * Turns GitHub REST answers for a pull request into plain records, merges them with the issue side
 * into an item file, and encodes and decodes that file as JSON. The converters read every field
 * through lenient helpers that fall back to empty values, so they have no error path. Encoding and
 * decoding share one member list per record, walked by members::Writer on output and by the local
 * MemberReader on input, so names and order stay in step. The reader stops at the first bad member
 * and keeps that error.
 */
#include "github/pull.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "github/item_members.hpp"
#include "util/errorf.hpp"
#include "util/json.hpp"

namespace ruvo::github {

// ---------------------------------------------------------------------------
// REST answers

namespace {

// Returns null for a non-object as well as for an absent key, so callers can pass nested values
// such as array elements without checking their type first.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string TextAt(const nlohmann::json& obj, std::string_view key) {
    const auto* v = Member(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t IntAt(const nlohmann::json& obj, std::string_view key) {
    const auto* v = Member(obj, key);
    // A float or a numeric string counts as missing and gives 0, not a rounded value.
    return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

bool BoolAt(const nlohmann::json& obj, std::string_view key) {
    const auto* v = Member(obj, key);
    // Only a real true gives true; null, a missing key or the string "true" give false.
    return v && v->is_boolean() && v->get<bool>();
}

util::Time TimeAt(const nlohmann::json& obj, std::string_view key) {
    // An absent or unparsable timestamp gives the zero Time, the same value as a missing field.
    auto t = util::ParseRFC3339(TextAt(obj, key));
    return t ? *t : util::Time{};
}

std::string LoginAt(const nlohmann::json& obj, std::string_view key) {
    const auto* user = Member(obj, key);
    return user && user->is_object() ? TextAt(*user, "login") : std::string();
}

}  // namespace

PullDetail ConvertPullDetail(const nlohmann::json& answer) {
    PullDetail d;
    d.Number = IntAt(answer, "number");
    d.State = TextAt(answer, "state");
    d.Draft = BoolAt(answer, "draft");
    d.Merged = BoolAt(answer, "merged");
    if (const auto* reviewers = Member(answer, "requested_reviewers"); reviewers && reviewers->is_array()) {
        // Each element's login is pushed even when empty, so a reviewer entry that is not an
        // object still holds a place as an empty string.
        for (const auto& r : *reviewers) d.RequestedReviewers.push_back(TextAt(r, "login"));
    }
    // A base or head that is not an object leaves the branch empty, since TextAt returns empty
    // text for non-objects.
    if (const auto* base = Member(answer, "base")) d.Base = TextAt(*base, "ref");
    if (const auto* head = Member(answer, "head")) d.Head = TextAt(*head, "ref");
    d.ClosedAt = TimeAt(answer, "closed_at");
    d.MergedAt = TimeAt(answer, "merged_at");
    // A merged pull request says so by its merge time as well.
    if (!d.MergedAt.IsZero()) d.Merged = true;
    d.ReviewCommentCount = IntAt(answer, "review_comments");
    return d;
}

PullReview ConvertReview(const nlohmann::json& answer) {
    return PullReview{.ID = IntAt(answer, "id"),
                      .Author = LoginAt(answer, "user"),
                      .State = TextAt(answer, "state"),
                      .Body = TextAt(answer, "body"),
                      .SubmittedAt = TimeAt(answer, "submitted_at")};
}

ReviewComment ConvertReviewComment(const nlohmann::json& answer) {
    ReviewComment c;
    c.ID = IntAt(answer, "id");
    c.ReviewID = IntAt(answer, "pull_request_review_id");
    c.InReplyTo = IntAt(answer, "in_reply_to_id");
    c.Author = LoginAt(answer, "user");
    c.Body = TextAt(answer, "body");
    c.Path = TextAt(answer, "path");
    c.Line = IntAt(answer, "line");
    c.OriginalLine = IntAt(answer, "original_line");
    c.DiffHunk = TextAt(answer, "diff_hunk");
    // Unlike BoolAt, a missing or non-boolean resolved member leaves the optional empty rather
    // than false, keeping "unknown" apart from "unresolved".
    if (const auto* r = Member(answer, "resolved"); r && r->is_boolean()) c.Resolved = r->get<bool>();
    c.CreatedAt = TimeAt(answer, "created_at");
    c.UpdatedAt = TimeAt(answer, "updated_at");
    return c;
}

int64_t PullNumberFromURL(std::string_view url) {
    const auto slash = url.rfind('/');
    // Example: ".../repos/o/r/pulls/42" splits at the last slash into a prefix ending in "/pulls"
    // and "42", giving 42; a trailing slash leaves no digits and gives 0, as does an issues URL.
    if (slash == std::string_view::npos || !url.substr(0, slash).ends_with("/pulls")) return 0;
    const std::string_view digits = url.substr(slash + 1);
    // At most 18 digits fit the accumulation below without overflowing int64, whose largest value
    // has 19 digits; longer runs give 0.
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    int64_t n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

GitHubPullItemFile NewGitHubPullItemFile(const Issue& issue, const PullDetail& detail,
                                         const std::vector<Comment>& comments, std::vector<PullReview> reviews,
                                         std::vector<ReviewComment> reviewComments) {
    GitHubPullItemFile f;
    // The local time of building the record, not a time taken from any answer.
    f.FetchedAt = util::Time::NowLocal();
    f.Number = issue.Number;
    f.Title = issue.Title;
    // State, creation and update times and the text come from the issue; ClosedAt, MergedAt and
    // the flags come from the pull request's own answer.
    f.State = issue.State;
    f.Draft = detail.Draft;
    f.Merged = detail.Merged;
    f.Author = issue.Author;
    f.Labels = issue.Labels;
    f.Assignees = issue.Assignees;
    f.RequestedReviewers = detail.RequestedReviewers;
    f.Milestone = issue.Milestone;
    f.Base = detail.Base;
    f.Head = detail.Head;
    f.URL = issue.URL;
    f.CreatedAt = issue.CreatedAt;
    f.UpdatedAt = issue.UpdatedAt;
    f.ClosedAt = detail.ClosedAt;
    f.MergedAt = detail.MergedAt;
    f.Body = issue.Body;
    f.Comments.reserve(comments.size());
    for (const auto& c : comments) f.Comments.push_back({c.ID, c.Author, c.Body, c.CreatedAt, c.UpdatedAt});
    // Sorts by time with the ID breaking ties: two reviews submitted at the same instant with IDs
    // 9 and 4 come out as 4 then 9. Conversation comments keep the order given.
    std::stable_sort(reviews.begin(), reviews.end(), [](const PullReview& a, const PullReview& b) {
        return std::pair(a.SubmittedAt, a.ID) < std::pair(b.SubmittedAt, b.ID);
    });
    std::stable_sort(reviewComments.begin(), reviewComments.end(), [](const ReviewComment& a, const ReviewComment& b) {
        return std::pair(a.CreatedAt, a.ID) < std::pair(b.CreatedAt, b.ID);
    });
    f.Reviews = std::move(reviews);
    f.ReviewComments = std::move(reviewComments);
    return f;
}

// ---------------------------------------------------------------------------
// The item file's members

namespace {

using members::Zero;

// The members of a pull request's item file, in the order they are written.
// `io` is a members::Writer or a MemberReader: the encoder and the decoder
// both walk these lists, so each member is named once.
template <class IO, class Review>
void reviewMembers(IO& io, Review& r) {
    // The Zero argument only matters to the encoder; MemberReader accepts and ignores it.
    io.Int("id", r.ID, Zero::Written);
    io.Text("author", r.Author);
    io.Text("state", r.State);
    io.Text("body", r.Body);
    io.Time("submitted_at", r.SubmittedAt);
}

// resolved goes through OptionalBool, so a decoded file keeps an unknown resolution as an empty
// optional.
template <class IO, class Comment>
void reviewCommentMembers(IO& io, Comment& c) {
    io.Int("id", c.ID, Zero::Written);
    io.Int("review_id", c.ReviewID);
    io.Int("in_reply_to", c.InReplyTo);
    io.Text("author", c.Author);
    io.Text("path", c.Path);
    io.Int("line", c.Line);
    io.Int("original_line", c.OriginalLine);
    io.Text("diff_hunk", c.DiffHunk);
    io.OptionalBool("resolved", c.Resolved);
    io.Text("body", c.Body);
    io.Time("created_at", c.CreatedAt, Zero::Written);
    io.Time("updated_at", c.UpdatedAt, Zero::Written);
}

template <class IO, class File>
void pullFileMembers(IO& io, File& f) {
    io.Time("fetched_at", f.FetchedAt, Zero::Written);
    io.Int("number", f.Number, Zero::Written);
    io.Text("title", f.Title, Zero::Written);
    io.Text("state", f.State, Zero::Written);
    io.Bool("draft", f.Draft);
    io.Bool("merged", f.Merged);
    io.Text("author", f.Author);
    io.TextList("labels", f.Labels);
    io.TextList("assignees", f.Assignees);
    io.TextList("requested_reviewers", f.RequestedReviewers);
    io.Text("milestone", f.Milestone);
    io.Text("base", f.Base);
    io.Text("head", f.Head);
    io.Text("url", f.URL);
    io.Time("created_at", f.CreatedAt, Zero::Written);
    io.Time("updated_at", f.UpdatedAt, Zero::Written);
    io.Time("closed_at", f.ClosedAt);
    io.Time("merged_at", f.MergedAt);
    io.Text("body", f.Body);
    // Conversation comments reuse members::IssueComment, so they are encoded exactly like an issue
    // file's comments.
    io.Objects("comments", f.Comments, [](auto& inner, auto& c) { members::IssueComment(inner, c); });
    io.Objects("reviews", f.Reviews, [](auto& inner, auto& r) { reviewMembers(inner, r); });
    io.Objects("review_comments", f.ReviewComments, [](auto& inner, auto& c) { reviewCommentMembers(inner, c); });
}

}  // namespace

// Runs the shared member list against a members::Writer inside one object; Take hands back the
// finished text.
std::string EncodePullItemFile(const GitHubPullItemFile& f, int indent) {
    util::JsonWriter w(indent);
    w.BeginObject();
    members::Writer writer(w);
    pullFileMembers(writer, f);
    w.EndObject();
    return w.Take();
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

// Reads the members of one object into fields; the first member of the
// wrong type stops it with an error naming the member. null leaves a field
// as it was.
class MemberReader {
public:
    // where_ is the dotted path of enclosing members, put before keys in error messages; the top
    // level uses an empty one.
    explicit MemberReader(const nlohmann::json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

    const Status& Result() const { return status_; }

    void Text(const char* key, std::string& out, Zero /*zero*/ = Zero::Omitted) {
        if (const auto* v = Get(key, nlohmann::json::value_t::string)) out = v->get<std::string>();
    }
    void Int(const char* key, int64_t& out, Zero /*zero*/ = Zero::Omitted) {
        const auto* v = Find(key);
        if (!v) return;
        // Integers are checked here rather than through Get because nlohmann stores them as signed
        // or unsigned, so one value_t would reject valid non-negative numbers, while floats must
        // still fail.
        if (!v->is_number_integer()) return Wrong(key);
        out = v->get<int64_t>();
    }
    void Bool(const char* key, bool& out) {
        if (const auto* v = Get(key, nlohmann::json::value_t::boolean)) out = v->get<bool>();
    }
    void OptionalBool(const char* key, std::optional<bool>& out) {
        if (const auto* v = Get(key, nlohmann::json::value_t::boolean)) out = v->get<bool>();
    }
    void Time(const char* key, util::Time& out, Zero /*zero*/ = Zero::Omitted) {
        std::string text;
        // Text does the type check, so a non-string time fails as a wrong type, while an empty
        // string counts as no time and keeps the field's value.
        Text(key, text);
        if (text.empty()) return;
        auto t = util::ParseRFC3339(text);
        // A bad submitted_at inside reviews reports "invalid time in reviews.submitted_at".
        if (!t) return Fail(fmt::format("invalid time in {}{}", where_, key));
        out = *t;
    }
    void TextList(const char* key, std::vector<std::string>& out) {
        const auto* v = Get(key, nlohmann::json::value_t::array);
        if (!v) return;
        // A present array replaces the field's contents rather than appending to them; null
        // elements become empty strings.
        out.clear();
        for (const auto& e : *v) {
            if (e.is_null()) {
                out.emplace_back();
            } else if (e.is_string()) {
                out.push_back(e.get<std::string>());
            } else {
                return Wrong(key);
            }
        }
    }
    // The elements of an array of objects, each read by `walk`.
    template <typename T, typename Walk>
    void Objects(const char* key, std::vector<T>& out, Walk&& walk) {
        const auto* v = Get(key, nlohmann::json::value_t::array);
        if (!v) return;
        out.clear();
        for (const auto& e : *v) {
            if (!e.is_object()) return Wrong(key);
            // Each element gets its own reader whose path adds this key, so errors read like
            // "member review_comments.id has the wrong type"; its first failure is copied up and
            // ends the loop.
            MemberReader inner(e, where_ + key + ".");
            walk(inner, out.emplace_back());
            if (!inner.Result()) {
                status_ = inner.Result();
                return;
            }
        }
    }

private:
    const nlohmann::json* Find(const char* key) {
        // Once an error is recorded, every lookup returns null, so the rest of the walk does
        // nothing and the first error is the one reported.
        if (!status_) return nullptr;
        auto it = obj_.find(key);
        if (it == obj_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    const nlohmann::json* Get(const char* key, nlohmann::json::value_t type) {
        const auto* v = Find(key);
        if (!v) return nullptr;
        if (v->type() != type) {
            Wrong(key);
            return nullptr;
        }
        return v;
    }
    void Wrong(const char* key) { Fail(fmt::format("member {}{} has the wrong type", where_, key)); }
    void Fail(std::string msg) {
        // Keeps only the first failure; later ones are dropped.
        if (status_) status_ = ruvo::Fail(Error(std::move(msg)));
    }

    const nlohmann::json& obj_;
    const std::string where_;
    Status status_;
};

}  // namespace

Result<GitHubPullItemFile> DecodePullItemFile(std::string_view data) {
    auto doc = util::ParseJSON(data);
    if (!doc) return Fail(doc.error());
    if (!doc->is_object()) return Fail("item file is not a JSON object");
    GitHubPullItemFile f;
    MemberReader r(*doc, "");
    // The same member list the encoder walks, so a member added there is read back without a
    // separate change here.
    pullFileMembers(r, f);
    if (!r.Result()) return Fail(r.Result().error());
    return f;
}

}  // namespace ruvo::github
