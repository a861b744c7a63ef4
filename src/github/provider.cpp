/*
 * Adapts one repository's issue client to the core provider interfaces. The fetcher turns issue
 * lists and single issues into items. The provider offers that fetcher as its only service and
 * adds the activity probe and poll-target creation. The factory builds a provider from
 * credentials. Factory::Create makes the REST client, wraps it in an issue client that the fetcher
 * and the poll targets share, and attaches the path index before returning the provider.
 */
#include "github/provider.hpp"

#include <charconv>

#include "github/issue.hpp"
#include "github/poll_target.hpp"
#include "logging/logger.hpp"

namespace ruvo::github {

Result<std::vector<std::shared_ptr<core::Item>>> GitHubIssueFetcher::List(const util::Context& ctx,
                                                                          const core::Filter* filter) {
    std::string state = "open";
    // A null filter or an empty State both fall back to "open"; any other state text goes to the
    // client as given.
    if (filter != nullptr && !filter->State.empty()) state = filter->State;
    auto issues = issues_->List(ctx, state);
    if (!issues) return Fail(Wrap("failed to list issues", issues.error()));
    std::vector<std::shared_ptr<core::Item>> items;
    items.reserve(issues->size());
    for (auto& issue : *issues)
        items.push_back(std::make_shared<GitHubIssueItem>(std::move(issue), std::vector<Comment>{}));
    return items;
}

Result<std::shared_ptr<core::Item>> GitHubIssueFetcher::Get(const util::Context& ctx, const std::string& id) {
    int64_t number = 0;
    // from_chars accepts an optional leading minus but no plus or spaces, and the check below
    // requires it to consume the whole id: "42" gives 42, while "42a" stops early and "+42" or ""
    // match nothing, all reported as invalid syntax; twenty nines overflow int64 and give "value
    // out of range".
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), number);
    if (id.empty() || ec != std::errc() || end != id.data() + id.size()) {
        const std::string reason = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
        return Fail(Wrap("invalid issue number", Error("parsing " + Quote(id) + ": " + reason)));
    }
    auto issue = issues_->Get(ctx, number);
    if (!issue) return Fail(Wrap("failed to get issue", issue.error()));
    // Comments are fetched only after the issue itself succeeds, so a missing issue reports the
    // get failure rather than a comment one.
    auto comments = issues_->ListComments(ctx, number);
    if (!comments) return Fail(Wrap("failed to list comments", comments.error()));
    return std::shared_ptr<core::Item>(std::make_shared<GitHubIssueItem>(std::move(*issue), std::move(*comments)));
}

GitHubProvider::GitHubProvider(std::shared_ptr<Client> client, std::shared_ptr<IssueClientInterface> issueClient,
                               std::string owner, std::string repo, std::shared_ptr<core::ShadowWriter> writer)
    : client_(std::move(client)),
      issueClient_(std::move(issueClient)),
      services_{std::make_shared<GitHubIssueService>(std::make_shared<GitHubIssueFetcher>(issueClient_))},
      owner_(std::move(owner)),
      repo_(std::move(repo)),
      writer_(std::move(writer)) {}

Result<util::Time> GitHubProvider::LastActivityAt(const util::Context& ctx) {
    if (!writer_) return issueClient_->LatestActivityAt(ctx);
    // The probe is sent with the tag of its last answer, kept beside the
    // mark: while nothing changes GitHub answers 304, which it does not
    // count against the hourly limit.
    auto meta = writer_->GetProviderMeta();
    if (!meta) return issueClient_->LatestActivityAt(ctx);
    auto probe = issueClient_->LatestActivityAtIfChanged(ctx, meta->ActivityETag);
    if (!probe) return Fail(probe.error());
    // Not modified: the stored time is still current and nothing is written.
    if (!probe->Modified) return meta->LatestActivityAt;
    // Writes the metadata only when the tag or time differs, so a modified answer repeating the
    // stored values costs no store write.
    if (probe->ETag != meta->ActivityETag || probe->Time != meta->LatestActivityAt) {
        meta->ActivityETag = probe->ETag;
        meta->LatestActivityAt = probe->Time;
        // A lost tag only costs one counted probe later.
        (void)writer_->SetProviderMeta(*meta);
    }
    return probe->Time;
}

void GitHubProvider::SetPathIndex(std::shared_ptr<PathIndex> index) {
    util::MutexLock lock(mu_);
    pathIndex_ = std::move(index);
}

std::shared_ptr<PathIndex> GitHubProvider::GetPathIndex() const {
    util::MutexLock lock(mu_);
    return pathIndex_;
}

std::shared_ptr<core::PollTarget> GitHubProvider::CreatePollTarget(const std::string& project,
                                                                   const core::PollSettings& settings) {
    if (!writer_) return nullptr;
    PollTargetOptions options;
    options.RateLimitReserve = settings.RateLimitReserve;
    options.Pulls = settings.Pulls;
    // A null index becomes an empty memory-only one inside the target.
    return std::make_shared<GitHubIssuePollTarget>(shared_from_this(), project, issueClient_, writer_, GetPathIndex(),
                                                   logging::Default(), std::move(options));
}

std::shared_ptr<core::ProviderFactory> Factory::WithRepository(const std::string& owner,
                                                               const std::string& repo) const {
    // Copies the whole configuration, so the transport settings and PathIndexFor carry over while
    // this factory keeps its own repository.
    FactoryConfig config = config_;
    config.Owner = owner;
    config.Repo = repo;
    return std::make_shared<Factory>(std::move(config));
}

Result<std::shared_ptr<core::Provider>> Factory::Create(const util::Context& ctx, core::Credentials& credentials,
                                                        std::shared_ptr<core::ShadowWriter> writer) const {
    auto token = credentials.GetToken(ctx);
    if (!token) return Fail(Wrap("failed to get token", token.error()));
    auto client = NewClient(std::move(*token), config_.Rest);
    auto issues = std::make_shared<IssueClient>(client, config_.Owner, config_.Repo);
    auto provider = std::make_shared<GitHubProvider>(client, issues, config_.Owner, config_.Repo, std::move(writer));
    // The index is set here, before the provider is returned and shared, which is the order the
    // header's locking note assumes.
    if (config_.PathIndexFor) provider->SetPathIndex(config_.PathIndexFor(config_.Owner, config_.Repo));
    return std::shared_ptr<core::Provider>(std::move(provider));
}

std::shared_ptr<Factory> NewFactory(FactoryConfig config) { return std::make_shared<Factory>(std::move(config)); }

}  // namespace ruvo::github
