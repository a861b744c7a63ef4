/*
 * Runs the polling loop on its own thread and polls targets either on each tick or on demand. Loop
 * schedules ticks on the steady clock and calls Cycle. Cycle checks pause and activity and then
 * polls through PollOne. RunNowOutcomes polls through PollOne at once. Cycle and RunNowOutcomes
 * share one run slot (running_), so only one of them touches the targets at a time. PollOne
 * records every poll in the SyncBook, whose progress and pause callbacks the constructor installs
 * on each target.
 */
#include "polling/scheduler.hpp"
#include "util/errorf.hpp"

namespace ruvo::polling {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::shared_ptr<PollTarget>> Flatten(const TargetsByProject& targets) {
    std::vector<std::shared_ptr<PollTarget>> all;
    // Map order (projects by name), then each project's own order; inactive_ is indexed by this
    // flat order.
    for (const auto& [project, list] : targets) all.insert(all.end(), list.begin(), list.end());
    return all;
}

std::string ProviderName(const PollTarget& target) {
    auto provider = target.Provider();
    return provider ? provider->Name() : std::string();
}

}  // namespace

Result<std::unique_ptr<PollingScheduler>> PollingScheduler::New(SchedulerConfig config, TargetsByProject targets,
                                                                SchedulerOptions options) {
    // Loop divides elapsed time by the interval, so a zero interval must never reach it.
    if (config.Interval <= util::Duration::zero()) {
        return Fail(Errorf("polling interval must be positive: {}", util::FormatDuration(config.Interval)));
    }
    return std::unique_ptr<PollingScheduler>(new PollingScheduler(config, std::move(targets), std::move(options)));
}

PollingScheduler::PollingScheduler(SchedulerConfig config, TargetsByProject targets, SchedulerOptions options)
    : interval_(config.Interval),
      threshold_(config.ActivityThreshold),
      targetsByProject_(std::move(targets)),
      allTargets_(Flatten(targetsByProject_)),
      logger_(options.Logger.value_or(logging::Default())),
      now_(std::move(options.Now)),
      book_(options.Book ? std::move(options.Book) : std::make_shared<SyncBook>()),
      inactive_(allTargets_.size(), false) {
    // The book keeps only this scheduler's projects; entries for other names in a shared book are
    // dropped.
    std::vector<std::string> projects;
    for (const auto& [project, list] : targetsByProject_) projects.push_back(project);
    book_->Retain(projects);
    // The book starts unpaused, matching paused_.
    book_->SetPaused(false);
    for (const auto& [project, list] : targetsByProject_) {
        for (const auto& target : list) {
            // The callbacks capture the book's shared pointer and the project name by value, not
            // the scheduler, so they keep the book alive on their own.
            target->SetProgressFunc([book = book_, project = project](const core::PollProgress& p) {
                book->Progress(project, p.Stored, p.Expected);
            });
            target->SetPauseFunc([book = book_, project = project](const util::Time& until, int64_t reserve) {
                book->PausedAtReserve(project, until, reserve);
            });
            // Seeds the book with each target's counts and first-sync flag before any poll has
            // run.
            book_->Reported(project, target->Report(), target->IsFirstFetch());
            book_->SetInactive(project, false);
        }
    }
}

// Joins the loop thread before the members it uses are destroyed.
PollingScheduler::~PollingScheduler() { Stop(); }

// Wall time for activity checks and the book; tick scheduling uses the steady clock instead.
util::Time PollingScheduler::Now() const { return now_ ? now_() : util::Time::Now(); }

void PollingScheduler::Start(const util::Context& ctx) {
    util::MutexLock lock(mu_);
    // After Stop, stopped_ keeps Start from launching a second loop.
    if (started_ || stopped_) return;
    started_ = true;
    loopCtx_ = ctx.WithCancel();
    // The thread gets its own copy of the child context, so it does not read loopCtx_ under mu_.
    loop_ = std::jthread([this, loopCtx = *loopCtx_] { Loop(loopCtx); });
}

void PollingScheduler::Stop() {
    // The context and thread are taken out under mu_, but cancel and join happen after the lock is
    // released. Cycle calls Paused(), which locks mu_, so joining while holding it could deadlock.
    // Without Start there is nothing to cancel or join.
    std::call_once(stopOnce_, [this] {
        std::optional<util::Context> ctx;
        std::jthread loop;
        {
            util::MutexLock lock(mu_);
            stopped_ = true;
            ctx = loopCtx_;
            loop = std::move(loop_);
        }
        if (ctx) ctx->Cancel();
        if (loop.joinable()) loop.join();
    });
}

void PollingScheduler::SetPaused(bool paused) {
    {
        util::MutexLock lock(mu_);
        paused_ = paused;
    }
    // Takes effect at the next cycle; a cycle already running is not interrupted.
    book_->SetPaused(paused);
}

bool PollingScheduler::Paused() const {
    util::MutexLock lock(mu_);
    return paused_;
}

bool PollingScheduler::TryTakeRun() {
    util::MutexLock lock(runMu_);
    if (running_) return false;
    running_ = true;
    return true;
}

Status PollingScheduler::TakeRun(const util::Context& ctx) {
    util::MutexLock lock(runMu_);
    while (running_) {
        // Cancellation does not signal runCv_, so the 50 ms timeout is what lets the wait notice
        // the context ending and return its error.
        if (auto s = ctx.Err(); !s) return s;
        runCv_.WaitFor(runMu_, std::chrono::milliseconds(50));
    }
    running_ = true;
    return Ok();
}

void PollingScheduler::ReleaseRun() {
    {
        util::MutexLock lock(runMu_);
        running_ = false;
    }
    // Wakes every TakeRun waiter; only one of them finds the slot free.
    runCv_.NotifyAll();
}

void PollingScheduler::Loop(const util::Context& ctx) {
    // Ticks come at start + k * interval. Ticks that fell due during a cycle
    // are not queued: only the latest one is kept and runs at once.
    const auto start = Clock::now();
    int64_t tick = 0;
    Cycle(ctx);
    while (!ctx.Done()) {
        // Example with a 10 s interval: a cycle that runs from 10 s to 35 s gives due = 3 and tick
        // = max(2, 3) = 3. The tick time of 30 s has already passed, so the next cycle starts at
        // once. The tick at 20 s is never run.
        const int64_t due = (Clock::now() - start) / interval_;
        tick = std::max(tick + 1, due);
        const auto at = start + tick * interval_;
        // When WaitFor returns false the loop ends without another cycle; an already-passed tick
        // skips the wait.
        if (const auto now = Clock::now(); at > now && !ctx.WaitFor(at - now)) break;
        // Covers a tick that was already due, where no wait took place.
        if (ctx.Done()) break;
        Cycle(ctx);
    }
}

void PollingScheduler::Cycle(const util::Context& ctx) {
    if (Paused()) {
        logger_.Debug("skipping cycle: polling is paused");
        return;
    }
    // While RunNow holds the slot, the whole cycle is dropped, not delayed.
    if (!TryTakeRun()) {
        logger_.Debug("skipping cycle: another operation in progress");
        return;
    }
    // Releases the slot on every return, including the early return when the context ends.
    const RunGuard guard(this);
    const auto started = Clock::now();
    logger_.Debug("polling cycle started", {{"targets", static_cast<unsigned long>(allTargets_.size())}});
    // The next poll time is estimated once per cycle from wall time and written for every project
    // before any target is polled.
    const util::Time nextAt = Now().Add(interval_);
    const std::string next = util::FormatRFC3339(nextAt);
    const std::string threshold = util::FormatDuration(threshold_);
    for (const auto& [project, list] : targetsByProject_) book_->SetNextPoll(project, nextAt);

    for (size_t i = 0; i < allTargets_.size(); ++i) {
        if (ctx.Done()) return;
        PollTarget& target = *allTargets_[i];
        const auto provider = target.Provider();
        const std::string project = target.Project();
        const std::string name = provider ? provider->Name() : std::string();
        // A target with no provider that is past its first fetch skips the activity check and is
        // polled directly.
        const bool first = target.IsFirstFetch();

        if (first) {
            logger_.Debug("first fetch: bypassing activity check", {{"project", project}, {"provider", name}});
        } else if (provider) {
            auto last = provider->LastActivityAt(ctx);
            if (!last) {
                logger_.Warn("failed to check provider activity",
                             {{"project", project}, {"provider", name}, {"error", last.error()}});
                // The check is a request to the remote like a poll's: its
                // failure is what the project's sync is doing now.
                if (!ctx.Done()) book_->PollEnded(project, Now(), {}, target.DescribeError(last.error()));
                continue;
            }
            // The zero time (no issues at all) is never active.
            const bool active = !last->IsZero() && *last >= Now().Add(-threshold_);
            const std::string lastText = util::FormatRFC3339(*last);
            if (!active) {
                const char* msg = "polling skipped: inactive provider";
                logging::Level level = logging::Level::Debug;
                // inactive_ makes only the change into the inactive state log at info level; later
                // skips log at debug.
                if (!inactive_[i]) {
                    inactive_[i] = true;
                    msg = "polling skipped: no activity within threshold";
                    level = logging::Level::Info;
                }
                logger_.Log(level, msg,
                            {{"project", project},
                             {"provider", name},
                             {"last_activity", lastText},
                             {"threshold", threshold},
                             {"next", next}});
                book_->SetInactive(project, true);
                // Refreshes the counts without polling and clears the first-sync flag.
                book_->Reported(project, target.Report(), false);
                continue;
            }
            book_->SetInactive(project, false);
            if (inactive_[i]) {
                inactive_[i] = false;
                logger_.Info(
                    "polling resumed: activity within threshold",
                    {{"project", project}, {"provider", name}, {"last_activity", lastText}, {"threshold", threshold}});
            }
        }

        // A fresh result per target, so counts never carry over between targets.
        PollResult result;
        PollOne(ctx, target, "", result, next);
    }
    // Not reached when the context ends mid-cycle, so an interrupted cycle logs no completion.
    const auto took = std::chrono::round<std::chrono::milliseconds>(Clock::now() - started);
    logger_.Debug("polling cycle completed", {{"duration", util::Duration(took)}});
}

std::optional<core::PollErrorInfo> PollingScheduler::PollOne(const util::Context& ctx, core::PollTarget& target,
                                                             const std::string& prefix, PollResult& result,
                                                             const std::string& next) {
    const std::string project = target.Project();
    const std::string name = ProviderName(target);
    // Read before Poll. The first fetch is marked done only after a success, so a failed first
    // fetch stays first and skips the activity check again next time.
    const bool first = target.IsFirstFetch();
    // Zeroes the progress shown for the project before the poll reports new progress.
    book_->PollStarted(project);
    std::optional<core::PollErrorInfo> error;
    if (auto s = target.Poll(ctx, result); !s) {
        logger_.Warn(prefix + "poll failed", {{"project", project}, {"provider", name}, {"error", s.error()}});
        error = target.DescribeError(s.error());
    } else {
        // RunNow passes an empty next, so its log leaves out the next field.
        if (next.empty()) {
            logger_.Info(prefix + "polling completed", {{"project", project},
                                                        {"provider", name},
                                                        {"fetched", result.Fetched},
                                                        {"updated", result.Updated},
                                                        {"new", result.New}});
        } else {
            logger_.Info(prefix + "polling completed", {{"project", project},
                                                        {"provider", name},
                                                        {"fetched", result.Fetched},
                                                        {"updated", result.Updated},
                                                        {"new", result.New},
                                                        {"next", next}});
        }
        if (first) target.MarkFirstFetchDone();
    }
    // On failure the result is handed over too, but the book ignores it when an error is given.
    book_->PollEnded(project, Now(), result, error);
    // Read after MarkFirstFetchDone, so a successful first fetch clears the book's first-sync
    // flag.
    book_->Reported(project, target.Report(), target.IsFirstFetch());
    return error;
}

Status PollingScheduler::RunNow(const util::Context& ctx, std::string_view project) {
    auto outcomes = RunNowOutcomes(ctx, project);
    // Per-target failures are inside the outcomes and are not turned into an error here.
    if (!outcomes) return Fail(outcomes.error());
    return Ok();
}

Result<std::vector<PollOutcome>> PollingScheduler::RunNowOutcomes(const util::Context& ctx, std::string_view project) {
    const std::vector<std::shared_ptr<PollTarget>>* targets = &allTargets_;
    if (!project.empty()) {
        auto it = targetsByProject_.find(std::string(project));
        // Lookup errors come before the slot is taken, so an unknown name never waits for a cycle.
        if (it == targetsByProject_.end() || it->second.empty()) return Fail(Errorf("unknown project: {}", project));
        targets = &it->second;
    }
    // Wait for a running cycle, but not past the caller's context.
    if (auto s = TakeRun(ctx); !s) return Fail(s.error());
    const RunGuard guard(this);
    logger_.Info("RunNow: starting immediate poll",
                 {{"project", std::string(project)}, {"targets", static_cast<unsigned long>(targets->size())}});
    std::vector<PollOutcome> outcomes;
    for (const auto& t : *targets) {
        // When the context ends, the targets polled so far are returned as a success.
        if (ctx.Done()) break;
        PollOutcome outcome{.Project = t->Project()};
        outcome.Error = PollOne(ctx, *t, "RunNow: ", outcome.Result, "");
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

}  // namespace ruvo::polling
