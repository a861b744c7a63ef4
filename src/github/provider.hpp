// The GitHub provider: one repository's issues as the "issues" service, the
// time of its latest activity, and the poll target that keeps its store copy
// fresh. Factory, registered as "github", builds it from credentials.
//
// The token is fixed for the life of a provider: when credentials change the
// provider is rebuilt (configuration reload), not refreshed.
//
// Thread safety: everything may be used from several threads; SetPathIndex
// is called once, before the provider is shared (mu_ guards the index all
// the same).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/poll_target.hpp"
#include "core/provider.hpp"
#include "github/client.hpp"
#include "github/path_index.hpp"
#include "github/poll_target.hpp"
#include "util/mutex.hpp"

namespace ruvo::github {

inline constexpr const char* kProviderName = "github";

// A fetcher's list uses State when it is not empty, and "open" otherwise.
using IssueFilter = core::Filter;

class GitHubIssueFetcher : public core::Fetcher {
public:
    explicit GitHubIssueFetcher(std::shared_ptr<IssueClientInterface> issues) : issues_(std::move(issues)) {}
    // Issues without comments; "failed to list issues: <reason>".
    Result<std::vector<std::shared_ptr<core::Item>>> List(const util::Context& ctx,
                                                          const core::Filter* filter) override;
    // One issue with its comments: "invalid issue number: <reason>", "failed
    // to get issue: <reason>", "failed to list comments: <reason>".
    Result<std::shared_ptr<core::Item>> Get(const util::Context& ctx, const std::string& id) override;

private:
    std::shared_ptr<IssueClientInterface> issues_;
};

class GitHubIssueService : public core::Service {
public:
    explicit GitHubIssueService(std::shared_ptr<GitHubIssueFetcher> fetcher) : fetcher_(std::move(fetcher)) {}
    std::string Name() const override { return "issues"; }
    std::shared_ptr<core::Fetcher> Fetcher() const override { return fetcher_; }

private:
    std::shared_ptr<GitHubIssueFetcher> fetcher_;
};

class GitHubProvider : public core::Provider, public std::enable_shared_from_this<GitHubProvider> {
public:
    GitHubProvider(std::shared_ptr<Client> client, std::shared_ptr<IssueClientInterface> issueClient, std::string owner,
                   std::string repo, std::shared_ptr<core::ShadowWriter> writer);

    std::string Name() const override { return kProviderName; }
    std::vector<std::shared_ptr<core::Service>> Services() const override { return services_; }
    // The activity probe, sent conditionally with the tag kept in the
    // project's metadata (when the provider has a store).
    Result<util::Time> LastActivityAt(const util::Context& ctx) override;
    // "owner/repo".
    std::string Repository() const override { return owner_ + "/" + repo_; }

    const std::string& Owner() const { return owner_; }
    const std::string& Repo() const { return repo_; }
    std::shared_ptr<core::ShadowWriter> Writer() const { return writer_; }
    std::shared_ptr<Client> RestClient() const { return client_; }

    // The index the poll target records issue states in (the one the
    // filesystem reads).
    void SetPathIndex(std::shared_ptr<PathIndex> index);
    std::shared_ptr<PathIndex> GetPathIndex() const;

    // The poll target for `project`; null when the provider has no writer.
    // Without a path index the target keeps an empty memory-only one.
    std::shared_ptr<core::PollTarget> CreatePollTarget(const std::string& project,
                                                       const core::PollSettings& settings) override;

private:
    const std::shared_ptr<Client> client_;
    const std::shared_ptr<IssueClientInterface> issueClient_;
    const std::vector<std::shared_ptr<core::Service>> services_;
    const std::string owner_;
    const std::string repo_;
    const std::shared_ptr<core::ShadowWriter> writer_;

    mutable util::Mutex mu_;
    std::shared_ptr<PathIndex> pathIndex_ RUVO_GUARDED_BY(mu_);
};

struct FactoryConfig {
    std::string Owner;
    std::string Repo;
    // Transport settings of the REST client; empty members mean the defaults
    // (GitHub's API host or RUVO_GITHUB_API_URL, a libcurl client).
    RestOptions Rest;
    // The path index a new provider's poll target records issue states in,
    // for its owner and repository; unset or null: none (the target keeps an
    // empty memory-only one).
    std::function<std::shared_ptr<PathIndex>(const std::string& owner, const std::string& repo)> PathIndexFor;
};

class Factory : public core::ProviderFactory {
public:
    explicit Factory(FactoryConfig config = {}) : config_(std::move(config)) {}
    std::shared_ptr<core::ProviderFactory> WithRepository(const std::string& owner,
                                                          const std::string& repo) const override;
    // "failed to get token: <reason>" when the credentials give no token.
    Result<std::shared_ptr<core::Provider>> Create(const util::Context& ctx, core::Credentials& credentials,
                                                   std::shared_ptr<core::ShadowWriter> writer) const override;
    const FactoryConfig& Config() const { return config_; }

private:
    FactoryConfig config_;
};

std::shared_ptr<Factory> NewFactory(FactoryConfig config = {});

}  // namespace ruvo::github
