// The polling scheduler: keeps every project's issues fresh without wasting
// GitHub requests.
//
// On a fixed interval a cycle walks all poll targets. A target that has been
// fetched before is first checked for activity: while its repository's latest
// activity is older than the activity threshold the target is skipped (info
// once, debug afterwards). Otherwise, and always on a target's first fetch,
// the target is polled. Ticks that fall due while a cycle runs collapse into
// one immediate further cycle.
//
// RunNow polls one project (or all) at once, waiting for a running cycle;
// a cycle that falls due while RunNow runs is skipped. Pausing stops cycles
// but not RunNow. Nothing a target does stops the scheduler: errors are
// logged and the next cycle tries again.
//
// Every poll and activity check is written into a SyncBook (see
// sync_state.hpp), which the daemon reads for its per-project state.
//
// Thread safety: all methods may be called from any thread. The loop runs on
// its own task. mu_ guards started_, stopped_, paused_, loopCtx_ and loop_
// and is never held while polling. The run slot (running_, guarded by
// runMu_) is taken for a whole cycle or immediate poll; whoever holds it owns
// inactive_ and the targets.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/poll_target.hpp"
#include "logging/logger.hpp"
#include "polling/sync_state.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"

namespace ruvo::polling {

using core::PollResult;
using core::PollTarget;
using TargetsByProject = std::map<std::string, std::vector<std::shared_ptr<PollTarget>>>;

// The merged polling settings the scheduler runs with.
struct SchedulerConfig {
    util::Duration Interval{0};           // time between cycles; must be positive
    util::Duration ActivityThreshold{0};  // older latest activity: inactive
};

struct SchedulerOptions {
    // Empty: the process-wide default logger.
    std::optional<logging::Logger> Logger;
    // Wall clock for activity checks and log times; empty: util::Time::Now.
    std::function<util::Time()> Now;
    // Where the sync state goes; empty: a book of the scheduler's own. The
    // scheduler keeps in it exactly its own projects.
    std::shared_ptr<SyncBook> Book;
};

// How one target's immediate poll ended.
struct PollOutcome {
    std::string Project;
    PollResult Result;
    std::optional<core::PollErrorInfo> Error;  // none: the poll succeeded
};

class PollingScheduler {
public:
    // Fails with "polling interval must be positive: <interval>". Targets are
    // visited project by project, each project's targets in their order.
    static Result<std::unique_ptr<PollingScheduler>> New(SchedulerConfig config, TargetsByProject targets,
                                                         SchedulerOptions options = {});
    ~PollingScheduler();  // stops the loop

    PollingScheduler(const PollingScheduler&) = delete;
    PollingScheduler& operator=(const PollingScheduler&) = delete;

    // Starts the loop (one cycle at once, then one per interval) under a
    // child of `ctx`. Does nothing when already started or stopped.
    void Start(const util::Context& ctx);
    // Cancels the loop and waits until it has ended (a poll in flight is
    // aborted). Only the first call acts; the scheduler cannot be restarted.
    void Stop();
    void SetPaused(bool paused);
    bool Paused() const;
    // Polls `project`'s targets (every target for the empty name) now,
    // without pause or activity checks. Fails with "unknown project: <name>",
    // or with the context's error when it ends before a running cycle lets
    // go; failures of single targets are only logged.
    Status RunNow(const util::Context& ctx, std::string_view project);
    // RunNow that also says how each target's poll ended (in poll order).
    Result<std::vector<PollOutcome>> RunNowOutcomes(const util::Context& ctx, std::string_view project);

    const std::shared_ptr<SyncBook>& Book() const { return book_; }

private:
    PollingScheduler(SchedulerConfig config, TargetsByProject targets, SchedulerOptions options);
    void Loop(const util::Context& ctx);
    void Cycle(const util::Context& ctx);
    util::Time Now() const;
    // Polls one target, logging under `prefix` ("" or "RunNow: ") and
    // keeping the book; the error is the target's description of it.
    std::optional<core::PollErrorInfo> PollOne(const util::Context& ctx, core::PollTarget& target,
                                               const std::string& prefix, PollResult& result, const std::string& next);

    const util::Duration interval_;
    const util::Duration threshold_;
    const TargetsByProject targetsByProject_;
    const std::vector<std::shared_ptr<PollTarget>> allTargets_;
    const logging::Logger logger_;
    const std::function<util::Time()> now_;
    const std::shared_ptr<SyncBook> book_;

    mutable util::Mutex mu_;
    bool started_ RUVO_GUARDED_BY(mu_) = false;
    bool stopped_ RUVO_GUARDED_BY(mu_) = false;
    bool paused_ RUVO_GUARDED_BY(mu_) = false;
    std::optional<util::Context> loopCtx_ RUVO_GUARDED_BY(mu_);
    std::jthread loop_ RUVO_GUARDED_BY(mu_);
    std::once_flag stopOnce_;

    // The run slot: a cycle takes it only when free, RunNow waits for it.
    bool TryTakeRun();
    Status TakeRun(const util::Context& ctx);
    void ReleaseRun();
    // Releases the run slot when it goes out of scope.
    class RunGuard {
    public:
        explicit RunGuard(PollingScheduler* s) : s_(s) {}
        ~RunGuard() { s_->ReleaseRun(); }

    private:
        PollingScheduler* s_;
    };

    util::Mutex runMu_;
    util::CondVar runCv_;
    bool running_ RUVO_GUARDED_BY(runMu_) = false;
    std::vector<bool> inactive_;  // owned by the holder of the run slot
};

}  // namespace ruvo::polling
