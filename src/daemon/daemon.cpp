/*
 * Drives the daemon's life cycle on the caller's thread and implements the poller slot. Run claims
 * the single run, subscribes to signals and runs the start-up steps under a StartupGuard. It then
 * waits on eventCv_ for the first stop cause and stops through performShutdown, which runs
 * stopComponents on a worker thread bounded by cfg_.ShutdownTimeout. The IPC server runs on
 * ipcThread_ and reports its end through ipcDone_ and ipcResult_ under eventMu_. Shutdown, signals
 * and the end of Run's context all wake that same condition variable. PollerSlot serialises poller
 * swaps with pause changes through pauseMu_.
 */
#include "daemon/daemon.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <future>

#include "ipc/socket.hpp"
#include "util/mutex.hpp"

namespace ruvo::daemon {

// Returned unwrapped, so callers can compare against it.
const Error ErrDaemonAlreadyRunning = Error::Sentinel("daemon is already running");

namespace {

using namespace std::chrono_literals;

}  // namespace

// Any connect failure counts as "not running" and the error number is dropped, so the shown code
// never returns a failure. A successful connection is closed at once.
Result<bool> SystemHost::Probe(const util::Context& ctx, const std::string& socketPath) {
    int errnum = 0;
    auto fd = ipc::ConnectUnix(socketPath, ctx, util::Clock::now() + 2s, errnum);
    if (!fd) return false;
    ::close(*fd);
    return true;
}

util::Time SystemHost::Now() { return util::Time::NowLocal(); }

// std::_Exit runs no destructors or atexit handlers and flushes no streams.
void SystemHost::Exit(int status) { std::_Exit(status); }

// mounts is dereferenced here, so it must not be null. Zero durations are replaced by the defaults
// in the body.
Daemon::Daemon(std::string socket_path, util::Duration shutdown_timeout, std::shared_ptr<ipc::IPCServer> ipc_server,
               std::shared_ptr<MountControl> mounts, const Options& o)
    : cfg_{std::move(socket_path), mounts->MountPath(), shutdown_timeout},
      logger_(o.Logger ? *o.Logger : logging::Logger::Discard()),
      ipcServer_(std::move(ipc_server)),
      projectManager_(o.ProjectManager),
      configReloader_(o.ConfigReloader),
      configWatcher_(o.ConfigWatcher),
      doctorChecker_(o.DoctorChecker),
      mountRetryInterval_(o.MountRetryInterval),
      signalQueue_(o.SignalQueue),
      statusSource_(o.StatusSource ? o.StatusSource : std::make_shared<StatusSource>()),
      host_(o.Host ? o.Host : std::make_shared<SystemHost>()),
      startupStopGrace_(o.StartupStopGrace),
      pollerSlot_(o.PollerSlot ? o.PollerSlot : std::make_shared<PollerSlot>(o.Poller)),
      mounts_(std::move(mounts)) {
    if (cfg_.ShutdownTimeout.count() == 0) cfg_.ShutdownTimeout = kDefaultShutdownTimeout;
    if (mountRetryInterval_.count() == 0) mountRetryInterval_ = kDefaultMountRetryInterval;
    if (startupStopGrace_.count() == 0) startupStopGrace_ = kDefaultStartupStopGrace;
}

Daemon::Daemon(std::string socket_path, std::string mount_path, util::Duration shutdown_timeout,
               std::shared_ptr<ipc::IPCServer> ipc_server, std::shared_ptr<Mounter> mounter, const Options& o)
    : Daemon(std::move(socket_path), shutdown_timeout, std::move(ipc_server),
             std::make_shared<MountControl>(std::move(mounter), o.MountAttempts, o.MountSteps,
                                            o.Logger ? *o.Logger : logging::Logger::Discard(), std::move(mount_path)),
             o) {}

// The stop worker is joined first; it joins ipcThread_ itself, so afterwards ipcThread_ is
// joinable only if Run never stopped the server.
Daemon::~Daemon() {
    mounts_->StopRetry();
    if (stopWorker_.joinable()) stopWorker_.join();
    if (ipcCtx_) ipcCtx_->Cancel();
    if (ipcThread_.joinable()) {
        (void)ipcServer_->Stop();
        ipcThread_.join();
    }
}

// Notifying under eventMu_ keeps a wake from falling between the waiter's check and its wait.
void Daemon::WakeRun() {
    util::MutexLock lock(eventMu_);
    eventCv_.NotifyAll();
}

Status Daemon::Run(const util::Context& ctx) {
    if (auto s = claimRun(); !s) return s;
    // Signals first, so that one arriving during the start-up is seen.
    SignalSubscription signals = subscribeSignals();
    // A signal during the start-up ends it after the step under way; the
    // wait below then takes the signal and stops what was started.
    StartupGuard startup(signals.Queue, ctx, startupStopGrace_, [this] { forceStop(); });
    if (auto s = startUp(ctx, startup); !s) return s;
    startup.Done();

    const StopCause cause = waitForStopCause(ctx, *signals.Queue);
    std::optional<Error> failure = logStopCause(ctx, cause);
    // While the stop runs, a second signal ends the process at once.
    util::Context watch_ctx = util::Context::Background().WithCancel();
    std::jthread second_signal;
    // The second-signal watcher exists only when a signal caused the stop.
    if (cause.Signal) second_signal = watchSecondSignal(signals.Queue, watch_ctx);

    performShutdown();

    // Ending watch_ctx ends the watcher's Pop, so the join below returns.
    watch_ctx.Cancel();
    if (second_signal.joinable()) second_signal.join();
    signals.Subscription.reset();
    // An IPC server failure takes precedence over the unmount result.
    if (failure) return Fail(std::move(*failure));
    util::MutexLock lock(eventMu_);
    // The unmount result counts only once the stop's unmount has recorded it.
    if (unmountDone_ && !unmountResult_) return Fail(Wrap("stop daemon", unmountResult_.error()));
    return Ok();
}

Status Daemon::claimRun() {
    util::MutexLock lock(mu_);
    // A second Run fails even after the first has returned.
    if (runCalled_) return Fail("daemon has already run");
    runCalled_ = true;
    return Ok();
}

Daemon::SignalSubscription Daemon::subscribeSignals() {
    // Without an injected queue the process's signals are ours: subscribing
    // blocks them in this thread and so in every thread started from here on.
    SignalSubscription out{signalQueue_, nullptr};
    // An injected queue comes back with no subscription, and the process's signals are left alone.
    if (out.Queue) return out;
    out.Queue = std::make_shared<SignalQueue>(2);
    if (auto sub = TerminationSignals::Subscribe(out.Queue)) {
        out.Subscription = std::move(*sub);
    } else {
        // The failure is logged, not returned; Run goes on without the process's signals feeding
        // the queue.
        logger_.Error("failed to subscribe to signals", {{"error", sub.error()}});
    }
    return out;
}

Status Daemon::startUp(const util::Context& ctx, StartupGuard& startup) {
    if (auto s = refuseSecondInstance(ctx); !s) return s;
    // Each step checks Interrupted again; an interrupted start-up returns Ok, and the wait then
    // pops the signal and stops what was started.
    if (!startup.Interrupted()) cleanStaleMount();
    // Runs even when interrupted, so running_ is true until the stop or a failed step clears it.
    markStarted();
    if (!startup.Interrupted()) {
        if (auto s = startIpcServer(); !s) return s;
    }
    if (!startup.Interrupted()) {
        if (auto s = mountAtStartup(ctx, startup); !s) return s;
    }
    if (!startup.Interrupted()) startServices(ctx);
    return Ok();
}

Status Daemon::refuseSecondInstance(const util::Context& ctx) {
    auto running = host_->Probe(ctx, cfg_.SocketPath);
    if (!running) return Fail(Wrap("probe daemon", running.error()));
    if (*running) return Fail(ErrDaemonAlreadyRunning);
    return Ok();
}

void Daemon::cleanStaleMount() {
    // A mount left by a crashed run.
    if (auto s = mounts_->Steps().CleanStaleMount(cfg_.MountPath); !s)
        logger_.Warn("stale mount cleanup failed", {{"error", s.error()}});
}

void Daemon::markStarted() {
    // The host clock is read before locking, since mu_ is never held across a collaborator call.
    const util::Time now = host_->Now();
    util::MutexLock lock(mu_);
    running_ = true;
    startedAt_ = now;
    startedSteady_ = util::Clock::now();
}

Status Daemon::startIpcServer() {
    // The server runs on its own context, which Run's context does not end.
    ipcCtx_ = util::Context::Background().WithCancel();
    // Publishing the end under eventMu_ and notifying also wakes waitForStopCause once the daemon
    // is waiting.
    ipcThread_ = std::jthread([this, ictx = *ipcCtx_] {
        Status result = ipcServer_->Start(ictx);
        util::MutexLock lock(eventMu_);
        ipcResult_ = std::move(result);
        ipcDone_ = true;
        eventCv_.NotifyAll();
    });
    util::MutexLock lock(eventMu_);
    // A server still running after 100 ms counts as started; one that ended within that time fails
    // the start-up.
    const auto until = util::Clock::now() + 100ms;
    while (!ipcDone_ && eventCv_.WaitUntil(eventMu_, until)) {
    }
    if (!ipcDone_) return Ok();
    Status result = ipcResult_;
    lock.Unlock();
    ipcThread_.join();
    util::MutexLock l(mu_);
    running_ = false;
    if (!result) return Fail(Wrap("start IPC server", result.error()));
    // Even a successful return this early counts as a failed start-up.
    return Fail("IPC server exited unexpectedly");
}

Status Daemon::mountAtStartup(const util::Context& ctx, StartupGuard& startup) {
    MountOutcome mounted = mounts_->MountFirst(!startup.Interrupted());
    if (mounted.Status) return Ok();
    // With a threshold of 3, a third straight failure keeps the daemon serving and starts slow
    // retries; a first or second failure fails the start-up.
    if (mounted.ConsecutiveFailures >= kMountFailureThreshold) {
        logger_.Error("FUSE mount failed repeatedly, continuing without a mount",
                      {{"path", cfg_.MountPath},
                       {"consecutive_failures", mounted.ConsecutiveFailures},
                       {"retry_interval", mountRetryInterval_},
                       {"error", mounted.Status.error()}});
        mounts_->StartRetry(ctx, mountRetryInterval_);
        return Ok();
    }
    startup.Done();
    // Tears down the IPC server in the same order as stopComponents: cancel, Stop, join.
    ipcCtx_->Cancel();
    (void)ipcServer_->Stop();
    ipcThread_.join();
    util::MutexLock lock(mu_);
    running_ = false;
    return Fail(Wrap("mount FUSE", mounted.Status.error()));
}

// The poller and the watcher both get Run's context, so its end reaches them too; startedUp_ is
// set only after both have started.
void Daemon::startServices(const util::Context& ctx) {
    if (auto p = poller()) p->Start(ctx);
    if (configWatcher_) configWatcher_->Start(ctx);
    {
        util::MutexLock lock(mu_);
        startedUp_ = true;
    }
    logger_.Info("daemon started", {{"socket", cfg_.SocketPath}, {"mount", cfg_.MountPath}});
}

Daemon::StopCause Daemon::waitForStopCause(const util::Context& ctx, SignalQueue& signals) {
    // From here on signals and the end of `ctx` wake the wait.
    signals.SetListener([this] { WakeRun(); });
    const uint64_t ctx_cb = ctx.OnCancel([this] { WakeRun(); });
    StopCause cause;
    {
        util::MutexLock lock(eventMu_);
        while (true) {
            // The causes are checked in a fixed order: signal, request, IPC end, then the end of
            // the context.
            if ((cause.Signal = signals.TryPop())) break;
            if ((cause.Requested = shutdownRequested_)) break;
            if ((cause.IPCEnded = ipcDone_)) {
                cause.IPCResult = ipcResult_;
                break;
            }
            if (ctx.Done()) break;
            // A context with a deadline bounds the wait by the time left, so Done is checked again
            // once the deadline passes.
            if (auto left = ctx.Remaining()) {
                eventCv_.WaitFor(eventMu_, *left);
            } else {
                eventCv_.Wait(eventMu_);
            }
        }
    }
    // Later signals no longer wake Run; the second-signal watcher pops them itself.
    signals.SetListener(nullptr);
    ctx.RemoveCallback(ctx_cb);
    return cause;
}

std::optional<Error> Daemon::logStopCause(const util::Context& ctx, const StopCause& cause) {
    if (cause.Signal) {
        logger_.Info("received signal", {{"signal", SignalName(*cause.Signal)}});
    } else if (cause.Requested) {
        logger_.Info("shutdown requested");
    } else if (cause.IPCEnded) {
        // A normal end of the IPC server, or a failure after the context ended, logs nothing and
        // returns nothing.
        if (!cause.IPCResult && !ctx.Done()) {
            logger_.Error("IPC server error", {{"error", cause.IPCResult.error()}});
            return Wrap("IPC server error", cause.IPCResult.error());
        }
    } else {
        logger_.Info("received context cancellation");
    }
    return std::nullopt;
}

std::jthread Daemon::watchSecondSignal(std::shared_ptr<SignalQueue> signals, const util::Context& watch_ctx) {
    // watch_ctx is captured by copy, since the reference parameter does not outlive this call.
    return std::jthread([this, signals = std::move(signals), watch_ctx] {
        if (auto again = signals->Pop(watch_ctx)) {
            logger_.Error("received second signal, forcing exit", {{"signal", SignalName(*again)}});
            host_->Exit(1);
        }
    });
}

// Releases the mount and stops the IPC server without waiting for the abandoned step, then ends
// the process.
void Daemon::forceStop() {
    logger_.Error("start-up did not end after the stop signal, forcing exit");
    if (auto s = mounts_->Release(); !s) logger_.Error("FUSE unmount error", {{"error", s.error()}});
    (void)ipcServer_->Stop();
    host_->Exit(1);
}

// Called from both Shutdown and performShutdown; repeating it sets the same flags.
void Daemon::closeSlots() {
    {
        util::MutexLock lock(mu_);
        stopping_ = true;
    }
    pollerSlot_->Close();
    mounts_->Close();
}

void Daemon::performShutdown() {
    std::call_once(shutdownOnce_, [this] {
        closeSlots();
        // The promise is shared so an abandoned worker can still set it after this frame has
        // returned.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        stopWorker_ = std::jthread([this, done] {
            stopComponents();
            done->set_value();
        });
        const bool graceful = finished.wait_for(cfg_.ShutdownTimeout) == std::future_status::ready;
        if (graceful) {
            logger_.Info("daemon stopped gracefully");
            // Only a finished worker is joined; an abandoned one stays in stopWorker_ for the
            // destructor.
            stopWorker_.join();
        } else {
            logger_.Error("shutdown timed out, some components may not have stopped cleanly");
        }
        {
            util::MutexLock lock(mu_);
            running_ = false;
        }
        // The process ends only after running_ is cleared.
        if (!graceful) host_->Exit(1);
    });
}

// The IPC server is stopped last, after the unmount result is recorded and eventCv_ notified, so
// it keeps serving while the mount is released.
void Daemon::stopComponents() {
    if (configWatcher_) {
        configWatcher_->Stop();
        logger_.Info("config watcher stopped");
    }
    if (auto p = poller()) {
        p->Stop();
        logger_.Info("polling stopped");
    }
    // Exceptions from the hook are caught so the unmount and the IPC stop still run.
    try {
        mounts_->Steps().BeforeUnmount();
    } catch (const std::exception& e) {
        logger_.Error("pre-shutdown hook panicked", {{"panic", e.what()}});
    } catch (...) {
        logger_.Error("pre-shutdown hook panicked", {{"panic", "unknown exception"}});
    }
    // Retries stop before the final release.
    mounts_->StopRetry();
    // The final unmount: it waits for a remount under way, and no mount can
    // come after it.
    Status unmounted = mounts_->Release();
    if (!unmounted) {
        logger_.Error("FUSE unmount error", {{"error", unmounted.error()}});
    } else {
        logger_.Info("FUSE unmounted");
    }
    {
        util::MutexLock lock(eventMu_);
        unmountDone_ = true;
        unmountResult_ = unmounted;
    }
    eventCv_.NotifyAll();
    if (ipcCtx_) ipcCtx_->Cancel();
    if (auto s = ipcServer_->Stop(); !s) {
        logger_.Error("IPC server stop error", {{"error", s.error()}});
    } else {
        logger_.Info("IPC server stopped");
    }
    if (ipcThread_.joinable()) ipcThread_.join();
}

// closeSlots runs on every call; only the first sets the flag and notifies.
void Daemon::Shutdown() {
    closeSlots();
    util::MutexLock lock(eventMu_);
    if (shutdownRequested_) return;
    shutdownRequested_ = true;
    eventCv_.NotifyAll();
}

void Daemon::SetPaused(bool paused) { pollerSlot_->SetPaused(paused); }

void Daemon::ReplacePoller(const util::Context& ctx, std::shared_ptr<Poller> next) {
    pollerSlot_->Replace(ctx, std::move(next));
}

std::shared_ptr<Poller> Daemon::poller() { return pollerSlot_->Current(); }

bool Daemon::IsRunning() {
    util::MutexLock lock(mu_);
    return running_;
}

bool Daemon::IsPaused() { return pollerSlot_->Paused(); }

bool Daemon::RestartRequested() {
    util::MutexLock lock(mu_);
    return restartRequested_;
}

util::Time Daemon::StartedAt() {
    util::MutexLock lock(mu_);
    return startedAt_;
}

// ---------------------------------------------------------------- PollerSlot

std::shared_ptr<Poller> PollerSlot::Current() {
    util::MutexLock lock(mu_);
    return poller_;
}

void PollerSlot::SetPaused(bool paused) {
    // pauseMu_ is held through the call on the poller, so concurrent calls reach it in the same
    // order they set the flag.
    util::MutexLock pausing(pauseMu_);
    std::shared_ptr<Poller> current;
    {
        util::MutexLock lock(mu_);
        paused_ = paused;
        current = poller_;
    }
    if (current) current->SetPaused(paused);
}

bool PollerSlot::Paused() {
    util::MutexLock lock(mu_);
    return paused_;
}

void PollerSlot::Replace(const util::Context& ctx, std::shared_ptr<Poller> next) {
    std::shared_ptr<Poller> old;
    bool closed = false;
    {
        // Paused before it starts (its first cycle runs at once), and in the
        // same step as the swap, so a resume or pause that comes while the
        // old poller stops reaches the new one.
        util::MutexLock pausing(pauseMu_);
        bool paused = false;
        {
            util::MutexLock lock(mu_);
            closed = closed_;
            // A null next empties the slot after the old poller is stopped.
            if (!closed) old = std::exchange(poller_, next);
            paused = paused_;
        }
        // The new poller is paused before Start, so its immediate first cycle already sees the
        // flag.
        if (!closed && next && paused) next->SetPaused(true);
    }
    if (closed) {
        // The stop stops the current poller; a new one would never be.
        if (next) next->Stop();
        return;
    }
    // Stop and Start run outside both locks.
    if (old) old->Stop();
    if (next) next->Start(ctx);
}

// Does not stop the current poller; the stop does that.
void PollerSlot::Close() {
    util::MutexLock lock(mu_);
    closed_ = true;
}

}  // namespace ruvo::daemon
