/*
 * Renders a pull request item file in two forms: a Markdown document and one element of an index
 * JSON array. The Markdown starts with YAML front matter written through Line and List, whose
 * values are quoted by YamlEscape. The description follows, then a conversation that merges issue
 * comments with the reviews ShownInConversation accepts, sorted by time. Last come the review
 * threads, which Threads builds from the InReplyTo links and AppendThread prints.
 * AppendPullIndexElement builds its element with a JsonWriter and drops the writer's leading "[",
 * so the text starts at the line feed before the object.
 */
#include "github/pull_render.hpp"

#include <algorithm>
#include <map>

#include "github/render.hpp"
#include "util/json.hpp"

namespace ruvo::github {

namespace {

// Writes "key: value\n"; the value is double-quoted and escaped only when NeedsYamlQuoting asks
// for it.
void Line(std::string& out, std::string_view key, std::string_view value) {
    out.append(key).append(": ").append(YamlEscape(value)).push_back('\n');
}

// An empty list writes nothing, not even its key, so the front matter never holds a bare
// "labels:". Each item becomes an escaped sequence entry indented by two spaces.
void List(std::string& out, std::string_view key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    out.append(key).append(":\n");
    for (const auto& v : list) out.append("  - ").append(YamlEscape(v)).push_back('\n');
}

std::string Stamp(const util::Time& t) { return util::FormatRFC3339(t); }

// The words a review's verdict is shown with.
std::string Verdict(std::string_view state) {
    if (state == "APPROVED") return "approved";
    if (state == "CHANGES_REQUESTED") return "requested changes";
    if (state == "COMMENTED") return "commented";
    if (state == "DISMISSED") return "dismissed";
    // Any other state is lowercased and its underscores become spaces, so "SOME_STATE" is shown as
    // "some state".
    std::string out(state);
    // The lambda takes unsigned char because std::tolower is undefined for negative char values
    // other than EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

// Reviews shown in the conversation: submitted ones that say something.
// A bare "commented" review only carries review comments, which the threads
// show; a pending one is the reviewer's unsubmitted draft.
bool ShownInConversation(const PullReview& r) {
    if (r.State == "PENDING") return false;
    // A COMMENTED review is shown only when it has a body; every other non-pending state is shown
    // even with an empty body.
    return !(r.State == "COMMENTED" && r.Body.empty());
}

// A fence no line of `text` can close: longer than its longest run of
// backticks, and at least three.
std::string Fence(std::string_view text) {
    // Worked example: for "x ``` y" the longest run is 3, so the fence is four backticks. Text
    // without backticks gets the minimum of three.
    size_t longest = 0, run = 0;
    for (char c : text) {
        // Any other character resets the run, so separate runs are never added together.
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return std::string(std::max<size_t>(3, longest + 1), '`');
}

// Root and Comments point into the vector that was passed to Threads. That vector must outlive the
// threads and must not be resized while they are in use.
struct Thread {
    const ReviewComment* Root = nullptr;
    std::vector<const ReviewComment*> Comments;  // the root first, then the replies in time order
};

// Review threads by file path (byte order); in a file by line, then by the
// time the thread was opened.
std::map<std::string, std::vector<Thread>> Threads(const std::vector<ReviewComment>& all) {
    // If two comments share an ID, the one later in the vector wins.
    std::map<int64_t, const ReviewComment*> byID;
    for (const auto& c : all) byID[c.ID] = &c;
    // Replies name the first comment of their thread; follow a chain anyway
    // and treat a reply to a comment we do not hold as a thread of its own.
    auto rootOf = [&](const ReviewComment* c) {
        // The hop limit ends a cyclic or very long InReplyTo chain. The comment reached at that
        // point is then treated as the root.
        for (int hops = 0; c->InReplyTo != 0 && hops < 64; ++hops) {
            auto it = byID.find(c->InReplyTo);
            // A reply to an unknown ID, or to itself, stops here and becomes the root of its own
            // thread.
            if (it == byID.end() || it->second == c) break;
            c = it->second;
        }
        return c;
    };
    std::map<int64_t, Thread> threads;
    std::vector<const ReviewComment*> ordered;
    for (const auto& c : all) ordered.push_back(&c);
    // Sorting by (CreatedAt, ID) appends replies in time order, with ID breaking ties between
    // equal times.
    std::stable_sort(ordered.begin(), ordered.end(), [](const ReviewComment* a, const ReviewComment* b) {
        return std::pair(a->CreatedAt, a->ID) < std::pair(b->CreatedAt, b->ID);
    });
    for (const ReviewComment* c : ordered) {
        const ReviewComment* root = rootOf(c);
        // Threads are keyed by root ID; operator[] creates the thread on the first comment that
        // reaches it.
        Thread& t = threads[root->ID];
        t.Root = root;
        if (c == root) {
            // A reply can sort before its root, for example with an earlier timestamp. Inserting
            // the root at the front keeps it first anyway.
            t.Comments.insert(t.Comments.begin(), c);
        } else {
            t.Comments.push_back(c);
        }
    }
    std::map<std::string, std::vector<Thread>> out;
    // Threads are moved out in root-ID order, then grouped by the root's path. An empty path sorts
    // before every other path.
    for (auto& [id, t] : threads) out[t.Root->Path].push_back(std::move(t));
    for (auto& [path, list] : out) {
        std::stable_sort(list.begin(), list.end(), [](const Thread& a, const Thread& b) {
            // A thread that lost its line falls back to OriginalLine. A file-level thread, with
            // both values 0, sorts before any numbered line.
            const int64_t la = a.Root->Line != 0 ? a.Root->Line : a.Root->OriginalLine;
            const int64_t lb = b.Root->Line != 0 ? b.Root->Line : b.Root->OriginalLine;
            return std::tuple(la, a.Root->CreatedAt, a.Root->ID) < std::tuple(lb, b.Root->CreatedAt, b.Root->ID);
        });
    }
    return out;
}

// The heading uses Line if set, else OriginalLine marked "(outdated)", else "File". Resolved is
// optional, and nothing is printed when it is absent.
void AppendThread(std::string& out, const Thread& t) {
    const ReviewComment& root = *t.Root;
    out += "#### ";
    if (root.Line != 0) {
        out += "Line " + std::to_string(root.Line);
    } else if (root.OriginalLine != 0) {
        out += "Line " + std::to_string(root.OriginalLine) + " (outdated)";
    } else {
        out += "File";
    }
    if (root.Resolved) out += *root.Resolved ? " (resolved)" : " (unresolved)";
    out += "\n\n";
    if (!root.DiffHunk.empty()) {
        // The fence is sized from the hunk itself, so backticks inside the diff cannot close the
        // block early.
        const std::string fence = Fence(root.DiffHunk);
        out += fence + "diff\n" + root.DiffHunk;
        // This makes sure the closing fence starts on its own line even when the hunk lacks a
        // final line feed.
        if (root.DiffHunk.back() != '\n') out += '\n';
        out += fence + "\n\n";
    }
    for (const ReviewComment* c : t.Comments) {
        // Each comment gets its author in bold and its creation time; the body is copied verbatim,
        // without escaping.
        out += "**@" + c->Author + "** (" + Stamp(c->CreatedAt) + "):\n\n";
        out += c->Body;
        out += "\n\n";
    }
}

}  // namespace

std::string RenderPullMarkdown(const GitHubPullItemFile& f) {
    std::string out;
    out += "---\n";
    // Numbers, booleans and timestamps are written raw; only string values go through Line and its
    // quoting.
    out += "number: " + std::to_string(f.Number) + "\n";
    Line(out, "title", f.Title);
    Line(out, "state", f.State);
    out += f.Draft ? "draft: true\n" : "draft: false\n";
    out += f.Merged ? "merged: true\n" : "merged: false\n";
    if (!f.Author.empty()) Line(out, "author", f.Author);
    Line(out, "url", f.URL);
    if (!f.Base.empty()) Line(out, "base", f.Base);
    if (!f.Head.empty()) Line(out, "head", f.Head);
    out += "created_at: " + Stamp(f.CreatedAt) + "\n";
    out += "updated_at: " + Stamp(f.UpdatedAt) + "\n";
    // Closing and merge times appear only when set, so an open pull request has neither key.
    if (!f.ClosedAt.IsZero()) out += "closed_at: " + Stamp(f.ClosedAt) + "\n";
    if (!f.MergedAt.IsZero()) out += "merged_at: " + Stamp(f.MergedAt) + "\n";
    List(out, "labels", f.Labels);
    List(out, "assignees", f.Assignees);
    List(out, "requested_reviewers", f.RequestedReviewers);
    if (!f.Milestone.empty()) Line(out, "milestone", f.Milestone);
    out += "---\n\n";
    if (!f.Body.empty()) {
        out += f.Body;
        out += '\n';
    }

    // The conversation: comments and reviews by time; at equal times a
    // comment comes first.
    struct Entry {
        // Exactly one of Comment and Review is non-null. At holds the comment's CreatedAt or the
        // review's SubmittedAt.
        util::Time At;
        const GitHubIssueCommentFile* Comment = nullptr;
        const PullReview* Review = nullptr;
    };
    std::vector<Entry> conversation;
    for (const auto& c : f.Comments) conversation.push_back({c.CreatedAt, &c, nullptr});
    for (const auto& r : f.Reviews) {
        if (ShownInConversation(r)) conversation.push_back({r.SubmittedAt, nullptr, &r});
    }
    // The sort is stable and all comments are pushed before any review. Ties therefore put
    // comments first, and each kind keeps its input order.
    std::stable_sort(conversation.begin(), conversation.end(),
                     [](const Entry& a, const Entry& b) { return a.At < b.At; });
    if (!conversation.empty()) {
        out += "\n---\n\n## Conversation\n\n";
        for (const Entry& e : conversation) {
            if (e.Comment != nullptr) {
                out += "### @" + e.Comment->Author + " (" + Stamp(e.At) + ")\n\n";
                out += e.Comment->Body;
            } else {
                out += "### @" + e.Review->Author + " reviewed: " + Verdict(e.Review->State) + " (" + Stamp(e.At) +
                       ")\n\n";
                out += e.Review->Body;
            }
            // Every entry ends in a blank line; the threads header below relies on this.
            out += "\n\n";
        }
    }

    if (!f.ReviewComments.empty()) {
        // A conversation already ends in a blank line.
        out += conversation.empty() ? "\n---\n\n## Review threads\n\n" : "---\n\n## Review threads\n\n";
        for (const auto& [path, threads] : Threads(f.ReviewComments)) {
            // Threads whose root has no path are grouped under "(no file)".
            out += "### " + (path.empty() ? std::string("(no file)") : path) + "\n\n";
            for (const Thread& t : threads) AppendThread(out, t);
        }
    }
    return out;
}

// Unlike the Markdown, the three lists are always written, even when empty, while other strings
// are omitted when empty. OriginalLine and DiffHunk are left out of the index.
void AppendPullIndexElement(std::string& out, const GitHubPullItemFile& f) {
    util::JsonWriter w(2);
    w.BeginArray();
    w.BeginObject();
    w.Key("number").Int(f.Number);
    w.Key("title").String(f.Title);
    w.Key("state").String(f.State);
    w.Key("draft").Bool(f.Draft);
    w.Key("merged").Bool(f.Merged);
    if (!f.Author.empty()) w.Key("author").String(f.Author);
    // The pairs hold pointers, so the loop does not copy the vectors.
    for (auto [key, list] : {std::pair{"labels", &f.Labels}, std::pair{"assignees", &f.Assignees},
                             std::pair{"requested_reviewers", &f.RequestedReviewers}}) {
        w.Key(key).BeginArray();
        for (const auto& v : *list) w.String(v);
        w.EndArray();
    }
    if (!f.Milestone.empty()) w.Key("milestone").String(f.Milestone);
    if (!f.Base.empty()) w.Key("base").String(f.Base);
    if (!f.Head.empty()) w.Key("head").String(f.Head);
    if (!f.URL.empty()) w.Key("url").String(f.URL);
    w.Key("created_at").TimeValue(f.CreatedAt);
    w.Key("updated_at").TimeValue(f.UpdatedAt);
    if (!f.ClosedAt.IsZero()) w.Key("closed_at").TimeValue(f.ClosedAt);
    if (!f.MergedAt.IsZero()) w.Key("merged_at").TimeValue(f.MergedAt);
    if (!f.Body.empty()) w.Key("body").String(f.Body);
    if (!f.Comments.empty()) {
        w.Key("comments").BeginArray();
        for (const auto& c : f.Comments) {
            w.BeginObject();
            if (!c.Author.empty()) w.Key("author").String(c.Author);
            if (!c.Body.empty()) w.Key("body").String(c.Body);
            w.Key("created_at").TimeValue(c.CreatedAt);
            w.EndObject();
        }
        w.EndArray();
    }
    if (!f.Reviews.empty()) {
        w.Key("reviews").BeginArray();
        for (const auto& r : f.Reviews) {
            w.BeginObject();
            if (!r.Author.empty()) w.Key("author").String(r.Author);
            w.Key("state").String(r.State);
            if (!r.Body.empty()) w.Key("body").String(r.Body);
            if (!r.SubmittedAt.IsZero()) w.Key("submitted_at").TimeValue(r.SubmittedAt);
            w.EndObject();
        }
        w.EndArray();
    }
    if (!f.ReviewComments.empty()) {
        w.Key("review_comments").BeginArray();
        for (const auto& c : f.ReviewComments) {
            w.BeginObject();
            w.Key("id").Int(c.ID);
            if (c.InReplyTo != 0) w.Key("in_reply_to").Int(c.InReplyTo);
            if (!c.Author.empty()) w.Key("author").String(c.Author);
            if (!c.Path.empty()) w.Key("path").String(c.Path);
            if (c.Line != 0) w.Key("line").Int(c.Line);
            // Resolved is optional: the key appears only when a value is stored, and then it may
            // be false.
            if (c.Resolved) w.Key("resolved").Bool(*c.Resolved);
            if (!c.Body.empty()) w.Key("body").String(c.Body);
            w.Key("created_at").TimeValue(c.CreatedAt);
            w.EndObject();
        }
        w.EndArray();
    }
    w.EndObject();
    // The writer's array was opened only for indentation and is never closed here. Skipping its
    // "[" leaves the line feed, two spaces and the object.
    out.append(w.str(), 1, std::string::npos);
}

}  // namespace ruvo::github
