#include "daemon/polling_setup.hpp"

#include "app/app.hpp"
#include "config/token_store.hpp"
#include "github/provider.hpp"

namespace ruvo::daemon {

namespace {

class SchedulerPoller : public Poller {
public:
    explicit SchedulerPoller(std::shared_ptr<polling::PollingScheduler> s) : s_(std::move(s)) {}
    void Start(const util::Context& ctx) override { s_->Start(ctx); }
    void Stop() override { s_->Stop(); }
    void SetPaused(bool paused) override { s_->SetPaused(paused); }
    Status RunNow(const util::Context& ctx, std::string_view project) override { return s_->RunNow(ctx, project); }

private:
    std::shared_ptr<polling::PollingScheduler> s_;
};

}  // namespace

std::shared_ptr<Poller> NewSchedulerPoller(std::shared_ptr<polling::PollingScheduler> scheduler) {
    return std::make_shared<SchedulerPoller>(std::move(scheduler));
}

PollingSetup setupPolling(const util::Context& ctx, const config::Config& settings, const config::Projects& projects,
                          const config::ProfilesConfig& profiles, std::shared_ptr<store::ShadowStore> shadow,
                          const PathIndexMap& pathIndexes, const logging::Logger& logger,
                          std::shared_ptr<core::TokenStore> tokenStore,
                          std::function<void(const std::string& project)> onChanged) {
    app::App a;
    a.RegisterDefaultProviders();
    if (!tokenStore) tokenStore = config::NewCoreTokenStore();

    if (auto s = a.Initialize(ctx, profiles, projects, tokenStore, shadow, logger); !s) {
        logger.Warn("failed to initialize app for polling", {{"project", a.FailedProject()}, {"error", s.error()}});
        std::string why = "polling disabled for all projects: ";
        if (!a.FailedProject().empty()) why += "project " + Quote(a.FailedProject()) + ": ";
        return {nullptr, why + s.error().message()};
    }
    for (const auto& p : a.Providers()) {
        auto* gh = dynamic_cast<github::GitHubProvider*>(p.get());
        if (gh == nullptr) continue;
        auto it = pathIndexes.find(pathIndexKey(github::kProviderName, gh->Owner(), gh->Repo()));
        if (it != pathIndexes.end()) gh->SetPathIndex(it->second);
    }
    if (auto s = a.SetupPolling(settings, projects, logger, std::move(onChanged)); !s) {
        logger.Warn("failed to setup polling", {{"error", s.error()}});
        return {nullptr, "polling disabled for all projects: " + s.error().message()};
    }
    if (auto scheduler = a.Scheduler()) return {NewSchedulerPoller(std::move(scheduler)), ""};
    logger.Info("no polling targets found");
    return {};
}

}  // namespace ruvo::daemon
