/*
 * Builds the daemon's polling from the configuration. setupPolling registers the default providers
 * with a GitHub factory whose poll targets find their path index in the map the filesystem reads.
 * It then initialises the app with the token and shadow stores, sets up the scheduler and wraps it
 * as a Poller. Any failure yields no poller and an error text, and empties the sync book so it
 * lists no projects. attachSyncDocuments gives each resolver a callback that renders its project's
 * sync state on demand. syncStatusOf converts a book snapshot for status replies.
 */
#include "daemon/polling_setup.hpp"

#include "app/app.hpp"
#include "config/token_store.hpp"
#include "github/path_resolver.hpp"
#include "github/provider.hpp"

namespace ruvo::daemon {

namespace {

// Every call forwards to the scheduler; only Refresh reshapes the result, flattening each
// project's outcome into a RefreshOutcome.
class SchedulerPoller : public Poller {
public:
    explicit SchedulerPoller(std::shared_ptr<polling::PollingScheduler> s) : s_(std::move(s)) {}
    void Start(const util::Context& ctx) override { s_->Start(ctx); }
    void Stop() override { s_->Stop(); }
    void SetPaused(bool paused) override { s_->SetPaused(paused); }
    Status RunNow(const util::Context& ctx, std::string_view project) override { return s_->RunNow(ctx, project); }
    Result<std::vector<RefreshOutcome>> Refresh(const util::Context& ctx, std::string_view project) override {
        auto outcomes = s_->RunNowOutcomes(ctx, project);
        if (!outcomes) return Fail(outcomes.error());
        std::vector<RefreshOutcome> out;
        for (const auto& o : *outcomes) {
            out.push_back({o.Project, o.Result.Fetched, o.Result.Updated, o.Result.New,
                           o.Error ? o.Error->Message : std::string()});
        }
        return out;
    }

private:
    std::shared_ptr<polling::PollingScheduler> s_;
};

}  // namespace

std::vector<ipc::ProjectSyncStatus> syncStatusOf(const polling::SyncBook& book) {
    std::vector<ipc::ProjectSyncStatus> out;
    // Each snapshot entry is converted one for one, in the order Snapshot returns them.
    for (const auto& s : book.Snapshot()) out.emplace_back(s);
    return out;
}

void attachSyncDocuments(const fuse::ProjectMap& projects, std::shared_ptr<polling::SyncBook> book) {
    // Without a book, no resolver is given a sync document.
    if (!book) return;
    for (const auto& [project, mapping] : projects) {
        for (const auto& [dir, profile] : mapping.Profiles) {
            // Profiles without a path resolver are skipped.
            if (!profile.PathResolver) continue;
            // Present while the copy may be partial: a first sync not yet
            // complete, or a last poll that failed.
            profile.PathResolver->SetSyncDocument([book, project = project]() -> std::string {
                auto s = book->Get(project);
                // An unknown project, or one with FirstSync false whose last result is anything
                // but "failed", yields an empty string; otherwise the status is rendered with
                // ToJSON(2) plus a trailing newline.
                if (!s || (!s->FirstSync && s->LastResult != "failed")) return {};
                return ipc::ProjectSyncStatus(*s).ToJSON(2) + "\n";
            });
        }
    }
}

std::shared_ptr<Poller> NewSchedulerPoller(std::shared_ptr<polling::PollingScheduler> scheduler) {
    return std::make_shared<SchedulerPoller>(std::move(scheduler));
}

PollingSetup setupPolling(const util::Context& ctx, const config::Config& settings, const config::Projects& projects,
                          const config::ProfilesConfig& profiles, std::shared_ptr<store::ShadowStore> shadow,
                          const PathIndexMap& pathIndexes, const logging::Logger& logger,
                          std::shared_ptr<core::TokenStore> tokenStore,
                          std::function<void(const std::string& project)> onChanged,
                          std::shared_ptr<polling::SyncBook> syncBook) {
    app::App a;
    github::FactoryConfig gitHub;
    // Each provider's poll target records issue states in the index the
    // filesystem reads.
    gitHub.PathIndexFor = [pathIndexes](const std::string& owner, const std::string& repo) {
        auto it = pathIndexes.find(pathIndexKey(github::kProviderName, owner, repo));
        // A repository with no entry in the map gets a null index.
        return it == pathIndexes.end() ? nullptr : it->second;
    };
    a.RegisterDefaultProviders(std::move(gitHub));
    a.SetSyncBook(syncBook);
    // Without a scheduler no project is polled, and the book says so.
    auto none = [&syncBook] {
        // Retaining an empty set leaves the book with no projects.
        if (syncBook) syncBook->Retain({});
    };
    if (!tokenStore) tokenStore = config::NewCoreTokenStore();

    // The app and its providers are built here, even when no scheduler comes of them.
    if (auto s = a.Initialize(ctx, profiles, projects, tokenStore, shadow, logger); !s) {
        logger.Warn("failed to initialize app for polling", {{"project", a.FailedProject()}, {"error", s.error()}});
        std::string why = "polling disabled for all projects: ";
        // With failing project "web", the text reads: polling disabled for all projects: project
        // "web": followed by the error message.
        if (!a.FailedProject().empty()) why += "project " + Quote(a.FailedProject()) + ": ";
        none();
        return {nullptr, why + s.error().message()};
    }
    if (auto s = a.SetupPolling(settings, projects, logger, std::move(onChanged)); !s) {
        logger.Warn("failed to setup polling", {{"error", s.error()}});
        none();
        return {nullptr, "polling disabled for all projects: " + s.error().message()};
    }
    // Success carries an empty Error.
    if (auto scheduler = a.Scheduler()) return {NewSchedulerPoller(std::move(scheduler)), ""};
    logger.Info("no polling targets found");
    none();
    // An empty PollingSetup, with a null poller and empty Error, means nothing to poll rather than
    // a failure.
    return {};
}

}  // namespace ruvo::daemon
