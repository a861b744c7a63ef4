/*
 * Reloads the daemon's configuration and keeps what the current tree serves. ServedProjects holds
 * the current path indexes, projects and polling error, each copied in and out under its own lock.
 * FileConfigReloader::ReloadConfig loads the files, builds mappings from the live indexes, swaps
 * the tree, notifies touched projects, records the new tree, recreates links, installs a rebuilt
 * poller and mounts if needed.
 */
#include "daemon/config_reloader.hpp"

#include <set>

#include "config/profiles.hpp"
#include "config/projects.hpp"
#include "config/settings.hpp"
#include "daemon/polling_setup.hpp"
#include "fuse/mount_manager.hpp"
#include "util/mutex.hpp"

namespace ruvo::daemon {

ServedProjects::ServedProjects(PathIndexMap indexes, std::string pollingError, config::Projects projects)
    : indexes_(std::move(indexes)), projects_(std::move(projects)), pollingError_(std::move(pollingError)) {}

// Returns a copy, so callers iterate without holding mu_ while a reload calls SetTree.
PathIndexMap ServedProjects::PathIndexes() const {
    util::MutexLock lock(mu_);
    return indexes_;
}

config::Projects ServedProjects::Projects() const {
    util::MutexLock lock(mu_);
    return projects_;
}

std::string ServedProjects::PollingError() const {
    util::MutexLock lock(mu_);
    return pollingError_;
}

void ServedProjects::SetTree(PathIndexMap indexes, config::Projects projects) {
    util::MutexLock lock(mu_);
    indexes_ = std::move(indexes);
    projects_ = std::move(projects);
}

void ServedProjects::SetPollingError(std::string error) {
    util::MutexLock lock(mu_);
    pollingError_ = std::move(error);
}

FileConfigReloader::FileConfigReloader(ConfigReloaderOptions options, std::shared_ptr<ServedProjects> served)
    : o_(std::move(options)), served_(std::move(served)) {}

FileConfigReloader::FileConfigReloader(ConfigReloaderOptions options, PathIndexMap indexes, std::string pollingError,
                                       config::Projects projects)
    : FileConfigReloader(std::move(options), std::make_shared<ServedProjects>(
                                                 std::move(indexes), std::move(pollingError), std::move(projects))) {}

Status FileConfigReloader::ReloadConfig(const util::Context& ctx) {
    // Held to the end, so concurrent reloads cannot interleave tree, links and poller from
    // different files.
    util::MutexLock reloading(reloadMu_);

    // Any failure up to the mappings returns before the tree, links or poller change.
    auto settings = o_.ConfigPath.empty() ? config::LoadConfig() : config::LoadConfigFrom(o_.ConfigPath);
    if (!settings) return Fail(Wrap("reload config", settings.error()));
    auto projects = o_.ProjectsPath.empty() ? config::LoadProjects() : config::LoadProjectsFrom(o_.ProjectsPath);
    if (!projects) return Fail(Wrap("reload projects", projects.error()));
    auto profiles = o_.ProfilesPath.empty() ? config::LoadProfiles() : config::LoadProfilesFrom(o_.ProfilesPath);
    if (!profiles) return Fail(Wrap("reload profiles", profiles.error()));

    // The live indexes let the new mappings reuse each still-served repository's index object,
    // which the running poller keeps writing to.
    const PathIndexMap live = served_->PathIndexes();
    auto mappings = buildProjectMappings(*projects, *profiles, o_.ShadowStore, o_.ShadowDir, &live, settings->Polling);
    if (!mappings) return Fail(Wrap("build project mappings", mappings.error()));

    attachSyncDocuments(mappings->Projects, o_.SyncBook);
    // Every project of the old and the new tree: the kernel may hold names
    // and attributes (or the absence of a name) for each of them.
    std::set<std::string> touched;
    for (const auto& [name, _] : mappings->Projects) touched.insert(name);
    // Counted here because SetProjects below moves mappings->Projects out.
    const auto count = static_cast<unsigned long>(mappings->Projects.size());
    if (o_.TreeResolver) {
        // Names under the old root join the set, so with old {a,b} and new {b,c} the set is
        // {a,b,c}, each notified once.
        if (auto old = o_.TreeResolver->ListChildren("/")) {
            for (const auto& e : *old) touched.insert(e.Name);
        }
        // In place: the mount stays up, and a reader inside it (a shell's
        // working directory, an open file) keeps working.
        o_.TreeResolver->SetProjects(std::move(mappings->Projects));
    }
    // Runs after the swap, so a lookup after the forget resolves against the new tree.
    if (o_.ProjectChanged) {
        for (const auto& name : touched) o_.ProjectChanged(name);
    }
    // Logged once the kernel has been told to forget, so that whoever reads
    // this line can rely on the new tree from then on.
    o_.Logger.Info("FUSE tree updated", {{"projects", count}});
    // Passes a copy of PathIndexes, because setupPolling below still reads mappings->PathIndexes.
    served_->SetTree(mappings->PathIndexes, *projects);
    // Compares only when both paths are set; the daemon's MountPath is already resolved.
    if (!o_.MountPath.empty() && !settings->MountPath.empty() &&
        fuse::ResolveMountPath(settings->MountPath) != o_.MountPath) {
        o_.Logger.Info("mount_path changed, it takes effect at the next start",
                       {{"path", settings->MountPath}, {"mount", o_.MountPath}});
    }

    createProjectSymlinks(*projects, o_.Logger);

    PollingSetup polling =
        setupPolling(ctx, *settings, *projects, *profiles, o_.ShadowStore, mappings->PathIndexes,
                     o_.Logger.With("component", "polling"), o_.TokenStore, o_.ProjectChanged, o_.SyncBook);
    // Recorded even when empty, clearing a previous reload's error.
    served_->SetPollingError(polling.Error);
    if (o_.ReplacePoller) {
        o_.ReplacePoller(ctx, std::move(polling.Poller));
        o_.Logger.Info("polling rebuilt");
    }

    // Returns Ok even when mounting fails; the failure only reaches the log.
    if (o_.Mount) {
        if (auto s = o_.Mount(); !s) o_.Logger.Warn("failed to mount FUSE", {{"error", s.error()}});
    }
    return Ok();
}

}  // namespace ruvo::daemon
