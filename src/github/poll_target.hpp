// The issue poll target: keeps the store copy of one project's GitHub issues
// current.
//
// A poll reads two listings of the repository side by side, both least
// recently updated first and both starting at the project's high-water mark
// (everything the first time): the issues (pull requests dropped) and the
// comments of every issue. Each issue is built from its listing element;
// one whose listed fields (updated_at among them) and comment count equal
// the stored copy's, and whose comments did not change, is left alone. The comments read so
// far are filed under their issues (pull requests' dropped); an issue whose
// comments then do not add up to its listed count (one was deleted, or was
// read before the stored copy) has its own comment list fetched. An item
// file is written only with all its comments. No single-issue request is
// sent.
//
// Paging follows `since` (the last updated_at of the page before) rather
// than deep page numbers, so issues that change during a long first sync
// are neither skipped nor read twice; page numbers are used only inside a
// run of elements updated at the same second. After every page the index is
// persisted and the mark advanced, so a first sync that stops (daemon
// stopped, rate limit, failure) resumes at the page it reached.
//
// Pull requests (with PollTargetOptions::Pulls) ride on the same listings:
// the issue listing names those that changed, with their conversation
// comments in the comment listing; a third listing, the repository's review
// comments, is read beside the other two the same way. A listed pull request
// whose listed fields, comments and review comments equal the stored copy's
// costs nothing more; a changed one costs its own answer and its reviews
// (and its comment lists only when what was read does not add up to its
// counts). Pull requests are stored in the "pulls" service, their states in
// the path index under "pulls/open" and "pulls/closed". Without the option
// no pull request request is sent and their comments are dropped. A project
// whose mark passed pull requests that were not kept (kept off before, or
// synced by an older version) lists everything from the start once, under
// the first sync's quota reserve; .provider.meta records when that is done.
//
// The mark never passes an issue that a poll listed but did not store (it
// failed, or the poll was cancelled before reaching it): it advances to the
// newest updated_at stored, but no later than the oldest updated_at among
// the listed issues left behind. GitHub's `since` is inclusive, so those are
// listed again next time.
//
// Quota: a listing asked for again with the same `since` carries the entity
// tag of its last answer (kept in .provider.meta), so a poll in which
// nothing changed is answered 304 throughout, which GitHub does not count.
// A first sync never takes the token's remaining requests to the reserve or
// below: it waits for the reset when that is near (MaxWait), and otherwise
// stops and resumes at a later poll. A Retry-After (secondary limit) is
// honoured the same way by every poll.
//
// Thread safety: the scheduler polls a target from one task at a time. The
// store and the path index guard themselves (the filesystem reads them while
// a poll writes). All fields are set at construction and never change, but
// for the progress and pause hooks, which are set before the first poll, and
// the pause state, which only the polling thread (and Report, between polls)
// touches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/item.hpp"
#include "core/poll_target.hpp"
#include "core/provider.hpp"
#include "github/client.hpp"
#include "github/path_index.hpp"
#include "logging/logger.hpp"

namespace ruvo::github {

// How far a poll has come; reported after every page of the issue listing.
using PollProgress = core::PollProgress;

inline constexpr int64_t kDefaultRateLimitReserve = 1000;

struct PollTargetOptions {
    // A first sync sends no request while the token's remaining requests
    // are at or below this.
    int64_t RateLimitReserve = kDefaultRateLimitReserve;
    // The longest wait for a rate limit inside a poll; a later reset ends
    // the poll and a later one resumes.
    util::Duration MaxWait = std::chrono::seconds(60);
    // Keep the pull requests too, in the "pulls" service.
    bool Pulls = false;
};

class GitHubIssuePollTarget : public core::PollTarget {
public:
    // A null path index is replaced by an empty memory-only one.
    GitHubIssuePollTarget(std::shared_ptr<core::Provider> provider, std::string project,
                          std::shared_ptr<IssueClientInterface> issueClient, std::shared_ptr<core::ShadowWriter> writer,
                          std::shared_ptr<PathIndex> pathIndex, logging::Logger logger, PollTargetOptions options = {});

    std::shared_ptr<core::Provider> Provider() const override { return provider_; }
    std::string Project() const override { return project_; }
    // True while the path index does not exist yet, or a first sync has not
    // stored everything it listed.
    bool IsFirstFetch() override;
    // Makes sure the path index exists; a failure is logged as a warning.
    void MarkFirstFetchDone() override;
    // Errors: "failed to get provider meta: <reason>", "failed to list issues:
    // <reason>", "failed to list comments: <reason>", "failed to list review
    // comments: <reason>", "failed to set provider meta: <reason>"; every one after the first page comes with the counts
    // and the progress of the pages before. A failing issue is logged and
    // skipped. A first sync stopped by the reserve returns success.
    Status Poll(const util::Context& ctx, core::PollResult& result) override;

    void SetProgressFunc(core::PollProgressFunc progress) override { progress_ = std::move(progress); }
    void SetPauseFunc(core::PollPauseFunc pause) override { pause_ = std::move(pause); }
    // Issues in the path index by state, the client's rate limit, and the
    // reset a first sync waits for at the reserve (until a later request is
    // sent).
    core::TargetReport Report() override;
    core::PollErrorInfo DescribeError(const Error& err) override;

private:
    struct Sync;
    enum class Outcome { Unchanged, WrittenNew, WrittenOverExisting };
    Result<Outcome> StoreListed(const util::Context& ctx, Sync& sync, const ListedIssue& listed);
    Result<Outcome> StorePull(const util::Context& ctx, Sync& sync, const ListedIssue& listed);
    Status ReadComments(const util::Context& ctx, Sync& sync, const util::Time* upTo);
    // Nothing until the sync wants the listing (Sync::ReviewsWanted, with
    // `pullListed` when the page being read lists a pull request).
    Status ReadReviewComments(const util::Context& ctx, Sync& sync, const util::Time* upTo, bool pullListed);
    void ApplyLeftoverComments(Sync& sync, core::PollResult& result);
    void ApplyLeftoverPullComments(Sync& sync, core::PollResult& result, int64_t number);
    Status Checkpoint(Sync& sync, bool complete);
    // Runs `request`, first waiting out the reserve (first sync) and
    // afterwards a short rate limit; ErrSyncPaused when the wait is too long.
    template <typename F>
    auto Send(const util::Context& ctx, const Sync& sync, F&& request) -> decltype(request());

    const std::shared_ptr<core::Provider> provider_;
    const std::string project_;
    const std::shared_ptr<IssueClientInterface> issueClient_;
    const std::shared_ptr<core::ShadowWriter> writer_;
    const std::shared_ptr<PathIndex> pathIndex_;
    const logging::Logger logger_;
    const PollTargetOptions options_;
    core::PollProgressFunc progress_;
    core::PollPauseFunc pause_;
    // The reset a first sync waits for at the reserve; zero once a request
    // was sent after it. Touched only by the polling thread.
    util::Time pausedUntil_;
    void SetPausedUntil(const util::Time& until);
};

// A poll error in a user's words, for the repository "owner/repo": GitHub's
// 404 "repository <repo> not found on GitHub (404)", 401 "GitHub refused the
// credentials for <repo> (401)", no answer "GitHub unreachable: <reason>",
// an exhausted rate limit "GitHub rate limit exhausted until HH:MM" (local
// time of `until`; without the time when it is zero); anything else keeps
// its message with the kind "error".
core::PollErrorInfo DescribePollError(const Error& err, std::string_view repository, const util::Time& until);

}  // namespace ruvo::github
