// The daemon's configuration reload: rebuilds the filesystem tree, the
// project links and the poller from the YAML files, without a restart. The
// configuration watcher calls it after an edit, the config.reload command on
// request.
//
// A reload reads the settings, projects and profiles files and builds the
// new project mappings first; if any of that fails, nothing running changes
// and the error is returned ("reload config: ...", "reload projects: ...",
// "reload profiles: ...", "build project mappings: ..."). Otherwise it swaps
// the tree in place, has the kernel forget what it cached under every
// project of the old and the new tree (so the mount serves what a fresh
// mount would), creates the links, builds a new poller and installs it (the
// old one is stopped), then mounts the filesystem if it is not mounted (a
// failure is only logged). A mounted filesystem is never taken down: readers
// inside the mount keep working. A repository's path index object survives
// reloads, so the tree, the outgoing and the incoming poller all share it.
// Settings other than polling, the mount path among them, take effect at
// the next start.
//
// Thread safety: ReloadConfig may be called from several threads; reloads
// run one at a time (reloadMu_), so the tree, the links and the poller always
// come from the same reload. What the current tree serves lives in a
// ServedProjects, which has its own lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/projects.hpp"
#include "core/credentials.hpp"
#include "daemon/daemon.hpp"
#include "daemon/project_mappings.hpp"
#include "fuse/tree_resolver.hpp"
#include "logging/logger.hpp"
#include "polling/sync_state.hpp"
#include "store/shadow_store.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace ruvo::daemon {

// What the daemon serves now: the projects and path indexes of the current
// tree, and why its configuration polls nothing. A reload replaces them; the
// steps around the mount and daemon.status read them.
//
// Thread safety: every method may be called from any thread; mu_ is held
// only to copy.
class ServedProjects {
public:
    ServedProjects(PathIndexMap indexes, std::string pollingError, config::Projects projects = {});

    // The path indexes of the current tree (persisted when the daemon stops).
    PathIndexMap PathIndexes() const RUVO_EXCLUDES(mu_);
    // The projects of the current tree (their links are made after a mount).
    config::Projects Projects() const RUVO_EXCLUDES(mu_);
    // Why the current configuration polls nothing; empty when it polls.
    std::string PollingError() const RUVO_EXCLUDES(mu_);

    void SetTree(PathIndexMap indexes, config::Projects projects) RUVO_EXCLUDES(mu_);
    void SetPollingError(std::string error) RUVO_EXCLUDES(mu_);

private:
    mutable util::Mutex mu_;
    PathIndexMap indexes_ RUVO_GUARDED_BY(mu_);
    config::Projects projects_ RUVO_GUARDED_BY(mu_);
    std::string pollingError_ RUVO_GUARDED_BY(mu_);
};

struct ConfigReloaderOptions {
    std::shared_ptr<fuse::TreeResolver> TreeResolver;
    std::shared_ptr<store::ShadowStore> ShadowStore;
    std::string ShadowDir;
    logging::Logger Logger;
    std::string ProjectsPath;  // empty: the standard projects file
    std::string ProfilesPath;  // empty: the standard profiles file
    std::string ConfigPath;    // empty: the standard settings file
    // Installs the new poller (null: polling stops). Empty: not replaced.
    std::function<void(const util::Context&, std::shared_ptr<Poller>)> ReplacePoller;
    // Mounts the filesystem unless it is mounted. Empty: the mount is left
    // alone.
    std::function<Status()> Mount;
    // The path the daemon mounts at (resolved); a reload that finds another
    // mount_path says that it takes effect at the next start. Empty: no check.
    std::string MountPath;
    // Empty: NewCoreTokenStore().
    std::shared_ptr<core::TokenStore> TokenStore;
    // Told of every project whose files may have changed, so that the
    // kernel forgets what it cached there: by a poll that wrote into it, or
    // by a reload (every project of the old and the new tree); may be empty.
    std::function<void(const std::string& project)> ProjectChanged;
    // Where the pollers keep the projects' sync state; may be empty.
    std::shared_ptr<polling::SyncBook> SyncBook;
};

class FileConfigReloader : public ConfigReloader {
public:
    // `served` holds what the daemon started with; a reload replaces it.
    FileConfigReloader(ConfigReloaderOptions options, std::shared_ptr<ServedProjects> served);
    // Over a ServedProjects of its own.
    FileConfigReloader(ConfigReloaderOptions options, PathIndexMap indexes, std::string pollingError,
                       config::Projects projects = {});

    Status ReloadConfig(const util::Context& ctx) override;

    PathIndexMap PathIndexes() const { return served_->PathIndexes(); }
    config::Projects Projects() const { return served_->Projects(); }
    std::string PollingError() const { return served_->PollingError(); }

private:
    const ConfigReloaderOptions o_;
    const std::shared_ptr<ServedProjects> served_;

    util::Mutex reloadMu_;  // held for a whole reload
};

}  // namespace ruvo::daemon
