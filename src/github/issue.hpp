// GitHub issue records in their three forms: the in-memory Issue/Comment
// converted from REST answers, the JSON item file kept in the shadow store
// (GitHubIssueItemFile), and the generic Item wrapper for fetchers.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/item.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace ruvo::github {

// An issue's own fields, the one list the REST conversion, the item file and
// the index entry share (in the item file's member order).
struct Issue {
    int64_t Number = 0;
    std::string Title;
    std::string State;
    std::string Author;
    std::vector<std::string> Labels;
    std::vector<std::string> Assignees;
    std::string Milestone;
    std::string URL;
    util::Time CreatedAt;
    util::Time UpdatedAt;
    std::string Body;

    friend bool operator==(const Issue&, const Issue&) = default;
};

// A comment; in an item file, one member of "comments".
struct Comment {
    int64_t ID = 0;
    std::string Author;
    std::string Body;
    util::Time CreatedAt;
    util::Time UpdatedAt;

    friend bool operator==(const Comment&, const Comment&) = default;
};

using GitHubIssueCommentFile = Comment;

// The item file of one issue. Member order on disk: fetched_at, etag, number,
// title, state, author, labels, assignees, milestone, url, created_at,
// updated_at, body, comments.
struct GitHubIssueItemFile : core::ItemFile, Issue {
    std::string ETag;
    std::vector<Comment> Comments;
};

// Converts a REST answer (an issue / a comment object). Never fails: missing,
// null or mistyped fields become empty text, zero or the zero time.
Issue ConvertIssue(const nlohmann::json& answer);
Comment ConvertComment(const nlohmann::json& answer);

// An item file for the issue and its comments, fetched now (local zone).
GitHubIssueItemFile NewGitHubIssueItemFile(const Issue& issue, const std::vector<Comment>& comments, std::string etag);

// The item file as JSON: compact with indent 0, else `indent` spaces per level.
std::string EncodeItemFile(const GitHubIssueItemFile& file, int indent = 0);

// Decodes an item file. Accepts members in any order and ignores unknown
// ones; fails on malformed JSON, a top level that is not an object, or
// members of the wrong type. Invalid UTF-8 in strings becomes U+FFFD.
Result<GitHubIssueItemFile> DecodeItemFile(std::string_view data);

// The generic Item view of one issue with its comments.
class GitHubIssueItem : public core::Item {
public:
    GitHubIssueItem() = default;
    GitHubIssueItem(Issue issue, std::vector<Comment> comments)
        : issue_(std::move(issue)), comments_(std::move(comments)), hasIssue_(true) {}

    std::string ID() const override;
    std::string Title() const override;
    // The compact item file with an empty etag; empty without an issue.
    std::string Content() const override;

    const Issue* GetIssue() const { return hasIssue_ ? &issue_ : nullptr; }
    const std::vector<Comment>& Comments() const { return comments_; }

private:
    Issue issue_;
    std::vector<Comment> comments_;
    bool hasIssue_ = false;
};

}  // namespace ruvo::github
