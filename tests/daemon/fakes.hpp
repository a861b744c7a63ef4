// Test doubles for the daemon's collaborators, recording what happens to
// them in one shared event log.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "ipc/server.hpp"

namespace ruvo::daemon::testing {

// Thread-safe record of what happened, shared by reference by every fake, so it must outlive them.
// Events returns a copy taken under the lock, and Count counts exact matches only: after "mount",
// "mount", "close", Count("mount") is 2 and Count("mou") is 0.
class EventLog {
public:
    void Add(std::string e) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    int Count(const std::string& e) {
        std::lock_guard lock(mu_);
        return static_cast<int>(std::count(events_.begin(), events_.end(), e));
    }

private:
    std::mutex mu_;
    std::vector<std::string> events_;
};

// A gate that blocks callers until opened.
class Gate {
public:
    // The predicate form returns at once if Open already ran, and it ignores spurious wakeups.
    // Once opened the gate stays open and cannot be closed again.
    void Wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
    }
    void Open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        // Notifying after the lock is released lets woken waiters take the mutex without first
        // blocking on it.
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Every call is logged before its result is chosen, so failed calls show up in the log too.
// mounted_ is atomic because IsMounted reads it without taking mu_.
class FakeMounter : public Mounter {
public:
    explicit FakeMounter(EventLog& log) : log_(log) {}
    bool IsMounted() override { return mounted_; }
    Status Mount() override {
        log_.Add("mount");
        Status r = Ok();
        // Decide, when set, wins over the script and runs without mu_ held. Otherwise queued
        // results are used in order and then the fallback: after Script({Fail, Fail}, Ok()) the
        // mounts give fail, fail, then ok for every later call. A failed mount leaves mounted_ as
        // it was and does not clear it.
        if (Decide) {
            r = Decide();
        } else {
            std::lock_guard lock(mu_);
            if (!results_.empty()) {
                r = results_.front();
                results_.pop_front();
            } else {
                r = fallback_;
            }
        }
        if (r) mounted_ = true;
        return r;
    }
    Status Remount() override {
        log_.Add("remount");
        std::lock_guard lock(mu_);
        // A failing remount leaves mounted_ unchanged, whether it was true or false.
        if (remountResult_) mounted_ = true;
        return remountResult_;
    }
    void SetRemountResult(Status s) {
        std::lock_guard lock(mu_);
        remountResult_ = std::move(s);
    }
    Status Unmount() override {
        log_.Add("unmount");
        return TakeDown();
    }
    // Unmount and Close both go through TakeDown, so SetCloseResult and UnmountGate govern both of
    // them.
    Status Close() override {
        log_.Add("close");
        return TakeDown();
    }
    // What the final unmount reports.
    void SetCloseResult(Status s) {
        std::lock_guard lock(mu_);
        closeResult_ = std::move(s);
    }
    // Results of the next mounts, then `fallback` for every later one.
    void Script(std::deque<Status> results, Status fallback) {
        std::lock_guard lock(mu_);
        results_ = std::move(results);
        fallback_ = std::move(fallback);
    }
    Gate* UnmountGate = nullptr;  // set before Run
    // Set before Run: gives the result of every mount in place of the script.
    std::function<Status()> Decide;

private:
    // The gate is waited on before mu_ is taken, so a blocked unmount does not stop other threads
    // from scripting or remounting. Only a successful result clears mounted_.
    Status TakeDown() {
        if (UnmountGate) UnmountGate->Wait();
        std::lock_guard lock(mu_);
        if (closeResult_) mounted_ = false;
        return closeResult_;
    }

    EventLog& log_;
    std::atomic<bool> mounted_{false};
    std::mutex mu_;
    std::deque<Status> results_;
    Status fallback_ = Ok();
    Status remountResult_ = Ok();
    Status closeResult_ = Ok();
};

// Events are prefixed with the poller's name, so two pollers can share one log. RunNow with an
// empty project logs "name.run:", and it fails only for the project "unknown".
class FakePoller : public Poller {
public:
    FakePoller(EventLog& log, std::string name) : log_(log), name_(std::move(name)) {}
    void Start(const util::Context&) override { log_.Add(name_ + ".start"); }
    void Stop() override { log_.Add(name_ + ".stop"); }
    void SetPaused(bool paused) override { log_.Add(name_ + (paused ? ".pause" : ".resume")); }
    Status RunNow(const util::Context&, std::string_view project) override {
        log_.Add(name_ + ".run:" + std::string(project));
        if (project == "unknown") return Fail("project \"unknown\" not found");
        return Ok();
    }

private:
    EventLog& log_;
    std::string name_;
};

class FakeWatcher : public ConfigWatcher {
public:
    explicit FakeWatcher(EventLog& log) : log_(log) {}
    void Start(const util::Context&) override { log_.Add("watcher.start"); }
    void Stop() override { log_.Add("watcher.stop"); }

private:
    EventLog& log_;
};

// The real host, with each answer replaceable by a test; set the functions
// before the daemon is made.
class ScriptedHost : public SystemHost {
public:
    Result<bool> Probe(const util::Context& ctx, const std::string& socketPath) override {
        // ProbeFn gets the context only; the socket path reaches the real probe alone.
        return ProbeFn ? ProbeFn(ctx) : SystemHost::Probe(ctx, socketPath);
    }
    util::Time Now() override { return NowFn ? NowFn() : SystemHost::Now(); }
    void Exit(int status) override { ExitFn ? ExitFn(status) : SystemHost::Exit(status); }

    std::function<Result<bool>(const util::Context&)> ProbeFn;
    std::function<util::Time()> NowFn;
    std::function<void(int)> ExitFn;
};

// Mount steps that run what a test sets; set them before the daemon is made.
class ScriptedMountSteps : public MountSteps {
public:
    Status CleanStaleMount(const std::string& mountPath) override { return CleanFn ? CleanFn(mountPath) : Ok(); }
    void AfterMount() override {
        if (AfterMountFn) AfterMountFn();
    }
    void BeforeUnmount() override {
        if (BeforeUnmountFn) BeforeUnmountFn();
    }

    std::function<Status(const std::string&)> CleanFn;
    std::function<void()> AfterMountFn;
    std::function<void()> BeforeUnmountFn;
};

// Status answers a test sets before the daemon is made; the polling error
// may also change while it runs.
class FixedStatus : public StatusSource {
public:
    int64_t ProjectCount() override { return Projects; }
    CacheStats Cache() override { return Stats; }
    std::optional<std::vector<ipc::ProjectSyncStatus>> SyncStatus() override { return Syncs; }
    std::string PollingError() override {
        std::lock_guard lock(mu_);
        return pollingError_;
    }
    // Guarded by mu_, unlike the public fields, because a test may change it while daemon threads
    // are reading it.
    void SetPollingError(std::string why) {
        std::lock_guard lock(mu_);
        pollingError_ = std::move(why);
    }

    int64_t Projects = 0;
    CacheStats Stats;
    std::optional<std::vector<ipc::ProjectSyncStatus>> Syncs;

private:
    std::mutex mu_;
    std::string pollingError_;
};

// The real server, recording when it is stopped.
class RecordingServer : public ipc::IPCServer {
public:
    RecordingServer(std::string path, EventLog& log) : server_(std::move(path)), log_(log) {}
    void RegisterHandler(std::string command, std::shared_ptr<ipc::Handler> h) override {
        server_.RegisterHandler(std::move(command), std::move(h));
    }
    Status Start(const util::Context& ctx) override { return server_.Start(ctx); }
    Status Stop() override {
        // Logged before the real stop is tried, so "ipc.stop" appears even when Stop fails.
        log_.Add("ipc.stop");
        return server_.Stop();
    }

private:
    ipc::Server server_;
    EventLog& log_;
};

}  // namespace ruvo::daemon::testing
