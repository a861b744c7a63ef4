#include "github/poll_target.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "github/provider.hpp"
#include "store/shadow_store.hpp"
#include "util/errorf.hpp"

namespace ruvo::github {

namespace {

constexpr std::string_view kService = "issues";
constexpr std::string_view kPulls = kPullsService;
constexpr int64_t kPerPage = 100;

// A first sync that stopped at the rate-limit reserve; it resumes later.
const Error ErrSyncPaused = Error::Sentinel("first sync paused: rate limit reserve reached");

Issue IssueOf(const GitHubPullItemFile& f) {
    return Issue{.Number = f.Number,
                 .Title = f.Title,
                 .State = f.State,
                 .Author = f.Author,
                 .Labels = f.Labels,
                 .Assignees = f.Assignees,
                 .Milestone = f.Milestone,
                 .URL = f.URL,
                 .CreatedAt = f.CreatedAt,
                 .UpdatedAt = f.UpdatedAt,
                 .Body = f.Body};
}

// The stored copy of an item: whether a file is there, and its content when
// it decodes. A damaged file counts as there, and is replaced by a fresh copy.
template <class ItemFile>
struct StoredItem {
    bool Exists = false;
    std::optional<ItemFile> File;
};

template <class File>
Result<StoredItem<File>> ReadStored(core::ShadowWriter& writer, std::string_view service, const std::string& id,
                                    Result<File> (*decode)(std::string_view)) {
    StoredItem<File> out;
    auto existing = writer.GetItem(service, id);
    if (existing) {
        out.Exists = *existing != nullptr;
        if (out.Exists) {
            if (auto file = decode(**existing)) out.File = std::move(*file);
        }
    } else if (existing.error().Is(store::ErrInvalidItemJSON)) {
        out.Exists = true;
    } else {
        return Fail(Wrap("failed to get existing item", existing.error()));
    }
    return out;
}

// The stored pull request holds what the issue listing gives for it.
bool SamePullIssue(const GitHubPullItemFile& stored, const Issue& listed) { return IssueOf(stored) == listed; }

// Review comments `base` with `changed` laid over by id, oldest first; with
// `addNew` false, comments that `base` does not hold are left out.
std::vector<ReviewComment> MergeReviewComments(std::vector<ReviewComment> base,
                                               const std::vector<ReviewComment>& changed, bool addNew) {
    for (const ReviewComment& c : changed) {
        auto it = std::find_if(base.begin(), base.end(), [&](const ReviewComment& b) { return b.ID == c.ID; });
        if (it != base.end()) {
            *it = c;
        } else if (addNew) {
            base.push_back(c);
        }
    }
    std::stable_sort(base.begin(), base.end(), [](const ReviewComment& a, const ReviewComment& b) {
        return std::pair(a.CreatedAt, a.ID) < std::pair(b.CreatedAt, b.ID);
    });
    return base;
}

PullDetail DetailOf(const GitHubPullItemFile& f) {
    return PullDetail{.Number = f.Number,
                      .State = f.State,
                      .Draft = f.Draft,
                      .Merged = f.Merged,
                      .RequestedReviewers = f.RequestedReviewers,
                      .Base = f.Base,
                      .Head = f.Head,
                      .ClosedAt = f.ClosedAt,
                      .MergedAt = f.MergedAt,
                      .ReviewCommentCount = static_cast<int64_t>(f.ReviewComments.size())};
}

// The stored copy holds what the listing gives for the issue. Its
// updated_at alone does not tell: GitHub's times have whole seconds, and an
// issue may change twice within one.
bool SameIssue(const GitHubIssueItemFile& stored, const Issue& listed) {
    return static_cast<const Issue&>(stored) == listed;
}

// `base` with `changed` laid over it by id, in the order an issue's own
// comment list has (oldest first). With `addNew` false, comments that `base`
// does not hold are left out.
std::vector<Comment> Merge(std::vector<Comment> base, const std::vector<Comment>& changed, bool addNew) {
    for (const Comment& c : changed) {
        auto it = std::find_if(base.begin(), base.end(), [&](const Comment& b) { return b.ID == c.ID; });
        if (it != base.end()) {
            *it = c;
        } else if (addNew) {
            base.push_back(c);
        }
    }
    std::stable_sort(base.begin(), base.end(), [](const Comment& a, const Comment& b) {
        return std::pair(a.CreatedAt, a.ID) < std::pair(b.CreatedAt, b.ID);
    });
    return base;
}

// A position in a listing sorted by updated_at, oldest first. The next page
// starts at the last updated_at seen (`since` is inclusive), skipping the
// elements already taken at that second; only a page that holds nothing but
// that second moves on by page number.
struct Cursor {
    PageRequest Next;
    std::set<int64_t> TakenKeys;  // keys of the elements taken at Next.Since
    bool Started = false;         // a request was answered
    bool Done = false;
    bool SinglePage = false;  // the first answer held the whole listing
    std::string FirstETag;    // the first answer's tag
    util::Time LastRead;      // updated_at of the last element read

    // Records the first answer's tag and paging.
    void Answered(const std::string& etag, bool hasNext) {
        if (Started) return;
        Started = true;
        FirstETag = etag;
        SinglePage = !hasNext;
    }

    bool Taken(int64_t key) const { return TakenKeys.contains(key); }

    // Moves past a page of (key, updated_at) elements.
    void Advance(const std::vector<std::pair<int64_t, util::Time>>& items, bool hasNext) {
        Next.ETag.clear();
        if (items.empty() || !hasNext) {
            Done = true;
            return;
        }
        const util::Time last = items.back().second;
        LastRead = last;
        if (last == Next.Since) {
            ++Next.Page;
        } else {
            Next.Since = last;
            Next.Page = 1;
            TakenKeys.clear();
        }
        for (const auto& [key, at] : items) {
            if (at == last) TakenKeys.insert(key);
        }
    }
};

}  // namespace

// The state of one poll.
struct GitHubIssuePollTarget::Sync {
    core::ProviderMeta Meta;           // as last read or written
    bool First = false;                // a first sync, possibly resumed
    bool CatchUp = false;              // listing from the start for pull requests never kept
    util::Time Previous;               // the mark when the poll began
    util::Time Stored;                 // the newest updated_at stored
    std::optional<util::Time> Behind;  // the oldest updated_at listed and not stored
    bool Stopped = false;              // cancelled or paused before the listing's end
    bool ListedAny = false;            // the issue listing held an element
    bool IssuesNotModified = false;    // the issue listing was answered 304
    bool LeftoverFailed = false;       // a comment edit could not be stored
    Cursor Issues;
    Cursor Comments;
    Cursor ReviewComments;    // pull requests' review comments (when kept)
    util::Time CommentsFrom;  // the comment listing's first `since`
    // Comments read and not yet filed, by issue number. Filed comments are
    // dropped, so this holds only comments read ahead of their issue.
    std::map<int64_t, std::vector<Comment>> Pending;
    // Review comments read and not yet filed, by pull request number.
    std::map<int64_t, std::vector<ReviewComment>> PendingReview;
    std::unordered_set<int64_t> PullRequests;
    PollProgress Progress;

    // Whether the review-comment listing is read now. A poll after the first
    // sync always reads it (edits of stored pull requests' comments). A first
    // sync or a catch-up begins it with the first pull request listed, from
    // the listing's start, so a repository without pull requests pays
    // nothing for it and nothing is skipped.
    bool ReviewsWanted(bool pullListed) const {
        return !(First || CatchUp) || ReviewComments.Started || pullListed || !PullRequests.empty();
    }
    void LeaveBehind(const Issue& issue) {
        if (!Behind || issue.UpdatedAt < *Behind) Behind = issue.UpdatedAt;
    }
    util::Time Mark() const { return Behind && *Behind < Stored ? *Behind : Stored; }
};

GitHubIssuePollTarget::GitHubIssuePollTarget(std::shared_ptr<core::Provider> provider, std::string project,
                                             std::shared_ptr<IssueClientInterface> issueClient,
                                             std::shared_ptr<core::ShadowWriter> writer,
                                             std::shared_ptr<PathIndex> pathIndex, logging::Logger logger,
                                             PollTargetOptions options)
    : provider_(std::move(provider)),
      project_(std::move(project)),
      issueClient_(std::move(issueClient)),
      writer_(std::move(writer)),
      pathIndex_(pathIndex ? std::move(pathIndex) : std::make_shared<PathIndex>("")),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

bool GitHubIssuePollTarget::IsFirstFetch() {
    if (!pathIndex_->Exists()) return true;
    auto meta = writer_->GetProviderMeta();
    return meta && meta->FirstFetchIncomplete;
}

void GitHubIssuePollTarget::MarkFirstFetchDone() {
    if (auto s = pathIndex_->EnsurePersisted(); !s) {
        logger_.Warn("failed to mark first fetch done", {{"error", s.error()}});
    }
}

template <typename F>
auto GitHubIssuePollTarget::Send(const util::Context& ctx, const Sync& sync, F&& request) -> decltype(request()) {
    for (;;) {
        // A catch-up on pull requests asks as much as a first sync of them.
        if (sync.First || sync.CatchUp) {
            const auto limit = issueClient_->LastRateLimit();
            const util::Time now = util::Time::Now();
            if (limit && limit->Remaining <= options_.RateLimitReserve && limit->Reset > now) {
                logger_.Info("first sync paused: rate limit reserve reached",
                             {{"project", project_},
                              {"remaining", static_cast<long long>(limit->Remaining)},
                              {"reserve", static_cast<long long>(options_.RateLimitReserve)},
                              {"reset", limit->Reset}});
                SetPausedUntil(limit->Reset);
                const util::Duration wait = limit->Reset.Sub(now);
                if (wait > options_.MaxWait) return Fail(ErrSyncPaused);
                if (!ctx.WaitFor(wait)) return Fail(ctx.Err().error());
                // Past the reset: the next answer brings the new figures.
            }
        }
        SetPausedUntil(util::Time());
        auto r = request();
        if (r || !r.error().Is(ErrRateLimited)) return r;
        const util::Time now = util::Time::Now();
        const util::Time until = issueClient_->BlockedUntil();
        if (until <= now || until.Sub(now) > options_.MaxWait) return r;
        logger_.Info("rate limited: waiting", {{"project", project_}, {"until", until}});
        if (!ctx.WaitFor(until.Sub(now))) return r;
    }
}

Status GitHubIssuePollTarget::Poll(const util::Context& ctx, core::PollResult& result) {
    result = {};
    auto meta = writer_->GetProviderMeta();
    if (!meta) return Fail(Wrap("failed to get provider meta", meta.error()));

    Sync sync;
    sync.Meta = *meta;
    sync.First = !pathIndex_->Exists() || meta->FirstFetchIncomplete;
    sync.Previous = sync.Stored = meta->LatestIssueUpdatedAt;
    sync.Issues.Next.Since = sync.Previous;
    sync.CommentsFrom =
        !meta->CommentsSince.IsZero() && meta->CommentsSince < sync.Previous ? meta->CommentsSince : sync.Previous;
    // Pull requests the mark passed while they were not kept are found by
    // listing everything once more; the unchanged issues cost nothing but
    // their pages.
    sync.CatchUp = options_.Pulls && !meta->PullsSynced && !sync.Previous.IsZero();
    if (sync.CatchUp) sync.Issues.Next.Since = sync.CommentsFrom = util::Time();
    sync.Comments.Next.Since = sync.CommentsFrom;
    sync.ReviewComments.Next.Since = sync.CommentsFrom;
    sync.ReviewComments.Done = !options_.Pulls;
    // Tags are sent only for the listings a complete poll read: a poll that
    // left an issue behind must see it again.
    if (!sync.First && !sync.CatchUp) {
        sync.Issues.Next.ETag = meta->IssuesETag;
        sync.Comments.Next.ETag = meta->CommentsETag;
        sync.ReviewComments.Next.ETag = meta->ReviewCommentsETag;
    }
    sync.Progress.FirstSync = sync.First;
    // A first sync writes the whole repository: the store keeps none of it
    // in memory meanwhile, and loads the project at the first read after.
    struct BulkGuard {
        core::ShadowWriter* Writer;
        ~BulkGuard() {
            if (Writer) Writer->SetBulk(false);
        }
    } bulk{sync.First ? writer_.get() : nullptr};
    if (sync.First) writer_->SetBulk(true);

    // The state reached so far goes to disk, then `failure` is returned.
    const auto fail = [&](Error failure) -> Status {
        if (sync.ListedAny) {
            if (auto s = Checkpoint(sync, false); !s) return s;
        }
        return Fail(std::move(failure));
    };

    while (!sync.Issues.Done) {
        if (ctx.Done()) {
            sync.Stopped = true;
            break;
        }
        const int64_t pageNumber = sync.Issues.Next.Page;
        auto page = Send(ctx, sync, [&] { return issueClient_->ListIssuesPage(ctx, sync.Issues.Next); });
        if (!page) {
            if (ctx.Done() || page.error().Is(ErrSyncPaused)) {
                sync.Stopped = true;
                break;
            }
            return fail(Wrap("failed to list issues", page.error()));
        }
        sync.Issues.Answered(page->ETag, page->HasNext);
        if (page->NotModified) {
            sync.IssuesNotModified = true;
            sync.Issues.Done = true;
            break;
        }
        if (!page->Items.empty()) sync.ListedAny = true;

        // The comments that belong to this page's issues: those updated up
        // to its last element (after the last page, all of them).
        const util::Time upTo = page->Items.empty() ? util::Time() : page->Items.back().Issue.UpdatedAt;
        if (auto s = ReadComments(ctx, sync, page->HasNext ? &upTo : nullptr); !s) {
            if (!ctx.Done() && !s.error().Is(ErrSyncPaused)) return fail(Wrap("failed to list comments", s.error()));
            // This page's issues are left for the poll that resumes.
            sync.Stopped = true;
            break;
        }
        const bool pullListed =
            std::any_of(page->Items.begin(), page->Items.end(), [](const ListedIssue& l) { return l.PullRequest; });
        if (auto s = ReadReviewComments(ctx, sync, page->HasNext ? &upTo : nullptr, pullListed); !s) {
            if (!ctx.Done() && !s.error().Is(ErrSyncPaused))
                return fail(Wrap("failed to list review comments", s.error()));
            sync.Stopped = true;
            break;
        }

        std::vector<std::pair<int64_t, util::Time>> keys;
        keys.reserve(page->Items.size());
        for (const ListedIssue& listed : page->Items) {
            const Issue& issue = listed.Issue;
            keys.emplace_back(issue.Number, issue.UpdatedAt);
            if (sync.Issues.Taken(issue.Number)) continue;
            // Pull requests take the same path as issues, into their own
            // service; they do not count in the issues' progress.
            const bool pull = listed.PullRequest;
            if (pull) {
                sync.PullRequests.insert(issue.Number);
                if (!options_.Pulls) {
                    sync.Pending.erase(issue.Number);
                    continue;
                }
            }
            ++result.Fetched;
            if (!pull) ++sync.Progress.Listed;
            if (ctx.Done() || sync.Stopped) {
                sync.Stopped = true;
                sync.LeaveBehind(issue);
                continue;
            }
            auto outcome = pull ? StorePull(ctx, sync, listed) : StoreListed(ctx, sync, listed);
            if (!outcome) {
                if (outcome.error().Is(ErrSyncPaused)) {
                    sync.Stopped = true;
                } else {
                    logger_.Warn(pull ? "failed to fetch and store pull request" : "failed to fetch and store issue",
                                 {{"number", static_cast<long long>(issue.Number)}, {"error", outcome.error()}});
                }
                sync.LeaveBehind(issue);
                continue;
            }
            if (*outcome != Outcome::Unchanged) ++result.Updated;
            if (*outcome == Outcome::WrittenNew) ++result.New;
            if (issue.UpdatedAt > sync.Stored) sync.Stored = issue.UpdatedAt;
            if (!pull) ++sync.Progress.Stored;
        }
        const int64_t estimate = page->HasNext && page->LastPage > pageNumber
                                     ? sync.Progress.Listed + (page->LastPage - pageNumber) * kPerPage
                                     : sync.Progress.Listed;
        sync.Progress.Expected = std::max(sync.Progress.Listed, estimate);
        sync.Issues.Advance(keys, page->HasNext);
        if (sync.ListedAny && !sync.Issues.Done) {
            if (auto s = Checkpoint(sync, false); !s) return s;
        }
        if (progress_) progress_(sync.Progress);
        if (sync.Stopped) break;
    }

    // An empty listing (a repository without issues and pull requests) has
    // no comments either, and a poll that listed nothing writes nothing.
    if (!sync.Stopped && (sync.ListedAny || sync.IssuesNotModified)) {
        // Comments changed after the last issue listed (or, when the issue
        // listing did not change, every comment changed since the mark).
        if (auto s = ReadComments(ctx, sync, nullptr); !s) {
            if (ctx.Done() || s.error().Is(ErrSyncPaused)) {
                sync.Stopped = true;
            } else {
                return fail(Wrap("failed to list comments", s.error()));
            }
        } else if (auto r = ReadReviewComments(ctx, sync, nullptr, false); !r) {
            if (ctx.Done() || r.error().Is(ErrSyncPaused)) {
                sync.Stopped = true;
            } else {
                return fail(Wrap("failed to list review comments", r.error()));
            }
        } else {
            ApplyLeftoverComments(sync, result);
        }
    }
    if (sync.Stopped && sync.First && !ctx.Done()) {
        logger_.Info("first sync will resume at a later poll",
                     {{"project", project_}, {"stored", static_cast<long long>(sync.Progress.Stored)}});
    }
    if (!sync.ListedAny && !sync.IssuesNotModified && !sync.Meta.FirstFetchIncomplete &&
        (sync.Meta.PullsSynced == options_.Pulls || (options_.Pulls && sync.Previous.IsZero())))
        return Ok();
    return Checkpoint(sync, !sync.Stopped && !sync.Behind && !sync.LeftoverFailed);
}

namespace {

// Puts `comment` into `list`, replacing the one with its id.
template <typename C>
void FileComment(std::vector<C>& list, C&& comment) {
    auto same = std::find_if(list.begin(), list.end(), [&](const C& x) { return x.ID == comment.ID; });
    if (same != list.end()) {
        *same = std::move(comment);
    } else {
        list.push_back(std::move(comment));
    }
}

// Reads a repository comment listing page by page from the cursor on, until
// its end or past `upTo`, handing each element not yet taken to `file`.
template <typename FetchPage, typename File>
Status ReadCommentListing(const util::Context& ctx, Cursor& c, const util::Time* upTo, FetchPage fetchPage,
                          File file) {
    while (!c.Done) {
        if (upTo && !c.LastRead.IsZero() && c.LastRead > *upTo) return Ok();
        if (ctx.Done()) return Fail(ctx.Err().error());
        auto page = fetchPage();
        if (!page) return Fail(page.error());
        c.Answered(page->ETag, page->HasNext);
        if (page->NotModified) {
            c.Done = true;
            return Ok();
        }
        std::vector<std::pair<int64_t, util::Time>> keys;
        keys.reserve(page->Items.size());
        for (auto& rc : page->Items) {
            keys.emplace_back(rc.Comment.ID, rc.Comment.UpdatedAt);
            if (!c.Taken(rc.Comment.ID)) file(rc);
        }
        if (!keys.empty()) c.LastRead = keys.back().second;
        c.Advance(keys, page->HasNext);
    }
    return Ok();
}

}  // namespace

Status GitHubIssuePollTarget::ReadComments(const util::Context& ctx, Sync& sync, const util::Time* upTo) {
    Cursor& c = sync.Comments;
    return ReadCommentListing(
        ctx, c, upTo, [&] { return Send(ctx, sync, [&] { return issueClient_->ListRepoCommentsPage(ctx, c.Next); }); },
        [&](RepoComment& rc) {
            if (rc.IssueNumber <= 0 || (!options_.Pulls && sync.PullRequests.contains(rc.IssueNumber))) return;
            FileComment(sync.Pending[rc.IssueNumber], std::move(rc.Comment));
        });
}

Status GitHubIssuePollTarget::ReadReviewComments(const util::Context& ctx, Sync& sync, const util::Time* upTo,
                                                 bool pullListed) {
    // A first sync that has listed no pull request has no review comment to
    // keep yet.
    if (!sync.ReviewsWanted(pullListed)) return Ok();
    Cursor& c = sync.ReviewComments;
    return ReadCommentListing(
        ctx, c, upTo,
        [&] { return Send(ctx, sync, [&] { return issueClient_->ListReviewCommentsPage(ctx, c.Next); }); },
        [&](RepoReviewComment& rc) {
            if (rc.PullNumber > 0) FileComment(sync.PendingReview[rc.PullNumber], std::move(rc.Comment));
        });
}

Result<GitHubIssuePollTarget::Outcome> GitHubIssuePollTarget::StorePull(const util::Context& ctx, Sync& sync,
                                                                        const ListedIssue& listed) {
    const Issue& issue = listed.Issue;
    const int64_t number = issue.Number;
    const std::string id = std::to_string(number);
    auto stored = ReadStored<GitHubPullItemFile>(*writer_, kPulls, id, &DecodePullItemFile);
    if (!stored) return Fail(stored.error());
    const bool exists = stored->Exists;
    const std::optional<GitHubPullItemFile>& current = stored->File;

    const std::vector<Comment> before = current ? current->Comments : std::vector<Comment>{};
    auto pending = sync.Pending.find(number);
    std::vector<Comment> comments = pending == sync.Pending.end() ? before : Merge(before, pending->second, true);
    const bool countMatches = static_cast<int64_t>(comments.size()) == listed.CommentCount;
    const std::vector<ReviewComment> reviewBefore = current ? current->ReviewComments : std::vector<ReviewComment>{};
    auto pendingReview = sync.PendingReview.find(number);
    std::vector<ReviewComment> reviewComments = pendingReview == sync.PendingReview.end()
                                                    ? reviewBefore
                                                    : MergeReviewComments(reviewBefore, pendingReview->second, true);
    const auto forget = [&] {
        sync.Pending.erase(number);
        sync.PendingReview.erase(number);
    };

    if (current && SamePullIssue(*current, issue) && countMatches && comments == before &&
        reviewComments == reviewBefore) {
        forget();
        const std::string key = std::string(kPulls) + "/" + current->State;
        if (!current->State.empty() && !pathIndex_->Has(key, id)) pathIndex_->Update(id, key);
        return Outcome::Unchanged;
    }

    // A changed pull request: its own answer and its reviews; its comment
    // lists only when what was read does not add up.
    auto detail = Send(ctx, sync, [&] { return issueClient_->GetPull(ctx, number); });
    if (!detail) return Fail(Wrapf(detail.error(), "failed to get pull request {}", number));
    auto reviews = Send(ctx, sync, [&] { return issueClient_->ListReviews(ctx, number); });
    if (!reviews) return Fail(Wrapf(reviews.error(), "failed to list reviews for pull request {}", number));
    if (!countMatches) {
        auto own = Send(ctx, sync, [&] { return issueClient_->ListComments(ctx, number); });
        if (!own) return Fail(Wrapf(own.error(), "failed to list comments for pull request {}", number));
        comments = std::move(*own);
    }
    if (static_cast<int64_t>(reviewComments.size()) != detail->ReviewCommentCount) {
        auto own = Send(ctx, sync, [&] { return issueClient_->ListReviewComments(ctx, number); });
        if (!own) return Fail(Wrapf(own.error(), "failed to list review comments for pull request {}", number));
        reviewComments = std::move(*own);
    }

    const std::string data = EncodePullItemFile(
        NewGitHubPullItemFile(issue, *detail, comments, std::move(*reviews), std::move(reviewComments)), 2);
    if (auto s = writer_->WriteItem(kPulls, id, data); !s) return Fail(Wrapf(s.error(), "failed to write item {}", id));
    pathIndex_->Update(id, std::string(kPulls) + "/" + issue.State);
    forget();
    return exists ? Outcome::WrittenOverExisting : Outcome::WrittenNew;
}

Result<GitHubIssuePollTarget::Outcome> GitHubIssuePollTarget::StoreListed(const util::Context& ctx, Sync& sync,
                                                                          const ListedIssue& listed) {
    const Issue& issue = listed.Issue;
    const int64_t number = issue.Number;
    const std::string id = std::to_string(number);
    auto stored = ReadStored<GitHubIssueItemFile>(*writer_, kService, id, &DecodeItemFile);
    if (!stored) return Fail(stored.error());
    const bool exists = stored->Exists;
    const std::optional<GitHubIssueItemFile>& current = stored->File;

    const std::vector<Comment> before = current ? current->Comments : std::vector<Comment>{};
    auto pending = sync.Pending.find(number);
    std::vector<Comment> comments = pending == sync.Pending.end() ? before : Merge(before, pending->second, true);
    const bool countMatches = static_cast<int64_t>(comments.size()) == listed.CommentCount;

    if (current && SameIssue(*current, issue) && countMatches && comments == before) {
        if (pending != sync.Pending.end()) sync.Pending.erase(pending);
        // The stored copy is current, but the index may have missed it (a
        // poll that stopped after writing the item and before persisting
        // the index): record its state again.
        const std::string key = std::string(kService) + "/" + current->State;
        if (!current->State.empty() && !pathIndex_->Has(key, id)) pathIndex_->Update(id, key);
        return Outcome::Unchanged;
    }

    // The comments read do not add up to the listed count (one was deleted,
    // or was read before the stored copy was): ask for the issue's own.
    if (!countMatches) {
        auto own = Send(ctx, sync, [&] { return issueClient_->ListComments(ctx, number); });
        if (!own) return Fail(Wrapf(own.error(), "failed to list comments for issue {}", number));
        comments = std::move(*own);
    }

    const std::string data = EncodeItemFile(NewGitHubIssueItemFile(issue, comments, ""), 2);
    if (auto s = writer_->WriteItem(kService, id, data); !s)
        return Fail(Wrapf(s.error(), "failed to write item {}", id));
    pathIndex_->Update(id, std::string(kService) + "/" + issue.State);
    pending = sync.Pending.find(number);
    if (pending != sync.Pending.end()) sync.Pending.erase(pending);
    return exists ? Outcome::WrittenOverExisting : Outcome::WrittenNew;
}

void GitHubIssuePollTarget::ApplyLeftoverComments(Sync& sync, core::PollResult& result) {
    // Comments of issues this poll did not list: edits of stored comments
    // are applied (editing a comment leaves its issue's updated_at alone);
    // a new comment changed its issue, which the next poll lists.
    std::set<int64_t> pulls;  // numbers that may be pull requests
    for (const auto& [number, changed] : sync.PendingReview) pulls.insert(number);
    for (auto& [number, changed] : sync.Pending) {
        if (sync.PullRequests.contains(number)) {
            pulls.insert(number);
            continue;
        }
        const std::string id = std::to_string(number);
        auto existing = writer_->GetItem(kService, id);
        if (existing && *existing == nullptr) pulls.insert(number);
        if (!existing || *existing == nullptr) continue;
        auto file = DecodeItemFile(**existing);
        if (!file) continue;
        const std::vector<Comment> before = file->Comments;
        const std::vector<Comment> after = Merge(before, changed, false);
        if (before == after) continue;
        const Issue& issue = *file;
        const std::string data = EncodeItemFile(NewGitHubIssueItemFile(issue, after, ""), 2);
        if (auto s = writer_->WriteItem(kService, id, data); !s) {
            logger_.Warn("failed to fetch and store issue",
                         {{"number", static_cast<long long>(number)},
                          {"error", Wrapf(s.error(), "failed to write item {}", id)}});
            sync.LeftoverFailed = true;
            continue;
        }
        ++result.Updated;
    }
    if (options_.Pulls) {
        for (int64_t number : pulls) ApplyLeftoverPullComments(sync, result, number);
    }
    sync.Pending.clear();
    sync.PendingReview.clear();
}

void GitHubIssuePollTarget::ApplyLeftoverPullComments(Sync& sync, core::PollResult& result, int64_t number) {
    // Edits of the stored pull request's comments and review comments; new
    // ones changed the pull request, which the next poll lists.
    const std::string id = std::to_string(number);
    auto existing = writer_->GetItem(kPulls, id);
    if (!existing || *existing == nullptr) return;
    auto file = DecodePullItemFile(**existing);
    if (!file) return;
    const std::vector<Comment>& before = file->Comments;
    std::vector<Comment> after = before;
    if (auto it = sync.Pending.find(number); it != sync.Pending.end()) after = Merge(before, it->second, false);
    std::vector<ReviewComment> reviewAfter = file->ReviewComments;
    if (auto it = sync.PendingReview.find(number); it != sync.PendingReview.end())
        reviewAfter = MergeReviewComments(reviewAfter, it->second, false);
    if (before == after && reviewAfter == file->ReviewComments) return;
    const std::string data = EncodePullItemFile(
        NewGitHubPullItemFile(IssueOf(*file), DetailOf(*file), after, file->Reviews, std::move(reviewAfter)), 2);
    if (auto s = writer_->WriteItem(kPulls, id, data); !s) {
        logger_.Warn(
            "failed to fetch and store pull request",
            {{"number", static_cast<long long>(number)}, {"error", Wrapf(s.error(), "failed to write item {}", id)}});
        sync.LeftoverFailed = true;
        return;
    }
    ++result.Updated;
}

Status GitHubIssuePollTarget::Checkpoint(Sync& sync, bool complete) {
    // The index goes to disk before the mark moves: a process that dies in
    // between lists those issues again instead of leaving them out of the
    // index for good.
    if (auto s = pathIndex_->Persist(); !s) logger_.Warn("failed to persist path index", {{"error", s.error()}});
    core::ProviderMeta meta = sync.Meta;
    const util::Time mark = sync.Mark();
    if (mark > meta.LatestIssueUpdatedAt) meta.LatestIssueUpdatedAt = mark;
    meta.FirstFetchIncomplete = sync.First && !complete;
    // Pull requests are kept since the mark was zero: by a sync that began
    // there with them on, or once a catch-up read everything.
    if (!options_.Pulls) {
        meta.PullsSynced = false;
    } else if (sync.Previous.IsZero() || (sync.CatchUp && complete)) {
        meta.PullsSynced = true;
    }
    if (complete) {
        // A listing asked for again with the same `since` is sent with the
        // tag of this answer; a listing of several pages is not (its first
        // page may stay the same while a later one changes).
        meta.CommentsSince = util::Time();
        const bool sameIssues = !sync.CatchUp && sync.Issues.SinglePage && meta.LatestIssueUpdatedAt == sync.Previous;
        meta.IssuesETag = sameIssues ? sync.Issues.FirstETag : "";
        const bool sameComments = sync.Comments.SinglePage && meta.LatestIssueUpdatedAt == sync.CommentsFrom;
        meta.CommentsETag = sameComments ? sync.Comments.FirstETag : "";
        const bool sameReview =
            options_.Pulls && sync.ReviewComments.SinglePage && meta.LatestIssueUpdatedAt == sync.CommentsFrom;
        meta.ReviewCommentsETag = sameReview ? sync.ReviewComments.FirstETag : "";
    } else {
        // Where the comment listing resumes: no later than any comment read
        // for an issue not stored yet.
        util::Time resume = sync.Comments.Done ? mark : sync.Comments.Next.Since;
        // A review-comment listing not begun (no pull request listed yet)
        // does not hold the comments back: a pull request listed after the
        // resume point with older review comments has its own list read,
        // since its count does not add up.
        if (options_.Pulls && !sync.ReviewComments.Done && sync.ReviewsWanted(false))
            resume = std::min(resume, sync.ReviewComments.Next.Since);
        for (const auto& [number, list] : sync.Pending) {
            if (!options_.Pulls && sync.PullRequests.contains(number)) continue;
            for (const Comment& c : list) resume = std::min(resume, c.UpdatedAt);
        }
        for (const auto& [number, list] : sync.PendingReview) {
            for (const ReviewComment& c : list) resume = std::min(resume, c.UpdatedAt);
        }
        meta.CommentsSince = resume < mark ? resume : util::Time();
        meta.IssuesETag.clear();
        meta.CommentsETag.clear();
        meta.ReviewCommentsETag.clear();
    }
    if (meta == sync.Meta) return Ok();
    if (auto s = writer_->SetProviderMeta(meta); !s) return Fail(Wrap("failed to set provider meta", s.error()));
    sync.Meta = std::move(meta);
    return Ok();
}

void GitHubIssuePollTarget::SetPausedUntil(const util::Time& until) {
    if (pausedUntil_ == until) return;
    pausedUntil_ = until;
    if (pause_) pause_(until, until.IsZero() ? 0 : options_.RateLimitReserve);
}

core::TargetReport GitHubIssuePollTarget::Report() {
    core::TargetReport report;
    if (!pausedUntil_.IsZero()) {
        report.PausedUntil = pausedUntil_;
        report.RateLimitReserve = options_.RateLimitReserve;
    }
    report.Open = static_cast<int64_t>(pathIndex_->List(std::string(kService) + "/open").size());
    report.Closed = static_cast<int64_t>(pathIndex_->List(std::string(kService) + "/closed").size());
    if (auto rate = issueClient_->LastRateLimit()) {
        report.RateRemaining = rate->Remaining;
        report.RateReset = rate->Reset;
    }
    return report;
}

core::PollErrorInfo GitHubIssuePollTarget::DescribeError(const Error& err) {
    return DescribePollError(err, provider_->Repository(), issueClient_->BlockedUntil());
}

core::PollErrorInfo DescribePollError(const Error& err, std::string_view repository, const util::Time& until) {
    const std::string repo = repository.empty() ? std::string("the repository") : std::string(repository);
    if (err.Is(ErrRateLimited)) {
        if (until.IsZero()) return {"rate_limited", "GitHub rate limit exhausted"};
        // RFC 3339 in local time: the hours and minutes are at 11..15.
        const std::string local = util::FormatRFC3339(until.Local());
        return {"rate_limited", "GitHub rate limit exhausted until " + local.substr(11, 5)};
    }
    if (err.Is(ErrUnauthorized))
        return {"unauthorized", fmt::format("GitHub refused the credentials for {} (401)", repo)};
    if (err.Is(ErrGitHubNotFound)) return {"not_found", fmt::format("repository {} not found on GitHub (404)", repo)};
    if (err.Is(ErrUnreachable)) {
        // The innermost message is the transport's own reason.
        const Error* inner = &err;
        while (inner->cause() != nullptr) inner = inner->cause();
        return {"unreachable", "GitHub unreachable: " + inner->message()};
    }
    return {"error", err.message()};
}

}  // namespace ruvo::github
