#include "daemon/config_reloader.hpp"

#include <set>

#include "config/profiles.hpp"
#include "config/projects.hpp"
#include "config/settings.hpp"
#include "daemon/polling_setup.hpp"
#include "fuse/mount_manager.hpp"
#include "util/mutex.hpp"

namespace ruvo::daemon {

FileConfigReloader::FileConfigReloader(ConfigReloaderOptions options, PathIndexMap indexes, std::string pollingError,
                               config::Projects projects)
    : o_(std::move(options)),
      indexes_(std::move(indexes)),
      projects_(std::move(projects)),
      pollingError_(std::move(pollingError)) {}

config::Projects FileConfigReloader::Projects() const {
    util::MutexLock lock(mu_);
    return projects_;
}

PathIndexMap FileConfigReloader::PathIndexes() const {
    util::MutexLock lock(mu_);
    return indexes_;
}

std::string FileConfigReloader::PollingError() const {
    util::MutexLock lock(mu_);
    return pollingError_;
}

Status FileConfigReloader::ReloadConfig(const util::Context& ctx) {
    util::MutexLock reloading(reloadMu_);

    auto settings = o_.configPath.empty() ? config::LoadConfig() : config::LoadConfigFrom(o_.configPath);
    if (!settings) return Fail(Wrap("reload config", settings.error()));
    auto projects = o_.projectsPath.empty() ? config::LoadProjects() : config::LoadProjectsFrom(o_.projectsPath);
    if (!projects) return Fail(Wrap("reload projects", projects.error()));
    auto profiles = o_.profilesPath.empty() ? config::LoadProfiles() : config::LoadProfilesFrom(o_.profilesPath);
    if (!profiles) return Fail(Wrap("reload profiles", profiles.error()));

    const PathIndexMap live = PathIndexes();
    auto mappings = buildProjectMappings(*projects, *profiles, o_.shadowStore, o_.shadowDir, &live, settings->Polling);
    if (!mappings) return Fail(Wrap("build project mappings", mappings.error()));

    attachSyncDocuments(mappings->projects, o_.syncBook);
    // Every project of the old and the new tree: the kernel may hold names
    // and attributes (or the absence of a name) for each of them.
    std::set<std::string> touched;
    for (const auto& [name, _] : mappings->projects) touched.insert(name);
    const auto count = static_cast<unsigned long>(mappings->projects.size());
    if (o_.treeResolver) {
        if (auto old = o_.treeResolver->ListChildren("/")) {
            for (const auto& e : *old) touched.insert(e.Name);
        }
        // In place: the mount stays up, and a reader inside it (a shell's
        // working directory, an open file) keeps working.
        o_.treeResolver->SetProjects(std::move(mappings->projects));
    }
    if (o_.projectChanged) {
        for (const auto& name : touched) o_.projectChanged(name);
    }
    // Logged once the kernel has been told to forget, so that whoever reads
    // this line can rely on the new tree from then on.
    o_.logger.Info("FUSE tree updated", {{"projects", count}});
    {
        util::MutexLock lock(mu_);
        indexes_ = mappings->pathIndexes;
        projects_ = *projects;
    }
    if (!o_.mountPath.empty() && !settings->MountPath.empty() &&
        fuse::ResolveMountPath(settings->MountPath) != o_.mountPath) {
        o_.logger.Info("mount_path changed, it takes effect at the next start",
                       {{"path", settings->MountPath}, {"mount", o_.mountPath}});
    }

    createProjectSymlinks(*projects, o_.logger);

    PollingSetup polling =
        setupPolling(ctx, *settings, *projects, *profiles, o_.shadowStore, mappings->pathIndexes,
                     o_.logger.With("component", "polling"), o_.tokenStore, o_.projectChanged, o_.syncBook);
    {
        util::MutexLock lock(mu_);
        pollingError_ = polling.error;
    }
    if (o_.replacePoller) {
        o_.replacePoller(ctx, std::move(polling.poller));
        o_.logger.Info("polling rebuilt");
    }

    if (o_.mount) {
        if (auto s = o_.mount(); !s) o_.logger.Warn("failed to mount FUSE", {{"error", s.error()}});
    }
    return Ok();
}

}  // namespace ruvo::daemon
