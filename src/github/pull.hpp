// GitHub pull request records: what the REST answers give (the pull
// request's own answer, its reviews, its review comments), the JSON item
// file kept in the shadow store's "pulls" service, and its decoding.
//
// A pull request is an issue as well: its title, body, labels, assignees,
// milestone and conversation comments come the issue's way; the pull
// request's own answer adds the branches, draft and merge state and the
// requested reviewers.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/item.hpp"
#include "github/issue.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace ruvo::github {

// The store service (and directory of the mounted tree) of pull requests.
inline constexpr std::string_view kPullsService = "pulls";

// What the pull request's own answer adds to the issue.
struct PullDetail {
    int64_t Number = 0;
    std::string State;
    bool Draft = false;
    bool Merged = false;
    std::vector<std::string> RequestedReviewers;
    std::string Base;  // base.ref
    std::string Head;  // head.ref
    util::Time ClosedAt;
    util::Time MergedAt;
    int64_t ReviewCommentCount = 0;  // "review_comments"
};

// One review: its verdict ("APPROVED", "CHANGES_REQUESTED", "COMMENTED",
// "DISMISSED", "PENDING") and the text it was submitted with.
struct PullReview {
    int64_t ID = 0;
    std::string Author;
    std::string State;
    std::string Body;
    util::Time SubmittedAt;
};

// One comment on the diff. A thread is a first comment and the comments
// that answer it (InReplyTo names the first one).
struct ReviewComment {
    int64_t ID = 0;
    int64_t ReviewID = 0;
    int64_t InReplyTo = 0;
    std::string Author;
    std::string Body;
    std::string Path;
    int64_t Line = 0;          // 0: the line is no longer in the diff
    int64_t OriginalLine = 0;  // the line when the comment was written
    std::string DiffHunk;
    // Whether the thread the comment opens is resolved; unknown unless the
    // answer says so.
    std::optional<bool> Resolved;
    util::Time CreatedAt;
    util::Time UpdatedAt;

    friend bool operator==(const ReviewComment&, const ReviewComment&) = default;
};

// The item file of one pull request. Member order on disk: fetched_at,
// number, title, state, draft, merged, author, labels, assignees,
// requested_reviewers, milestone, base, head, url, created_at, updated_at,
// closed_at, merged_at, body, comments, reviews, review_comments. Empty
// members (false, zero times, empty texts and lists) are left out but for
// number, title, state, created_at and updated_at.
struct GitHubPullItemFile : core::ItemFile {
    int64_t Number = 0;
    std::string Title;
    std::string State;
    bool Draft = false;
    bool Merged = false;
    std::string Author;
    std::vector<std::string> Labels;
    std::vector<std::string> Assignees;
    std::vector<std::string> RequestedReviewers;
    std::string Milestone;
    std::string Base;
    std::string Head;
    std::string URL;
    util::Time CreatedAt;
    util::Time UpdatedAt;
    util::Time ClosedAt;
    util::Time MergedAt;
    std::string Body;
    std::vector<GitHubIssueCommentFile> Comments;
    std::vector<PullReview> Reviews;
    std::vector<ReviewComment> ReviewComments;
};

// Converts REST answers. Never fail: missing, null or mistyped fields become
// empty text, zero or the zero time.
PullDetail ConvertPullDetail(const nlohmann::json& answer);
PullReview ConvertReview(const nlohmann::json& answer);
ReviewComment ConvertReviewComment(const nlohmann::json& answer);
// The pull request number at the end of a review comment's pull_request_url
// (".../pulls/42"); 0 when there is none.
int64_t PullNumberFromURL(std::string_view url);

// An item file from the issue side, the pull request's own answer, its
// conversation comments, reviews and review comments, fetched now.
GitHubPullItemFile NewGitHubPullItemFile(const Issue& issue, const PullDetail& detail,
                                         const std::vector<Comment>& comments, std::vector<PullReview> reviews,
                                         std::vector<ReviewComment> reviewComments);

// The item file as JSON: compact with indent 0, else `indent` spaces per level.
std::string EncodePullItemFile(const GitHubPullItemFile& file, int indent = 0);

// Decodes an item file. Accepts members in any order and ignores unknown
// ones; fails on malformed JSON, a top level that is not an object, or
// members of the wrong type.
Result<GitHubPullItemFile> DecodePullItemFile(std::string_view data);

}  // namespace ruvo::github
