// The daemon's answers to the IPC commands.

#include <fmt/format.h>

#include "daemon/daemon.hpp"
#include "fuse/mount_manager.hpp"
#include "util/mutex.hpp"

namespace ruvo::daemon {

namespace {

// Every command that succeeds without data of its own answers with this: a response named after
// the command, carrying the request's id and a success payload whose flag is true.
ipc::Message newSuccessResponse(std::string_view command, std::string_view id) {
    return ipc::NewResponse(command, id, ipc::SuccessPayload{true}.ToJSON());
}

}  // namespace

// Binds each command name to its handler through a local table of member pointers. Each lambda
// captures both `this` and the member pointer, so every handler runs on this Daemon, which must
// outlive the IPC server's use of them.
void Daemon::RegisterHandlers() {
    using Method = Result<ipc::Message> (Daemon::*)(const util::Context&, const ipc::Message&);
    const std::pair<std::string_view, Method> table[] = {
        {ipc::kCmdDaemonStop, &Daemon::handleDaemonStop},
        {ipc::kCmdDaemonStatus, &Daemon::handleDaemonStatus},
        {ipc::kCmdDaemonRestart, &Daemon::handleDaemonRestart},
        {ipc::kCmdDaemonRemount, &Daemon::handleDaemonRemount},
        {ipc::kCmdDaemonPause, &Daemon::handleDaemonPause},
        {ipc::kCmdDaemonResume, &Daemon::handleDaemonResume},
        {ipc::kCmdProjectRegister, &Daemon::handleProjectRegister},
        {ipc::kCmdProjectUnregister, &Daemon::handleProjectUnregister},
        {ipc::kCmdProjectRefresh, &Daemon::handleProjectRefresh},
        {ipc::kCmdConfigReload, &Daemon::handleConfigReload},
        {ipc::kCmdDoctor, &Daemon::handleDoctor},
    };
    for (const auto& [command, method] : table) {
        ipcServer_->RegisterHandler(
            std::string(command),
            std::make_shared<ipc::HandlerFunc>([this, method](const util::Context& ctx, const ipc::Message& req) {
                // Calls the bound member on this object; for example, kCmdDoctor reaches
                // handleDoctor.
                return (this->*method)(ctx, req);
            }));
    }
}

Result<ipc::Message> Daemon::handleDaemonStop(const util::Context&, const ipc::Message& req) {
    // Shutdown only starts the stop. The handler then waits on eventCv_ for up to kStopAnswerWait
    // for unmountDone_ to be set by the stop.
    Shutdown();
    // The stop runs on Run's thread; its unmount comes before the IPC server
    // is stopped, so the answer can still say whether the mount was
    // released. A stop that takes longer is answered as accepted.
    Status unmounted;
    {
        util::MutexLock lock(eventMu_);
        const auto until = util::Clock::now() + kStopAnswerWait;
        // The loop checks unmountDone_ again after each wake-up and ends once it is set or
        // WaitUntil returns false.
        while (!unmountDone_ && eventCv_.WaitUntil(eventMu_, until)) {
        }
        // If the wait ended first, unmounted keeps its default value and the stop is answered as a
        // success.
        if (unmountDone_) unmounted = unmountResult_;
    }
    // Only an unmount that finished with an error reaches this branch.
    if (!unmounted) {
        // Stopped all the same, and the mount is off its path: say so, so
        // that the command line does not report a failed stop.
        if (unmounted.error().Is(fuse::ErrMountDetached)) {
            return ipc::NewErrorResponse(req.ID, ipc::kCodeMountDetached,
                                         fmt::format("the mount at {} was busy and has been detached", cfg_.MountPath));
        }
        // Any other unmount error is returned as it is, without a wrapper.
        return Fail(unmounted.error());
    }
    return newSuccessResponse(ipc::kCmdDaemonStop, req.ID);
}

Result<ipc::Message> Daemon::handleDaemonStatus(const util::Context&, const ipc::Message& req) {
    bool running = false, paused = false;
    std::optional<util::Clock::time_point> started;
    {
        // running_ and startedSteady_ are read under one lock, so both come from the same moment;
        // the poller slot is asked about pausing outside that lock.
        util::MutexLock lock(mu_);
        running = running_;
        started = startedSteady_;
    }
    paused = pollerSlot_->Paused();
    // Measured on the steady clock: a step of the wall clock changes nothing.
    int64_t uptime = 0;
    // With no start time, the uptime stays 0. duration_cast truncates, so a start 90.7 s ago
    // reports 90.
    if (started) uptime = std::chrono::duration_cast<std::chrono::seconds>(util::Clock::now() - *started).count();
    // The cache figures come from one call, so the loaded count, the total size and the limit are
    // taken together.
    const CacheStats stats = statusSource_->Cache();
    ipc::DaemonStatusPayload p;
    p.Running = running;
    p.Paused = paused;
    p.UptimeSeconds = uptime;
    p.ProjectCount = statusSource_->ProjectCount();
    p.SubscriberCount = statusSource_->SubscriberCount();
    p.CacheLoadedProjects = stats.LoadedProjects;
    p.CacheTotalSize = stats.TotalSize;
    p.CacheMemoryLimit = stats.MemoryLimit;
    p.PollingError = statusSource_->PollingError();
    p.Projects = statusSource_->SyncStatus();
    return ipc::NewResponse(ipc::kCmdDaemonStatus, req.ID, p.ToJSON());
}

Result<ipc::Message> Daemon::handleDaemonRestart(const util::Context&, const ipc::Message& req) {
    {
        util::MutexLock lock(mu_);
        // The flag is set under mu_ before Shutdown is called, so it is already in place when the
        // stop begins; unlike a plain stop, this handler answers without waiting for the unmount.
        restartRequested_ = true;
    }
    Shutdown();
    return newSuccessResponse(ipc::kCmdDaemonRestart, req.ID);
}

Result<ipc::Message> Daemon::handleDaemonRemount(const util::Context&, const ipc::Message& req) {
    // A remount error is returned unwrapped.
    if (auto s = mounts_->Remount(); !s) return Fail(s.error());
    return newSuccessResponse(ipc::kCmdDaemonRemount, req.ID);
}

Result<ipc::Message> Daemon::handleDaemonPause(const util::Context&, const ipc::Message& req) {
    // The current state is not checked, so pausing twice, or resuming an unpaused daemon, answers
    // success each time.
    SetPaused(true);
    return newSuccessResponse(ipc::kCmdDaemonPause, req.ID);
}

Result<ipc::Message> Daemon::handleDaemonResume(const util::Context&, const ipc::Message& req) {
    SetPaused(false);
    return newSuccessResponse(ipc::kCmdDaemonResume, req.ID);
}

Result<ipc::Message> Daemon::handleProjectRegister(const util::Context& ctx, const ipc::Message& req) {
    if (!projectManager_) return Fail("project manager is not configured");
    auto p = ipc::ProjectRegisterPayload::FromJSON(req.Payload);
    if (!p) return Fail(Wrap("unmarshal payload", p.error()));
    // Only the name is checked here; the path, profile, owner and repo go to the project manager
    // as given.
    if (p->Name.empty()) return Fail("project name is required");
    if (auto s = projectManager_->RegisterProject(ctx, p->Name, p->Path, p->Profile, p->Owner, p->Repo); !s) {
        return Fail(Wrap("register project", s.error()));
    }
    return newSuccessResponse(ipc::kCmdProjectRegister, req.ID);
}

Result<ipc::Message> Daemon::handleProjectUnregister(const util::Context& ctx, const ipc::Message& req) {
    if (!projectManager_) return Fail("project manager is not configured");
    auto p = ipc::ProjectNamePayload::FromJSON(req.Payload);
    if (!p) return Fail(Wrap("unmarshal payload", p.error()));
    if (p->Name.empty()) return Fail("project name is required");
    if (auto s = projectManager_->UnregisterProject(ctx, p->Name); !s) {
        return Fail(Wrap("unregister project", s.error()));
    }
    return newSuccessResponse(ipc::kCmdProjectUnregister, req.ID);
}

Result<ipc::Message> Daemon::handleProjectRefresh(const util::Context& ctx, const ipc::Message& req) {
    auto p = poller();
    if (!p) return Fail("poller is not configured");
    std::string name;
    // An empty payload leaves name empty, which asks Refresh to refresh every project.
    if (!req.Payload.empty()) {
        auto payload = ipc::ProjectNamePayload::FromJSON(req.Payload);
        if (!payload) return Fail(Wrap("unmarshal payload", payload.error()));
        name = payload->Name;
    }
    auto outcomes = p->Refresh(ctx, name);
    if (!outcomes) return Fail(Wrap("refresh project", outcomes.error()));
    // A failed poll is the answer's failure, in the user's words: the
    // project's reason alone, or for a refresh of all the projects that
    // failed, each with its reason.
    // A poller that knows no outcomes gets the plain answer.
    if (outcomes->empty()) return newSuccessResponse(ipc::kCmdProjectRefresh, req.ID);
    // These pointers point into *outcomes, which stays alive until the handler returns.
    std::vector<const RefreshOutcome*> failed;
    ipc::RefreshPayload answer;
    // Projects is optional, and emplace makes it present before the outcomes are added.
    answer.Projects.emplace();
    for (const auto& o : *outcomes) {
        if (!o.Error.empty()) failed.push_back(&o);
        answer.Projects->push_back({o.Project, o.Fetched, o.Updated, o.New});
    }
    if (!failed.empty()) {
        std::string message;
        if (!name.empty()) {
            // A refresh of one named project answers with that project's error alone.
            message = failed.front()->Error;
        } else {
            // Example: three projects where b fails with "timeout" give "1 of 3 projects failed; "
            // followed by b quoted, then ": timeout".
            message = std::to_string(failed.size()) + " of " + std::to_string(outcomes->size()) + " projects failed";
            for (const auto* o : failed) message += "; " + Quote(o->Project) + ": " + o->Error;
        }
        // A failed refresh returns only the message; the per-project counts gathered in answer are
        // dropped.
        return ipc::NewErrorResponse(req.ID, ipc::kCodeRefreshFailed, message);
    }
    return ipc::NewResponse(ipc::kCmdProjectRefresh, req.ID, answer.ToJSON());
}

Result<ipc::Message> Daemon::handleConfigReload(const util::Context& ctx, const ipc::Message& req) {
    if (!configReloader_) return Fail("config reloader is not configured");
    // A reload remounts and replaces the poller: not while start-up is still
    // mounting and starting them, nor once a stop has begun.
    {
        util::MutexLock lock(mu_);
        // stopping_ is checked first, so a daemon that begins stopping during start-up answers
        // that it is shutting down.
        if (stopping_) return Fail("daemon is shutting down");
        if (!startedUp_) return Fail("daemon is starting");
    }
    // The reload runs after the lock has been released.
    if (auto s = configReloader_->ReloadConfig(ctx); !s) return Fail(Wrap("reload config", s.error()));
    return newSuccessResponse(ipc::kCmdConfigReload, req.ID);
}

Result<ipc::Message> Daemon::handleDoctor(const util::Context& ctx, const ipc::Message& req) {
    if (!doctorChecker_) return Fail("doctor checker is not configured");
    ipc::DoctorPayload p;
    // Each check result is returned as a normal response, including the checks that failed.
    p.Checks = doctorChecker_->RunChecks(ctx);
    return ipc::NewResponse(ipc::kCmdDoctor, req.ID, p.ToJSON());
}

}  // namespace ruvo::daemon
