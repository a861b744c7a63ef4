#include "daemon/config_reloader.hpp"

#include "config/profiles.hpp"
#include "config/projects.hpp"
#include "config/settings.hpp"
#include "daemon/polling_setup.hpp"

namespace ruvo::daemon {

configReloader::configReloader(ConfigReloaderOptions options, PathIndexMap indexes, std::string pollingError)
    : o_(std::move(options)), indexes_(std::move(indexes)), pollingError_(std::move(pollingError)) {}

PathIndexMap configReloader::PathIndexes() const {
    std::lock_guard lock(mu_);
    return indexes_;
}

std::string configReloader::PollingError() const {
    std::lock_guard lock(mu_);
    return pollingError_;
}

Status configReloader::ReloadConfig(const util::Context& ctx) {
    std::lock_guard reloading(reloadMu_);

    auto settings = o_.configPath.empty() ? config::LoadConfig() : config::LoadConfigFrom(o_.configPath);
    if (!settings) return Fail(Wrap("reload config", settings.error()));
    auto projects = o_.projectsPath.empty() ? config::LoadProjects() : config::LoadProjectsFrom(o_.projectsPath);
    if (!projects) return Fail(Wrap("reload projects", projects.error()));
    auto profiles = o_.profilesPath.empty() ? config::LoadProfiles() : config::LoadProfilesFrom(o_.profilesPath);
    if (!profiles) return Fail(Wrap("reload profiles", profiles.error()));

    const PathIndexMap live = PathIndexes();
    auto mappings = buildProjectMappings(*projects, *profiles, o_.shadowStore, o_.shadowDir, &live);
    if (!mappings) return Fail(Wrap("build project mappings", mappings.error()));

    attachSyncDocuments(mappings->projects, o_.syncBook);
    const auto count = static_cast<unsigned long>(mappings->projects.size());
    if (o_.treeResolver) o_.treeResolver->SetProjects(std::move(mappings->projects));
    o_.logger.Info("FUSE tree updated", {{"projects", count}});
    {
        std::lock_guard lock(mu_);
        indexes_ = mappings->pathIndexes;
    }

    createProjectSymlinks(*projects, o_.logger);

    PollingSetup polling =
        setupPolling(ctx, *settings, *projects, *profiles, o_.shadowStore, mappings->pathIndexes,
                     o_.logger.With("component", "polling"), o_.tokenStore, o_.projectChanged, o_.syncBook);
    {
        std::lock_guard lock(mu_);
        pollingError_ = polling.error;
    }
    if (o_.replacePoller) {
        o_.replacePoller(ctx, std::move(polling.poller));
        o_.logger.Info("polling rebuilt");
    }

    if (o_.remount) {
        if (auto s = o_.remount(); !s) o_.logger.Warn("failed to remount FUSE", {{"error", s.error()}});
    }
    return Ok();
}

}  // namespace ruvo::daemon
