/*
 * Turns the configured projects and profiles into providers, and those providers into poll targets
 * and a scheduler. Initialize walks the projects in order, looks up each profile's factory in the
 * registry, gets its credentials and creates a provider bound to the project's owner and
 * repository, appending it to providers_. SetupPolling then finds each polled project's provider
 * in providers_ by provider name and the "owner/repo" string, so it only finds targets after
 * Initialize has run. failedProject_ is the one piece of state Initialize leaves for callers when
 * it stops early.
 */
#include "app/app.hpp"

#include "github/credentials.hpp"
#include "github/provider.hpp"
#include "util/errorf.hpp"

namespace ruvo::app {

namespace {

// A poll target that reports the polls that wrote something.
class ChangeReportingTarget : public core::PollTarget {
public:
    // Forwards every call to the wrapped target unchanged; the only added behaviour is the
    // callback in Poll.
    ChangeReportingTarget(std::shared_ptr<core::PollTarget> inner, std::function<void(const std::string&)> onChanged)
        : inner_(std::move(inner)), onChanged_(std::move(onChanged)) {}
    std::shared_ptr<core::Provider> Provider() const override { return inner_->Provider(); }
    std::string Project() const override { return inner_->Project(); }
    bool IsFirstFetch() override { return inner_->IsFirstFetch(); }
    void MarkFirstFetchDone() override { inner_->MarkFirstFetchDone(); }
    // The callback depends only on result.Updated, so a poll that wrote some items and then
    // returned an error still reports the project; the inner status is returned as is.
    Status Poll(const util::Context& ctx, core::PollResult& result) override {
        Status s = inner_->Poll(ctx, result);
        if (result.Updated > 0) onChanged_(inner_->Project());
        return s;
    }
    void SetProgressFunc(core::PollProgressFunc progress) override { inner_->SetProgressFunc(std::move(progress)); }
    core::TargetReport Report() override { return inner_->Report(); }
    core::PollErrorInfo DescribeError(const Error& err) override { return inner_->DescribeError(err); }

private:
    const std::shared_ptr<core::PollTarget> inner_;
    const std::function<void(const std::string&)> onChanged_;
};

}  // namespace

// Splits at the first slash only, so "a/b/c" gives slash 1, owner "a" and repository "b/c".
Result<std::pair<std::string, std::string>> ParseRepository(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        return Fail("invalid repository format: " + std::string(text) + " (expected owner/repo)");
    }
    // A slash at index 0 would leave the owner empty, and one at the last index would leave the
    // repository empty.
    if (slash == 0 || slash + 1 == text.size()) return Fail("invalid repository format: " + std::string(text));
    return std::make_pair(std::string(text.substr(0, slash)), std::string(text.substr(slash + 1)));
}

// kProviderName is also the name Initialize falls back to when a profile names no provider, so
// those profiles resolve to this factory.
void App::RegisterDefaultProviders(github::FactoryConfig gitHub) {
    registry_->Register(github::kProviderName, github::NewFactory(std::move(gitHub)));
}

Status App::Initialize(const util::Context& ctx, const config::ProfilesConfig& profiles,
                       const config::Projects& projects, std::shared_ptr<core::TokenStore> tokenStore,
                       std::shared_ptr<store::ShadowStore> store, const logging::Logger& logger) {
    // Cleared up front so that a call which succeeds reports no failed project.
    failedProject_.clear();
    for (const auto& entry : projects.ListProjectsOrdered()) {
        const auto& names = entry.Project.GetEffectiveProfiles();
        if (names.empty()) continue;
        // Every error exit below goes through this lambda, so failedProject_ always names the
        // project being built when the walk stopped.
        const auto fail = [&](Error err) -> Status {
            failedProject_ = entry.Name;
            return Fail(std::move(err));
        };
        // The repository is only parsed for projects that have profiles, so a malformed repository
        // on a project without profiles is not an error here.
        auto repo = ParseRepository(entry.Project.Repository);
        if (!repo) return fail(Wrap("invalid repository for project " + entry.Name, repo.error()));
        const auto& [owner, name] = *repo;
        for (const auto& profileName : names) {
            auto [profile, found] = profiles.GetProfile(profileName);
            if (!found) continue;
            // An empty provider name means GitHub.
            const std::string providerName = profile.Provider.empty() ? github::kProviderName : profile.Provider;
            auto [factory, known] = registry_->Get(providerName);
            if (!known) return fail(Errorf("unknown provider {} for profile {}", providerName, profileName));
            auto credentials = github::GetCredentialsForProfile(profileName, tokenStore, profile);
            if (!credentials) {
                return fail(Wrap("failed to get credentials for profile " + profileName, credentials.error()));
            }
            std::shared_ptr<core::ShadowWriter> writer;
            if (store) writer = store->CreateWriter(providerName, owner, name);
            auto provider = factory->WithRepository(owner, name)->Create(ctx, **credentials, writer);
            if (!provider) return fail(Wrap("failed to create provider for project " + entry.Name, provider.error()));
            logger.Debug("provider created",
                         {{"project", entry.Name}, {"profile", profileName}, {"provider", providerName}});
            providers_.push_back(std::move(*provider));
        }
    }
    return Ok();
}

Status App::SetupPolling(const config::Config& settings, const config::Projects& projects,
                         const logging::Logger& logger, std::function<void(const std::string&)> onChanged) {
    // Passing no project override yields the settings-wide values; the interval, activity
    // threshold and rate-limit reserve all come from this, never from a project.
    const config::PollingConfig global = config::ResolvePollingConfig(std::nullopt, settings.Polling);
    polling::TargetsByProject targets;
    for (const auto& entry : projects.ListProjectsOrdered()) {
        // The project's own polling block merged over the global one; only its enabled and pulls
        // values are read below.
        const config::PollingConfig polling = config::ResolvePollingConfig(entry.Project.Polling, settings.Polling);
        if (!polling.IsEnabled()) continue;
        auto repo = ParseRepository(entry.Project.Repository);
        if (!repo) {
            logger.Warn("invalid repository", {{"project", entry.Name}, {"error", repo.error()}});
            continue;
        }
        // Rebuilt from the parsed parts so the comparison with Repository() uses the same
        // "owner/repo" form that Initialize bound the provider to.
        const std::string repository = repo->first + "/" + repo->second;
        for (const auto& p : providers_) {
            // The loop breaks after the first GitHub provider of the repository, even when it
            // yields no target, so later providers of the same repository are never tried.
            if (p->Name() != github::kProviderName || p->Repository() != repository) continue;
            core::PollSettings pollSettings;
            pollSettings.RateLimitReserve = global.RateLimitReserve.value_or(config::kDefaultRateLimitReserve);
            pollSettings.Pulls = polling.PullsEnabled();
            // A provider may return no target; such a project gets no entry in targets.
            if (auto target = p->CreatePollTarget(entry.Name, pollSettings)) {
                if (onChanged) target = std::make_shared<ChangeReportingTarget>(std::move(target), onChanged);
                targets[entry.Name].push_back(std::move(target));
            }
            break;
        }
    }
    // Returns before building anything, leaving scheduler_ as it was.
    if (targets.empty()) return Ok();
    polling::SchedulerOptions options;
    options.Logger = logger;
    options.Book = syncBook_;
    auto scheduler = polling::PollingScheduler::New(
        polling::SchedulerConfig{global.Interval.duration(), global.ActivityThreshold.duration()}, std::move(targets),
        options);
    if (!scheduler) return Fail(Wrap("failed to create polling scheduler", scheduler.error()));
    scheduler_ = std::move(*scheduler);
    return Ok();
}

}  // namespace ruvo::app
