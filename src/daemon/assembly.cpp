#include "daemon/assembly.hpp"

#include <cstdlib>
#include <functional>
#include <optional>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "daemon/config_reloader.hpp"
#include "daemon/config_watcher.hpp"
#include "daemon/daemon.hpp"
#include "daemon/log_destination.hpp"
#include "daemon/mount_attempts.hpp"
#include "daemon/mount_control.hpp"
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

// What the daemon serves, as the configuration files describe it.
struct Served {
    std::string Base;  // the ruvo home directory
    std::string ShadowDir;
    config::Projects Projects;
    config::ProfilesConfig Profiles;
    std::shared_ptr<store::ShadowStore> Shadow;
    ProjectMappings Mappings;
};

Result<Served> loadServed(const config::Config& settings, const logging::Logger& storeLog) {
    Served out;
    auto projects = config::LoadProjects();
    if (!projects) return Fail(Wrap("failed to load projects", projects.error()));
    out.Projects = std::move(*projects);
    auto profiles = config::LoadProfiles();
    if (!profiles) return Fail(Wrap("failed to load profiles", profiles.error()));
    out.Profiles = std::move(*profiles);

    out.Base = config::BasePath();
    if (out.Base.empty()) return Fail("failed to determine ruvo home directory");
    out.ShadowDir = util::JoinPath(out.Base, "shadow");
    store::ShadowStoreOptions storeOptions;
    storeOptions.Logger = storeLog;
    out.Shadow = std::make_shared<store::ShadowStore>(out.ShadowDir, storeOptions);
    out.Shadow->SetMemoryLimit(settings.MemoryLimit.Bytes());

    auto mappings =
        buildProjectMappings(out.Projects, out.Profiles, out.Shadow, out.ShadowDir, nullptr, settings.Polling);
    if (!mappings) return Fail(Wrap("failed to build project mappings", mappings.error()));
    out.Mappings = std::move(*mappings);
    return out;
}

// The tree, the filesystem on it and the manager that mounts it.
struct FilesystemParts {
    std::shared_ptr<fuse::TreeResolver> Tree;
    std::shared_ptr<fuse::MountManager> MountManager;
    // The manager resolves a linked mount path once; every later use (the
    // stale-mount cleanup, the daemon's reports, the reload) takes its result.
    std::string MountPath;
};

FilesystemParts makeFilesystem(const Served& served, const config::Config& settings,
                          std::shared_ptr<polling::SyncBook> syncBook, const logging::Logger& fuseLog) {
    attachSyncDocuments(served.Mappings.Projects, std::move(syncBook));
    FilesystemParts out;
    out.Tree = std::make_shared<fuse::TreeResolver>(served.Mappings.Projects);
    auto fs = std::make_shared<fuse::Filesystem>(out.Tree, fuseLog);
    out.MountManager = std::make_shared<fuse::MountManager>(fs, settings.MountPath, fuseLog);
    out.MountPath = out.MountManager->MountPath();
    return out;
}

// The reloader of the configuration files. It swaps the poller in the slot
// and mounts through the control the daemon will own. The new poller runs
// under the daemon's context, not under the context of the request or
// watcher that caused the reload.
std::shared_ptr<FileConfigReloader> makeReloader(
    const util::Context& ctx, const RunnerOptions& options, const Served& served, const FilesystemParts& filesystem,
    std::shared_ptr<ServedProjects> current, std::shared_ptr<PollerSlot> pollerSlot,
    std::shared_ptr<MountControl> mounts, std::function<void(const std::string&)> projectChanged,
    std::shared_ptr<polling::SyncBook> syncBook, const logging::Logger& root) {
    ConfigReloaderOptions ro;
    ro.TreeResolver = filesystem.Tree;
    ro.ShadowStore = served.Shadow;
    ro.ShadowDir = served.ShadowDir;
    ro.Logger = root;
    ro.ConfigPath = options.ConfigPath;
    ro.ReplacePoller = [pollerSlot, ctx](const util::Context&, std::shared_ptr<Poller> next) {
        pollerSlot->Replace(ctx, std::move(next));
    };
    // A reload swaps the tree in place; it mounts only when nothing is
    // mounted, like every other mount.
    ro.Mount = [mounts]() -> Status { return mounts->MountIfUnmounted(); };
    ro.MountPath = filesystem.MountPath;
    ro.ProjectChanged = std::move(projectChanged);
    ro.SyncBook = std::move(syncBook);
    return std::make_shared<FileConfigReloader>(std::move(ro), std::move(current));
}

// What daemon.status reports besides the daemon's own state.
class ServedStatus : public StatusSource {
public:
    ServedStatus(std::shared_ptr<fuse::TreeResolver> tree, std::shared_ptr<store::ShadowStore> shadow,
                 std::shared_ptr<ServedProjects> current, std::shared_ptr<polling::SyncBook> syncBook)
        : tree_(std::move(tree)),
          shadow_(std::move(shadow)),
          current_(std::move(current)),
          syncBook_(std::move(syncBook)) {}

    int64_t ProjectCount() override {
        auto entries = tree_->ListChildren("/");
        return entries ? static_cast<int64_t>(entries->size()) : 0;
    }
    CacheStats Cache() override {
        return CacheStats{shadow_->LoadedProjectCount(), shadow_->TotalCacheSize(), shadow_->GetMemoryLimit()};
    }
    std::string PollingError() override { return current_->PollingError(); }
    std::optional<std::vector<ipc::ProjectSyncStatus>> SyncStatus() override { return syncStatusOf(*syncBook_); }

private:
    const std::shared_ptr<fuse::TreeResolver> tree_;
    const std::shared_ptr<store::ShadowStore> shadow_;
    const std::shared_ptr<ServedProjects> current_;
    const std::shared_ptr<polling::SyncBook> syncBook_;
};

// The steps around the mount: the stale-mount cleanup, what follows every
// mount, and what the stop does before the unmount.
class ServedMountSteps : public MountSteps {
public:
    ServedMountSteps(std::shared_ptr<ServedProjects> current, std::shared_ptr<store::ShadowStore> shadow,
                     logging::Logger logger)
        : current_(std::move(current)), shadow_(std::move(shadow)), logger_(std::move(logger)) {}

    Status CleanStaleMount(const std::string& mountPath) override {
        return fuse::CleanupStaleMount(mountPath, logger_);
    }

    // The links of the projects of the current tree (a reload may have
    // changed them), then the cache warm-up.
    void AfterMount() override {
        createProjectSymlinks(current_->Projects(), logger_);
        const int warmed = shadow_->WarmupCache(std::chrono::hours(24));
        if (warmed > 0) logger_.Info("cache warmup completed", {{"projects", warmed}});
    }

    // Persists the path indexes of the current tree, not those made at
    // start-up: a reload keeps the live index of every repository it still
    // serves, so these are the objects the polls have been writing to. An
    // index that a reload dropped is not written again; its last poll
    // persisted it, and its project may be gone.
    void BeforeUnmount() override {
        for (const auto& [key, index] : current_->PathIndexes()) {
            if (auto st = index->Persist(); !st) {
                logger_.Warn("failed to persist path index on shutdown", {{"key", key}, {"error", st.error()}});
            }
        }
    }

private:
    const std::shared_ptr<ServedProjects> current_;
    const std::shared_ptr<store::ShadowStore> shadow_;
    const logging::Logger logger_;
};

Status Assemble(const util::Context& ctx, const RunnerOptions& options, const config::Config& settings,
                const logging::Logger& root, StartupGuard* startup) {
    const std::string socketPath = options.SocketPath.empty() ? config::DefaultSocketPath() : options.SocketPath;
    if (socketPath.empty()) return Fail("failed to determine socket path: home directory not found");
    ipc::ServerOptions serverOptions;
    serverOptions.Logger = root.With("component", "ipc");
    auto server = ipc::NewServer(socketPath, serverOptions);

    auto served = loadServed(settings, root.With("component", "store"));
    if (!served) return Fail(served.error());
    if (interrupted(startup, root)) return Ok();

    // Every poller of this daemon keeps its projects' sync state here.
    auto syncBook = std::make_shared<polling::SyncBook>();
    const FilesystemParts filesystem = makeFilesystem(*served, settings, syncBook, root.With("component", "fuse"));

    // After a poll wrote into a project, the kernel forgets the attributes
    // it cached there (sizes included), so changed files read in full.
    auto projectChanged = [mountManager = filesystem.MountManager](const std::string& project) {
        mountManager->InvalidateEntry(project);
    };
    PollingSetup polling =
        setupPolling(ctx, settings, served->Projects, served->Profiles, served->Shadow, served->Mappings.PathIndexes,
                     root.With("component", "polling"), nullptr, projectChanged, syncBook);
    if (interrupted(startup, root)) return Ok();

    // What the reloads share with the daemon, made before either.
    auto current = std::make_shared<ServedProjects>(served->Mappings.PathIndexes, polling.Error, served->Projects);
    auto pollerSlot = std::make_shared<PollerSlot>(polling.Poller);
    const logging::Logger daemonLog = root.With("component", "daemon");
    auto mounts = std::make_shared<MountControl>(NewMountManagerMounter(filesystem.MountManager),
                                                 std::make_shared<FileMountAttempts>(MountAttemptsPath(served->Base)),
                                                 std::make_shared<ServedMountSteps>(current, served->Shadow, root),
                                                 daemonLog, filesystem.MountPath);
    auto reloader =
        makeReloader(ctx, options, *served, filesystem, current, pollerSlot, mounts, projectChanged, syncBook, root);

    Options o;
    o.Logger = daemonLog;
    o.SignalQueue = options.Signals;
    o.PollerSlot = pollerSlot;
    o.ConfigReloader = reloader;
    o.StatusSource = std::make_shared<ServedStatus>(filesystem.Tree, served->Shadow, current, syncBook);
    if (auto watcher = NewConfigWatcher(served->Base, reloader, root.With("component", "config_watcher"))) {
        o.ConfigWatcher = std::move(*watcher);
    } else {
        root.Warn("failed to create config watcher", {{"error", watcher.error()}});
    }

    Daemon d(socketPath, util::Duration(0), server, mounts, std::move(o));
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
    if (options.Signals) {
        startup.emplace(options.Signals, ctx, kDefaultStartupStopGrace, [] {
            logging::Default().Error("start-up did not end after the stop signal, forcing exit");
            std::_Exit(1);
        });
    }
    StartupGuard* guard = startup ? &*startup : nullptr;

    auto settings = options.ConfigPath.empty() ? config::LoadConfig() : config::LoadConfigFrom(options.ConfigPath);
    if (!settings) return Fail(Wrap("failed to load config", settings.error()));

    logging::Level level = logging::ParseLevel(settings->LogLevel).value_or(logging::Level::Info);
    if (options.Debug) level = logging::Level::Debug;

    auto dest = openLogWriter(*settings);
    if (!dest) return Fail(dest.error());
    logging::Logger root(dest->Sink, level);
    logging::SetDefault(root);

    Status result = interrupted(guard, root) ? Ok() : Assemble(ctx, options, *settings, root, guard);
    if (startup) startup->Done();
    logging::SetDefault(logging::Logger());
    (void)dest->Close();
    return result;
}

}  // namespace ruvo::daemon
