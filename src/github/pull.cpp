#include "github/pull.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/errorf.hpp"
#include "util/json.hpp"

namespace ruvo::github {

// ---------------------------------------------------------------------------
// REST answers

namespace {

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
    return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

bool BoolAt(const nlohmann::json& obj, std::string_view key) {
    const auto* v = Member(obj, key);
    return v && v->is_boolean() && v->get<bool>();
}

util::Time TimeAt(const nlohmann::json& obj, std::string_view key) {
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
        for (const auto& r : *reviewers) d.RequestedReviewers.push_back(TextAt(r, "login"));
    }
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
    if (const auto* r = Member(answer, "resolved"); r && r->is_boolean()) c.Resolved = r->get<bool>();
    c.CreatedAt = TimeAt(answer, "created_at");
    c.UpdatedAt = TimeAt(answer, "updated_at");
    return c;
}

int64_t PullNumberFromURL(std::string_view url) {
    const auto slash = url.rfind('/');
    if (slash == std::string_view::npos || !url.substr(0, slash).ends_with("/pulls")) return 0;
    const std::string_view digits = url.substr(slash + 1);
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
    f.FetchedAt = util::Time::NowLocal();
    f.Number = issue.Number;
    f.Title = issue.Title;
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
// Encoding

namespace {

void WriteList(util::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    w.Key(key).BeginArray();
    for (const auto& s : list) w.String(s);
    w.EndArray();
}

void WriteText(util::JsonWriter& w, std::string_view key, const std::string& text) {
    if (!text.empty()) w.Key(key).String(text);
}

void WriteTime(util::JsonWriter& w, std::string_view key, const util::Time& t) {
    if (!t.IsZero()) w.Key(key).TimeValue(t);
}

void WriteInt(util::JsonWriter& w, std::string_view key, int64_t v) {
    if (v != 0) w.Key(key).Int(v);
}

}  // namespace

std::string EncodePullItemFile(const GitHubPullItemFile& f, int indent) {
    util::JsonWriter w(indent);
    w.BeginObject();
    w.Key("fetched_at").TimeValue(f.FetchedAt);
    w.Key("number").Int(f.Number);
    w.Key("title").String(f.Title);
    w.Key("state").String(f.State);
    if (f.Draft) w.Key("draft").Bool(true);
    if (f.Merged) w.Key("merged").Bool(true);
    WriteText(w, "author", f.Author);
    WriteList(w, "labels", f.Labels);
    WriteList(w, "assignees", f.Assignees);
    WriteList(w, "requested_reviewers", f.RequestedReviewers);
    WriteText(w, "milestone", f.Milestone);
    WriteText(w, "base", f.Base);
    WriteText(w, "head", f.Head);
    WriteText(w, "url", f.URL);
    w.Key("created_at").TimeValue(f.CreatedAt);
    w.Key("updated_at").TimeValue(f.UpdatedAt);
    WriteTime(w, "closed_at", f.ClosedAt);
    WriteTime(w, "merged_at", f.MergedAt);
    WriteText(w, "body", f.Body);
    if (!f.Comments.empty()) {
        w.Key("comments").BeginArray();
        for (const auto& c : f.Comments) {
            w.BeginObject();
            w.Key("id").Int(c.ID);
            WriteText(w, "author", c.Author);
            WriteText(w, "body", c.Body);
            w.Key("created_at").TimeValue(c.CreatedAt);
            w.Key("updated_at").TimeValue(c.UpdatedAt);
            w.EndObject();
        }
        w.EndArray();
    }
    if (!f.Reviews.empty()) {
        w.Key("reviews").BeginArray();
        for (const auto& r : f.Reviews) {
            w.BeginObject();
            w.Key("id").Int(r.ID);
            WriteText(w, "author", r.Author);
            WriteText(w, "state", r.State);
            WriteText(w, "body", r.Body);
            WriteTime(w, "submitted_at", r.SubmittedAt);
            w.EndObject();
        }
        w.EndArray();
    }
    if (!f.ReviewComments.empty()) {
        w.Key("review_comments").BeginArray();
        for (const auto& c : f.ReviewComments) {
            w.BeginObject();
            w.Key("id").Int(c.ID);
            WriteInt(w, "review_id", c.ReviewID);
            WriteInt(w, "in_reply_to", c.InReplyTo);
            WriteText(w, "author", c.Author);
            WriteText(w, "path", c.Path);
            WriteInt(w, "line", c.Line);
            WriteInt(w, "original_line", c.OriginalLine);
            WriteText(w, "diff_hunk", c.DiffHunk);
            if (c.Resolved) w.Key("resolved").Bool(*c.Resolved);
            WriteText(w, "body", c.Body);
            w.Key("created_at").TimeValue(c.CreatedAt);
            w.Key("updated_at").TimeValue(c.UpdatedAt);
            w.EndObject();
        }
        w.EndArray();
    }
    w.EndObject();
    return w.Take();
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

// Reads the members of one object into fields; the first member of the
// wrong type stops it with an error naming the member. null leaves a field
// as it was.
class Fields {
public:
    explicit Fields(const nlohmann::json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

    const Status& Result() const { return status_; }

    void Text(const char* key, std::string& out) {
        if (const auto* v = Get(key, nlohmann::json::value_t::string)) out = v->get<std::string>();
    }
    void Int(const char* key, int64_t& out) {
        const auto* v = Find(key);
        if (!v) return;
        if (!v->is_number_integer()) return Wrong(key);
        out = v->get<int64_t>();
    }
    void Bool(const char* key, bool& out) {
        if (const auto* v = Get(key, nlohmann::json::value_t::boolean)) out = v->get<bool>();
    }
    void OptionalBool(const char* key, std::optional<bool>& out) {
        if (const auto* v = Get(key, nlohmann::json::value_t::boolean)) out = v->get<bool>();
    }
    void Time(const char* key, util::Time& out) {
        std::string text;
        Text(key, text);
        if (text.empty()) return;
        auto t = util::ParseRFC3339(text);
        if (!t) return Fail(fmt::format("invalid time in {}{}", where_, key));
        out = *t;
    }
    void TextList(const char* key, std::vector<std::string>& out) {
        const auto* v = Get(key, nlohmann::json::value_t::array);
        if (!v) return;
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
    // The elements of an array of objects, each read by `each`.
    template <typename T, typename Fn>
    void Objects(const char* key, std::vector<T>& out, Fn&& each) {
        const auto* v = Get(key, nlohmann::json::value_t::array);
        if (!v) return;
        out.clear();
        for (const auto& e : *v) {
            if (!e.is_object()) return Wrong(key);
            Fields inner(e, where_ + key + ".");
            out.push_back(each(inner));
            if (!inner.Result()) {
                status_ = inner.Result();
                return;
            }
        }
    }

private:
    const nlohmann::json* Find(const char* key) {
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
    Fields r(*doc, "");
    r.Time("fetched_at", f.FetchedAt);
    r.Int("number", f.Number);
    r.Text("title", f.Title);
    r.Text("state", f.State);
    r.Bool("draft", f.Draft);
    r.Bool("merged", f.Merged);
    r.Text("author", f.Author);
    r.TextList("labels", f.Labels);
    r.TextList("assignees", f.Assignees);
    r.TextList("requested_reviewers", f.RequestedReviewers);
    r.Text("milestone", f.Milestone);
    r.Text("base", f.Base);
    r.Text("head", f.Head);
    r.Text("url", f.URL);
    r.Time("created_at", f.CreatedAt);
    r.Time("updated_at", f.UpdatedAt);
    r.Time("closed_at", f.ClosedAt);
    r.Time("merged_at", f.MergedAt);
    r.Text("body", f.Body);
    r.Objects("comments", f.Comments, [](Fields& c) {
        GitHubIssueCommentFile out;
        c.Int("id", out.ID);
        c.Text("author", out.Author);
        c.Text("body", out.Body);
        c.Time("created_at", out.CreatedAt);
        c.Time("updated_at", out.UpdatedAt);
        return out;
    });
    r.Objects("reviews", f.Reviews, [](Fields& c) {
        PullReview out;
        c.Int("id", out.ID);
        c.Text("author", out.Author);
        c.Text("state", out.State);
        c.Text("body", out.Body);
        c.Time("submitted_at", out.SubmittedAt);
        return out;
    });
    r.Objects("review_comments", f.ReviewComments, [](Fields& c) {
        ReviewComment out;
        c.Int("id", out.ID);
        c.Int("review_id", out.ReviewID);
        c.Int("in_reply_to", out.InReplyTo);
        c.Text("author", out.Author);
        c.Text("path", out.Path);
        c.Int("line", out.Line);
        c.Int("original_line", out.OriginalLine);
        c.Text("diff_hunk", out.DiffHunk);
        c.OptionalBool("resolved", out.Resolved);
        c.Text("body", out.Body);
        c.Time("created_at", out.CreatedAt);
        c.Time("updated_at", out.UpdatedAt);
        return out;
    });
    if (!r.Result()) return Fail(r.Result().error());
    return f;
}

}  // namespace ruvo::github
