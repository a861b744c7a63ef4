// The long-running core of `ruvo daemon start`.
//
// Run refuses to start when another daemon answers on the socket, clears a
// stale mount, starts the IPC server, mounts the filesystem (after three
// failed attempts in a row it serves without a mount and retries slowly),
// starts polling and the configuration watcher, then waits for a signal, a
// stop request, the end of its context or the end of the IPC server, and
// stops every component in a fixed order within a time limit. A signal that
// arrives during the start-up ends it after the step under way and stops what
// was started; a step that does not end soon after is abandoned (the mount and
// the socket are still cleaned up, and the process ends with status 1).
// Collaborators are small interfaces so that tests can plug in doubles.
//
// Thread safety: every public method may be called from any thread; the
// command handlers run on the IPC server's connection threads. mu_ guards
// startedAt_, startedSteady_, running_, restartRequested_, runCalled_,
// stopping_ and startedUp_, and is never held while a collaborator is
// called; the poller and the paused flag live in the PollerSlot, the mount
// and its retry task in the MountControl, each with its own locks. eventMu_
// guards the wake-up state of Run's wait and the outcome of the stop's
// unmount.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/mount_attempts.hpp"
#include "daemon/mount_control.hpp"
#include "daemon/signals.hpp"
#include "ipc/message.hpp"
#include "ipc/server.hpp"
#include "logging/logger.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"

namespace ruvo::daemon {

// "daemon is already running".
extern const Error ErrDaemonAlreadyRunning;

// How one project's immediate poll ended.
struct RefreshOutcome {
    std::string Project;
    int64_t Fetched = 0;
    int64_t Updated = 0;
    int64_t New = 0;
    std::string Error;  // empty: the poll succeeded; else one plain line
};

// The polling scheduler.
class Poller {
public:
    virtual ~Poller() = default;
    virtual void Start(const util::Context& ctx) = 0;
    // Returns once polling has stopped.
    virtual void Stop() = 0;
    virtual void SetPaused(bool paused) = 0;
    // Polls one project now (every project for the empty name) and returns
    // when that is done or has failed.
    virtual Status RunNow(const util::Context& ctx, std::string_view project) = 0;
    // RunNow that says how each project's poll ended. The default runs RunNow
    // and knows no outcomes.
    virtual Result<std::vector<RefreshOutcome>> Refresh(const util::Context& ctx, std::string_view project) {
        if (auto s = RunNow(ctx, project); !s) return Fail(s.error());
        return std::vector<RefreshOutcome>{};
    }
};

// The daemon's current poller and the one place it is swapped. The daemon
// owns the slot and shares it with whatever installs the poller a
// configuration reload builds, so that the swap needs no daemon at hand.
//
// Thread safety: every method may be called from any thread. mu_ guards the
// poller, the paused flag and the closed flag, and is never held while a
// poller is called. pauseMu_ is held across calls on purpose: it serialises
// a pause or resume with telling the poller, and a swap with pausing the new
// poller, so that the poller always ends in the state the slot reports. It
// is never taken while holding mu_.
class PollerSlot {
public:
    explicit PollerSlot(std::shared_ptr<Poller> poller = nullptr) : poller_(std::move(poller)) {}

    // The poller now installed; null: none.
    std::shared_ptr<Poller> Current() RUVO_EXCLUDES(mu_);
    // Sets the flag and tells the current poller. Concurrent calls are
    // applied one after the other.
    void SetPaused(bool paused) RUVO_EXCLUDES(pauseMu_, mu_);
    bool Paused() RUVO_EXCLUDES(mu_);
    // Stops the old poller and starts `next` with `ctx`, paused from the
    // start when the flag says so. Once closed, `next` is stopped instead.
    void Replace(const util::Context& ctx, std::shared_ptr<Poller> next) RUVO_EXCLUDES(pauseMu_, mu_);
    // Refuses every later Replace (the stop stops the current poller).
    void Close() RUVO_EXCLUDES(mu_);

private:
    util::Mutex mu_;
    util::Mutex pauseMu_ RUVO_ACQUIRED_BEFORE(mu_);  // see the class comment
    std::shared_ptr<Poller> poller_ RUVO_GUARDED_BY(mu_);
    bool paused_ RUVO_GUARDED_BY(mu_) = false;
    bool closed_ RUVO_GUARDED_BY(mu_) = false;
};

class ProjectManager {
public:
    virtual ~ProjectManager() = default;
    virtual Status RegisterProject(const util::Context& ctx, std::string_view name, std::string_view path,
                                   std::string_view profile, std::string_view owner, std::string_view repo) = 0;
    virtual Status UnregisterProject(const util::Context& ctx, std::string_view name) = 0;
};

class ConfigReloader {
public:
    virtual ~ConfigReloader() = default;
    virtual Status ReloadConfig(const util::Context& ctx) = 0;
};

// Watches the configuration files and reloads them.
class ConfigWatcher {
public:
    virtual ~ConfigWatcher() = default;
    virtual void Start(const util::Context& ctx) = 0;
    // Signals the loop to stop, closes the file watcher and returns once the
    // loop has ended.
    virtual void Stop() = 0;
};

class DoctorChecker {
public:
    virtual ~DoctorChecker() = default;
    // The checks in display order.
    virtual std::vector<ipc::DoctorCheck> RunChecks(const util::Context& ctx) = 0;
};

struct CacheStats {
    int64_t LoadedProjects = 0;
    int64_t TotalSize = 0;
    int64_t MemoryLimit = 0;
};

// The daemon's own settings (not the settings file).
struct Config {
    std::string SocketPath;
    std::string MountPath;
    util::Duration ShutdownTimeout{0};  // zero: 60 seconds
};

inline constexpr util::Duration kDefaultShutdownTimeout = std::chrono::seconds(60);
inline constexpr util::Duration kDefaultMountRetryInterval = std::chrono::minutes(30);
// How long a start-up step may go on after a stop signal before it is
// abandoned and the process ends.
inline constexpr util::Duration kDefaultStartupStopGrace = std::chrono::seconds(3);
// How long daemon.stop waits for the stop's unmount before it answers (below
// the command line's 10-second limit), so that it can report a failure.
inline constexpr util::Duration kStopAnswerWait = std::chrono::seconds(8);
// Consecutive mount failures after which the daemon serves without a mount.
inline constexpr int kMountFailureThreshold = 3;

// What daemon.status reports besides the daemon's own state. Asked on the
// IPC server's threads at every status request; each answer defaults to
// nothing (zero, empty).
class StatusSource {
public:
    virtual ~StatusSource() = default;
    virtual int64_t ProjectCount() { return 0; }
    virtual int64_t SubscriberCount() { return 0; }
    virtual CacheStats Cache() { return {}; }
    // Why polling is off for every project; empty: it is not.
    virtual std::string PollingError() { return {}; }
    // Every polled project's sync; nothing: not reported.
    virtual std::optional<std::vector<ipc::ProjectSyncStatus>> SyncStatus() { return std::nullopt; }
};

// The process the daemon runs in: whether another instance answers on the
// socket, the wall clock, and the end of the process. SystemHost is the
// real one.
class Host {
public:
    virtual ~Host() = default;
    // True when something answers on the socket.
    virtual Result<bool> Probe(const util::Context& ctx, const std::string& socketPath) = 0;
    virtual util::Time Now() = 0;
    // Ends the process at once, without unwinding: used when a stop cannot
    // finish (a second signal, a stop past its time limit).
    virtual void Exit(int status) = 0;
};

// Connects to the socket with a 2-second limit, reads the local clock and
// ends the process with std::_Exit.
class SystemHost : public Host {
public:
    Result<bool> Probe(const util::Context& ctx, const std::string& socketPath) override;
    util::Time Now() override;
    void Exit(int status) override;
};

// Construction options; every empty member means the default.
struct Options {
    std::optional<logging::Logger> Logger;   // default: discards everything
    std::shared_ptr<daemon::Poller> Poller;  // default: no polling
    // Where the daemon keeps its poller, shared with the reloader that swaps
    // it; default: a slot of its own holding `Poller`.
    std::shared_ptr<daemon::PollerSlot> PollerSlot;
    std::shared_ptr<daemon::ConfigReloader> ConfigReloader;
    std::shared_ptr<daemon::ConfigWatcher> ConfigWatcher;
    // For a daemon made over a Mounter (a MountControl brings its own).
    std::shared_ptr<daemon::MountAttempts> MountAttempts;  // default: failures are not counted
    std::shared_ptr<daemon::MountSteps> MountSteps;        // default: none
    std::shared_ptr<daemon::StatusSource> StatusSource;    // default: the daemon's own state only
    std::shared_ptr<daemon::Host> Host;                    // default: SystemHost
    // For tests and future use.
    std::shared_ptr<daemon::ProjectManager> ProjectManager;
    std::shared_ptr<daemon::DoctorChecker> DoctorChecker;
    std::shared_ptr<daemon::SignalQueue> SignalQueue;  // default: the process's SIGTERM and SIGINT
    util::Duration MountRetryInterval{0};              // zero: 30 minutes
    util::Duration StartupStopGrace{0};                // zero: kDefaultStartupStopGrace
};

class Daemon {
public:
    // Mounts through `mounts`, which the daemon shares with whatever else
    // mounts (the configuration reload); `mount_path` is the mount's.
    Daemon(std::string socket_path, util::Duration shutdown_timeout, std::shared_ptr<ipc::IPCServer> ipc_server,
           std::shared_ptr<MountControl> mounts, const Options& options = {});
    // Mounts through a control of its own over `mounter`, with the options'
    // MountAttempts and MountSteps.
    Daemon(std::string socket_path, std::string mount_path, util::Duration shutdown_timeout,
           std::shared_ptr<ipc::IPCServer> ipc_server, std::shared_ptr<Mounter> mounter, const Options& options = {});
    // Joins whatever Run left behind (a stop worker abandoned after the time
    // limit is joined here, so it must be able to finish).
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Registers the eleven command handlers with the IPC server. Call once,
    // before Run.
    void RegisterHandlers();

    // Runs the daemon until it stops. Errors: "probe daemon: ...",
    // ErrDaemonAlreadyRunning, "start IPC server: ...", "IPC server exited
    // unexpectedly", "mount FUSE: ...", "IPC server error: ..." (the server
    // failed while serving) and "stop daemon: ..." (the mount could not be
    // released cleanly). A daemon stopped by a signal, a stop request, the
    // end of `ctx` or a normal end of its IPC server returns nothing.
    Status Run(const util::Context& ctx);

    // Requests a stop; returns at once. Later calls do nothing.
    void Shutdown();
    // Sets the flag and tells the current poller (the pause and resume
    // commands). Concurrent calls are applied one after the other.
    void SetPaused(bool paused);
    // Swaps the poller: stops the old one, starts the new one with `ctx`,
    // paused from the start when the daemon is paused. Once the daemon stops
    // a new poller is stopped instead of installed (see PollerSlot).
    void ReplacePoller(const util::Context& ctx, std::shared_ptr<Poller> poller);

    bool IsRunning();
    bool IsPaused();
    bool RestartRequested();
    util::Time StartedAt();

    const Config& config() const { return cfg_; }

    // The command handlers (public for tests).
    Result<ipc::Message> handleDaemonStop(const util::Context& ctx, const ipc::Message& req);
    Result<ipc::Message> handleDaemonStatus(const util::Context& ctx, const ipc::Message& req);
    Result<ipc::Message> handleDaemonRestart(const util::Context& ctx, const ipc::Message& req);
    Result<ipc::Message> handleDaemonRemount(const util::Context& ctx, const ipc::Message& req);
    Result<ipc::Message> handleDaemonPause(const util::Context& ctx, const ipc::Message& req);
    Result<ipc::Message> handleDaemonResume(const util::Context& ctx, const ipc::Message& req);
    Result<ipc::Message> handleProjectRegister(const util::Context& ctx, const ipc::Message& req);
    Result<ipc::Message> handleProjectUnregister(const util::Context& ctx, const ipc::Message& req);
    Result<ipc::Message> handleProjectRefresh(const util::Context& ctx, const ipc::Message& req);
    Result<ipc::Message> handleConfigReload(const util::Context& ctx, const ipc::Message& req);
    Result<ipc::Message> handleDoctor(const util::Context& ctx, const ipc::Message& req);

private:
    // Run's phases, in order.
    struct SignalSubscription {
        std::shared_ptr<SignalQueue> Queue;
        std::unique_ptr<TerminationSignals> Subscription;  // null: the queue was injected
    };
    // What ended the wait for a stop; nothing set: the end of Run's context.
    struct StopCause {
        std::optional<int> Signal;
        bool Requested = false;  // Shutdown or daemon.stop
        bool IPCEnded = false;   // the IPC server returned, with ipc_result
        Status IPCResult;
    };
    // Fails with "daemon has already run" on a second call.
    Status claimRun();
    // The injected queue, or the process's SIGTERM and SIGINT.
    SignalSubscription subscribeSignals();
    // Probe, stale-mount cleanup, IPC server, mount, poller and watcher; every
    // step after the probe is skipped once a signal interrupted the start-up.
    Status startUp(const util::Context& ctx, StartupGuard& startup);
    Status refuseSecondInstance(const util::Context& ctx);
    void cleanStaleMount();
    void markStarted();
    // Starts the server on its own thread; fails when it ends at once.
    Status startIpcServer();
    // The first mount; after kMountFailureThreshold failures in a row the
    // daemon goes on without one and retries slowly. A failure before that
    // stops the IPC server and fails the start-up.
    Status mountAtStartup(const util::Context& ctx, StartupGuard& startup);
    // Refuses later mounts and poller swaps: a stop has begun.
    void closeSlots();
    void startServices(const util::Context& ctx);
    StopCause waitForStopCause(const util::Context& ctx, SignalQueue& signals);
    // Logs why the daemon stops; the error Run returns for a failed IPC server.
    std::optional<Error> logStopCause(const util::Context& ctx, const StopCause& cause);
    // A thread that ends the process at a second signal, until `watch_ctx` ends.
    std::jthread watchSecondSignal(std::shared_ptr<SignalQueue> signals, const util::Context& watch_ctx);

    // After start-up was interrupted and a step would not end: release the
    // mount and the socket, then end the process.
    void forceStop();
    void performShutdown();
    void stopComponents();
    std::shared_ptr<Poller> poller();
    void WakeRun();

    Config cfg_;
    logging::Logger logger_;
    std::shared_ptr<ipc::IPCServer> ipcServer_;
    std::shared_ptr<ProjectManager> projectManager_;
    std::shared_ptr<ConfigReloader> configReloader_;
    std::shared_ptr<ConfigWatcher> configWatcher_;
    std::shared_ptr<DoctorChecker> doctorChecker_;
    util::Duration mountRetryInterval_;
    std::shared_ptr<SignalQueue> signalQueue_;          // injected; null: subscribe in Run
    const std::shared_ptr<StatusSource> statusSource_;  // never null
    const std::shared_ptr<Host> host_;                  // never null
    util::Duration startupStopGrace_;

    const std::shared_ptr<PollerSlot> pollerSlot_;  // the poller and the paused flag
    const std::shared_ptr<MountControl> mounts_;    // the mount, its retry task and its steps

    util::Mutex mu_;
    util::Time startedAt_ RUVO_GUARDED_BY(mu_);
    std::optional<util::Clock::time_point> startedSteady_ RUVO_GUARDED_BY(mu_);  // for the uptime
    bool running_ RUVO_GUARDED_BY(mu_) = false;
    bool restartRequested_ RUVO_GUARDED_BY(mu_) = false;
    bool runCalled_ RUVO_GUARDED_BY(mu_) = false;
    bool stopping_ RUVO_GUARDED_BY(mu_) = false;   // a stop was requested or runs
    bool startedUp_ RUVO_GUARDED_BY(mu_) = false;  // start-up got past the mount and the poller

    util::Mutex eventMu_;
    util::CondVar eventCv_;
    bool shutdownRequested_ RUVO_GUARDED_BY(eventMu_) = false;
    bool ipcDone_ RUVO_GUARDED_BY(eventMu_) = false;
    Status ipcResult_ RUVO_GUARDED_BY(eventMu_);
    bool unmountDone_ RUVO_GUARDED_BY(eventMu_) = false;  // the stop's unmount has run
    Status unmountResult_ RUVO_GUARDED_BY(eventMu_);

    // Owned by Run's thread (and the stop worker, which Run starts).
    std::optional<util::Context> ipcCtx_;
    std::jthread ipcThread_;
    std::jthread stopWorker_;
    std::once_flag shutdownOnce_;
};

}  // namespace ruvo::daemon
