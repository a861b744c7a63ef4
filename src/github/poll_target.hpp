// The issue poll target: keeps the store copy of one project's GitHub issues
// current.
//
// A poll lists the issues updated since the project's high-water mark (all
// issues the first time), fetches each again with its stored entity tag,
// fetches the comments of those that changed (none when the answer says the
// issue has no comments), writes the item files, records each issue's state
// in the path index and advances latest_issue_updated_at in .provider.meta.
//
// The mark never passes an issue that a poll listed but did not store (it
// failed, or the poll was cancelled before reaching it): it advances to the
// newest updated_at stored, but no later than the oldest updated_at among
// the listed issues left behind. GitHub's `since` is inclusive, so those are
// listed again next time; entity tags keep the repeats cheap.
//
// Thread safety: the scheduler polls a target from one task at a time. The
// store and the path index guard themselves (the filesystem reads them while
// a poll writes). All fields are set at construction and never change, but
// for the progress hook, which is set before the first poll.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/item.hpp"
#include "core/poll_target.hpp"
#include "core/provider.hpp"
#include "github/client.hpp"
#include "github/path_index.hpp"
#include "logging/logger.hpp"

namespace ruvo::github {

class GitHubIssuePollTarget : public core::PollTarget {
public:
    // A null path index is replaced by an empty memory-only one.
    GitHubIssuePollTarget(std::shared_ptr<core::Provider> provider, std::string project,
                          std::shared_ptr<IssueClientInterface> issueClient, std::shared_ptr<core::ShadowWriter> writer,
                          std::shared_ptr<PathIndex> pathIndex, logging::Logger logger);

    std::shared_ptr<core::Provider> Provider() const override { return provider_; }
    std::string Project() const override { return project_; }
    // True while the path index does not exist yet.
    bool IsFirstFetch() override;
    // Makes sure the path index exists; a failure is logged as a warning.
    void MarkFirstFetchDone() override;
    // Errors: "failed to get provider meta: <reason>", "failed to list issues:
    // <reason>" (nothing written), "failed to set provider meta: <reason>"
    // (with the counts). A failing issue is logged and skipped.
    Status Poll(const util::Context& ctx, core::PollResult& result) override;

    void SetProgressFunc(core::PollProgressFunc progress) override { progress_ = std::move(progress); }
    // Issues in the path index by state, and the client's rate limit.
    core::TargetReport Report() override;
    core::PollErrorInfo DescribeError(const Error& err) override;

private:
    enum class Outcome { Unchanged, WrittenNew, WrittenOverExisting };
    Result<Outcome> FetchAndStore(const util::Context& ctx, int64_t number);

    const std::shared_ptr<core::Provider> provider_;
    const std::string project_;
    const std::shared_ptr<IssueClientInterface> issueClient_;
    const std::shared_ptr<core::ShadowWriter> writer_;
    const std::shared_ptr<PathIndex> pathIndex_;
    const logging::Logger logger_;
    core::PollProgressFunc progress_;
};

// A poll error in a user's words, for the repository "owner/repo": GitHub's
// 404 "repository <repo> not found on GitHub (404)", 401 "GitHub refused the
// credentials for <repo> (401)", no answer "GitHub unreachable: <reason>",
// an exhausted rate limit "GitHub rate limit exhausted until HH:MM" (local
// time of `until`; without the time when it is zero); anything else keeps
// its message with the kind "error".
core::PollErrorInfo DescribePollError(const Error& err, std::string_view repository, const util::Time& until);

}  // namespace ruvo::github
