#include "daemon/assembly.hpp"

#include <cstdlib>
#include <optional>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "daemon/config_reloader.hpp"
#include "daemon/config_watcher.hpp"
#include "daemon/daemon.hpp"
#include "daemon/log_destination.hpp"
#include "daemon/mount_attempts.hpp"
#include "daemon/polling_setup.hpp"
#include "daemon/project_mappings.hpp"
#include "fuse/filesystem.hpp"
#include "fuse/mount_manager.hpp"
#include "fuse/tree_resolver.hpp"
#include "ipc/server.hpp"
#include "store/shadow_store.hpp"
#include "util/file.hpp"

namespace ruvo::daemon {

namespace {

// Whether a signal ended the start-up; logs it once.
bool interrupted(StartupGuard* startup, const logging::Logger& root) {
    if (startup == nullptr || !startup->Interrupted()) return false;
    root.Info("start-up interrupted by a signal, stopping");
    return true;
}

Status Assemble(const util::Context& ctx, const RunnerOptions& options, const config::Config& settings,
                const logging::Logger& root, StartupGuard* startup) {
    const logging::Logger ipcLog = root.With("component", "ipc");
    const logging::Logger storeLog = root.With("component", "store");
    const logging::Logger fuseLog = root.With("component", "fuse");
    const logging::Logger daemonLog = root.With("component", "daemon");

    const std::string socketPath = options.socketPath.empty() ? config::DefaultSocketPath() : options.socketPath;
    if (socketPath.empty()) return Fail("failed to determine socket path: home directory not found");
    ipc::ServerOptions serverOptions;
    serverOptions.logger = ipcLog;
    auto server = ipc::NewServer(socketPath, serverOptions);

    auto projects = config::LoadProjects();
    if (!projects) return Fail(Wrap("failed to load projects", projects.error()));
    auto profiles = config::LoadProfiles();
    if (!profiles) return Fail(Wrap("failed to load profiles", profiles.error()));

    const std::string base = config::BasePath();
    if (base.empty()) return Fail("failed to determine ruvo home directory");
    const std::string shadowDir = util::JoinPath(base, "shadow");
    store::ShadowStoreOptions storeOptions;
    storeOptions.Logger = storeLog;
    auto shadow = std::make_shared<store::ShadowStore>(shadowDir, storeOptions);
    shadow->SetMemoryLimit(settings.MemoryLimit.Bytes());

    auto mappings = buildProjectMappings(*projects, *profiles, shadow, shadowDir, nullptr, settings.Polling);
    if (!mappings) return Fail(Wrap("failed to build project mappings", mappings.error()));
    if (interrupted(startup, root)) return Ok();

    // Every poller of this daemon keeps its projects' sync state here.
    auto syncBook = std::make_shared<polling::SyncBook>();
    attachSyncDocuments(mappings->projects, syncBook);
    auto tree = std::make_shared<fuse::TreeResolver>(mappings->projects);
    auto fs = std::make_shared<fuse::Ruvo>(tree, fuseLog);
    // The manager resolves a linked mount path once; every later use (the
    // stale-mount cleanup, the daemon's reports, the reload) takes its result.
    auto mountManager = std::make_shared<fuse::MountManager>(fs, settings.MountPath, fuseLog);
    const std::string mountPath = mountManager->MountPath();

    Options o;
    o.logger = daemonLog;
    o.project_count = [tree]() -> int64_t {
        auto entries = tree->ListChildren("/");
        return entries ? static_cast<int64_t>(entries->size()) : 0;
    };
    o.cache_stats = [shadow]() {
        return CacheStats{shadow->LoadedProjectCount(), shadow->TotalCacheSize(), shadow->GetMemoryLimit()};
    };
    o.clean = [root](const std::string& path) { return fuse::CleanupStaleMount(path, root); };
    o.mount_attempts = std::make_shared<FileMountAttempts>(MountAttemptsPath(base));
    o.signal_queue = options.signals;

    // After a poll wrote into a project, the kernel forgets the attributes
    // it cached there (sizes included), so changed files read in full.
    auto projectChanged = [mountManager](const std::string& project) { mountManager->InvalidateEntry(project); };
    PollingSetup polling = setupPolling(ctx, settings, *projects, *profiles, shadow, mappings->pathIndexes,
                                        root.With("component", "polling"), nullptr, projectChanged, syncBook);
    if (interrupted(startup, root)) return Ok();
    o.poller = polling.poller;

    // The reloader replaces the poller of the daemon made below. The new
    // poller runs under the daemon's context, not under the context of the
    // request or watcher that caused the reload.
    auto daemonRef = std::make_shared<Daemon*>(nullptr);
    ConfigReloaderOptions ro;
    ro.treeResolver = tree;
    ro.shadowStore = shadow;
    ro.shadowDir = shadowDir;
    ro.logger = root;
    ro.configPath = options.configPath;
    ro.replacePoller = [daemonRef, ctx](const util::Context&, std::shared_ptr<Poller> next) {
        if (*daemonRef != nullptr) (*daemonRef)->ReplacePoller(ctx, std::move(next));
    };
    // A reload swaps the tree in place; it mounts only when nothing is
    // mounted, through the daemon, like every other mount.
    ro.mount = [daemonRef]() -> Status {
        if (*daemonRef == nullptr) return Ok();
        return (*daemonRef)->MountIfUnmounted();
    };
    ro.mountPath = mountPath;
    ro.projectChanged = projectChanged;
    ro.syncBook = syncBook;
    auto reloader = std::make_shared<configReloader>(std::move(ro), mappings->pathIndexes, polling.error, *projects);
    o.polling_error = [reloader]() { return reloader->PollingError(); };
    o.sync_status = [syncBook]() { return syncStatusOf(*syncBook); };

    // After every mount: the links of the projects of the current tree (a
    // reload may have changed them), then the cache warm-up.
    o.post_mount = [reloader, shadow, root]() {
        createProjectSymlinks(reloader->Projects(), root);
        const int warmed = shadow->WarmupCache(std::chrono::hours(24));
        if (warmed > 0) root.Info("cache warmup completed", {{"projects", warmed}});
    };

    // The stop persists the path indexes of the current tree, not those made
    // at start-up: a reload keeps the live index of every repository it still
    // serves, so these are the objects the polls have been writing to. An
    // index that a reload dropped is not written again; its last poll
    // persisted it, and its project may be gone.
    o.pre_shutdown = [reloader, root]() {
        for (const auto& [key, index] : reloader->PathIndexes()) {
            if (auto st = index->Persist(); !st) {
                root.Warn("failed to persist path index on shutdown", {{"key", key}, {"error", st.error()}});
            }
        }
    };
    o.config_reloader = reloader;
    if (auto watcher = NewConfigWatcher(base, reloader, root.With("component", "config_watcher"))) {
        o.config_watcher = std::move(*watcher);
    } else {
        root.Warn("failed to create config watcher", {{"error", watcher.error()}});
    }

    Daemon d(socketPath, mountPath, util::Duration(0), server, NewMountManagerMounter(mountManager), std::move(o));
    *daemonRef = &d;
    d.RegisterHandlers();
    // From here on the daemon watches the signals itself.
    if (startup != nullptr) startup->Done();
    return d.Run(ctx);
}

}  // namespace

namespace {

// The mount manager seen through the daemon's Mounter interface.
class MountManagerMounter : public Mounter {
public:
    explicit MountManagerMounter(std::shared_ptr<fuse::MountManager> m) : m_(std::move(m)) {}
    bool IsMounted() override { return m_->IsMounted(); }
    Status Mount() override { return m_->Mount(); }
    Status Remount() override { return m_->Remount(); }
    Status Unmount() override { return m_->Unmount(); }
    Status Close() override { return m_->Close(); }

private:
    std::shared_ptr<fuse::MountManager> m_;
};

}  // namespace

std::shared_ptr<Mounter> NewMountManagerMounter(std::shared_ptr<fuse::MountManager> manager) {
    return std::make_shared<MountManagerMounter>(std::move(manager));
}

Status defaultDaemonRunner(const util::Context& ctx, const RunnerOptions& options) {
    // Nothing outside the process exists before the daemon runs, so a step
    // that will not end (a log file that blocks on open) is simply left.
    std::optional<StartupGuard> startup;
    if (options.signals) {
        startup.emplace(options.signals, ctx, kDefaultStartupStopGrace, [] {
            logging::Default().Error("start-up did not end after the stop signal, forcing exit");
            std::_Exit(1);
        });
    }
    StartupGuard* guard = startup ? &*startup : nullptr;

    auto settings = options.configPath.empty() ? config::LoadConfig() : config::LoadConfigFrom(options.configPath);
    if (!settings) return Fail(Wrap("failed to load config", settings.error()));

    logging::Level level = logging::ParseLevel(settings->LogLevel).value_or(logging::Level::Info);
    if (options.debug) level = logging::Level::Debug;

    auto dest = openLogWriter(*settings);
    if (!dest) return Fail(dest.error());
    logging::Logger root(dest->sink, level);
    logging::SetDefault(root);

    Status result = interrupted(guard, root) ? Ok() : Assemble(ctx, options, *settings, root, guard);
    if (startup) startup->Done();
    logging::SetDefault(logging::Logger());
    (void)dest->close();
    return result;
}

}  // namespace ruvo::daemon
