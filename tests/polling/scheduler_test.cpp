// The polling scheduler with small in-memory targets: the activity check and
// its log levels, first fetches, pause, the run lock shared by cycles and
// immediate polls, and stopping.
#include "polling/scheduler.hpp"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ruvo::polling {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const util::Time kNow = util::Time::FromUnix(1735689600);  // 2025-01-01T00:00:00Z

// Provider stub whose last activity time and failure are set by the test. Every activity check is
// counted, which lets tests prove that paused cycles and RunNow never ask for activity. A nonempty
// FailWith makes each check fail with that text.
class FakeProvider : public core::Provider {
public:
    std::string Name() const override { return "github"; }
    Result<util::Time> LastActivityAt(const util::Context&) override {
        std::lock_guard lock(Mu);
        ++CheckCount;
        if (!FailWith.empty()) return Fail(Error(FailWith));
        return Last;
    }
    void Set(util::Time t) {
        std::lock_guard lock(Mu);
        Last = t;
    }
    int Checks() {
        std::lock_guard lock(Mu);
        return CheckCount;
    }

    std::mutex Mu;
    util::Time Last;       // guarded by Mu
    std::string FailWith;  // guarded by Mu
    int CheckCount = 0;    // guarded by Mu
};

// Counts polls; can hold a poll until released (or until its context ends).
class FakeTarget : public core::PollTarget {
public:
    // first sets whether the target starts as a first fetch; MarkFirstFetchDone clears it and
    // counts the call in Marks.
    FakeTarget(std::string project, std::shared_ptr<FakeProvider> provider, bool first = false)
        : project_(std::move(project)), provider_(std::move(provider)), first_(first) {}

    std::shared_ptr<core::Provider> Provider() const override { return provider_; }
    std::string Project() const override { return project_; }
    bool IsFirstFetch() override { return first_; }
    void MarkFirstFetchDone() override {
        first_ = false;
        ++Marks;
    }
    void SetProgressFunc(core::PollProgressFunc f) override { progress_ = std::move(f); }
    void SetPauseFunc(core::PollPauseFunc f) override { pause_ = std::move(f); }
    core::TargetReport Report() override { return {.Open = 2, .Closed = 1, .RateRemaining = 4999, .RateReset = kNow}; }
    core::PollErrorInfo DescribeError(const Error& err) override {
        return {"not_found", "described: " + err.message()};
    }

    // Reports progress (1 stored of 3 expected) and a pause until an hour past kNow at reserve 500
    // before entering, so the sync book can be read mid-poll. Afterwards it clears the pause with
    // a zero time and zero reserve. The 3/2/1 result is filled in even when FailWith makes the
    // poll fail.
    Status Poll(const util::Context& ctx, core::PollResult& result) override {
        if (progress_) progress_({.Stored = 1, .Expected = 3});
        if (pause_) pause_(kNow.Add(1h), 500);  // waiting at the reserve while held
        {
            std::unique_lock lock(mu_);
            ++polls_;
            inPoll_ = true;
            // Wakes WaitInPoll, which waits on the same condition variable.
            cv_.notify_all();
            if (hold_) {
                while (hold_ && !ctx.Done()) cv_.wait_for(lock, 5ms);
                sawCancel_ = ctx.Done();
            }
            inPoll_ = false;
        }
        if (pause_) pause_(util::Time(), 0);
        result = {.Fetched = 3, .Updated = 2, .New = 1};
        if (!FailWith.empty()) return Fail(Error(FailWith));
        return Ok();
    }

    void Hold() {
        std::lock_guard lock(mu_);
        hold_ = true;
    }
    void Release() {
        std::lock_guard lock(mu_);
        hold_ = false;
        cv_.notify_all();
    }
    // Waits until a poll is in progress.
    bool WaitInPoll() {
        std::unique_lock lock(mu_);
        // Gives up after 10 s and returns false, so a stuck scheduler fails the test instead of
        // hanging it.
        return cv_.wait_for(lock, 10s, [&] { return inPoll_; });
    }
    int Polls() {
        std::lock_guard lock(mu_);
        return polls_;
    }
    bool SawCancel() {
        std::lock_guard lock(mu_);
        return sawCancel_;
    }

    std::string FailWith;
    std::atomic<int> Marks{0};

private:
    const std::string project_;
    const std::shared_ptr<FakeProvider> provider_;
    std::atomic<bool> first_;
    core::PollProgressFunc progress_;
    core::PollPauseFunc pause_;
    std::mutex mu_;
    std::condition_variable cv_;
    int polls_ = 0;           // guarded by mu_
    bool hold_ = false;       // guarded by mu_
    bool inPoll_ = false;     // guarded by mu_
    bool sawCancel_ = false;  // guarded by mu_
};

class SchedulerTest : public ::testing::Test {
protected:
    // Builds a scheduler with a 720h activity threshold and a clock frozen at kNow, so logged and
    // booked times are kNow or kNow plus the interval. A failed build records a test failure and
    // returns null.
    std::unique_ptr<PollingScheduler> Make(TargetsByProject targets, util::Duration interval = 1h) {
        auto s = PollingScheduler::New({.Interval = interval, .ActivityThreshold = 720h}, std::move(targets),
                                       {.Logger = logger_, .Now = [] { return kNow; }});
        EXPECT_TRUE(s) << s.error().message();
        return s ? std::move(*s) : nullptr;
    }

    int Count(std::string_view text) {
        const std::string log = sink_->Contents();
        int n = 0;
        // The search resumes one byte past each match, so overlapping occurrences are counted too.
        for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
        return n;
    }

    // Waits (at most 10 s) until `text` was logged `times` times.
    bool WaitLogged(std::string_view text, int times = 1) {
        // 2000 tries of 5 ms each give the 10 s limit.
        for (int i = 0; i < 2000; ++i) {
            if (Count(text) >= times) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::shared_ptr<logging::StringSink> sink_ = std::make_shared<logging::StringSink>();
    logging::Logger logger_{sink_, logging::Level::Debug};
    std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
};

TEST_F(SchedulerTest, IntervalMustBePositive) {
    // Zero and negative intervals are both rejected, with the interval rendered by FormatDuration
    // in the message.
    for (util::Duration d : {util::Duration(0), util::Duration(-5s)}) {
        auto s = PollingScheduler::New({.Interval = d}, {});
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "polling interval must be positive: " + util::FormatDuration(d));
    }
    EXPECT_EQ(PollingScheduler::New({.Interval = 0s}, {}).error().message(), "polling interval must be positive: 0s");
}

TEST_F(SchedulerTest, InactiveRepositoryIsSkippedInfoOnceThenDebugUntilActivity) {
    // 31 days is 744h, past the 720h threshold.
    provider_->Set(kNow.Add(-31 * 24h));
    auto target = std::make_shared<FakeTarget>("hello", provider_);
    // A 10 ms interval lets several cycles run within the wait.
    auto scheduler = Make({{"hello", {target}}}, 10ms);
    scheduler->Start(util::Context::Background());
    // Three cycles pass: the first reports the skip at info, the later ones only at debug, and
    // none polls.
    ASSERT_TRUE(WaitLogged("polling cycle completed", 3));
    EXPECT_EQ(target->Polls(), 0);
    EXPECT_EQ(Count("level=INFO msg=\"polling skipped: no activity within threshold\" project=hello provider=github "
                    "last_activity=2024-12-01T00:00:00Z threshold=720h0m0s next=2025-01-01T00:00:00Z"),
              1);
    // At least two debug lines, since cycles keep running after the third.
    EXPECT_GE(Count("level=DEBUG msg=\"polling skipped: inactive provider\" project=hello"), 2);

    // Activity an hour old is within the threshold, so the next cycle polls and logs the resume
    // once.
    provider_->Set(kNow.Add(-1h));
    ASSERT_TRUE(WaitLogged("msg=\"polling completed\""));
    scheduler->Stop();
    EXPECT_EQ(Count("level=INFO msg=\"polling resumed: activity within threshold\" project=hello provider=github "
                    "last_activity=2024-12-31T23:00:00Z threshold=720h0m0s"),
              1);
    EXPECT_THAT(sink_->Contents(), HasSubstr("level=INFO msg=\"polling completed\" project=hello provider=github "
                                             "fetched=3 updated=2 new=1 next=2025-01-01T00:00:00Z"));
}

// One cycle (the one Start runs at once) for each activity case.
TEST_F(SchedulerTest, ActivityBoundary) {
    struct Case {
        const char* What;
        util::Time Last;
        bool Polled;
    };
    // Activity exactly 720h old still counts, so the boundary is inclusive; one second more does
    // not, and the zero time counts as no activity at all.
    const Case cases[] = {
        {"exactly at the threshold", kNow.Add(-720h), true},
        {"a second older", kNow.Add(-720h - 1s), false},
        {"no issues at all (zero time)", util::Time(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        auto provider = std::make_shared<FakeProvider>();
        provider->Set(c.Last);
        auto target = std::make_shared<FakeTarget>("p", provider);
        // The sink is shared across cases, so each case waits for one more completed cycle than
        // were already logged.
        const int before = Count("polling cycle completed");
        // With the default 1h interval only the cycle Start runs at once completes before Stop.
        auto scheduler = Make({{"p", {target}}});
        scheduler->Start(util::Context::Background());
        ASSERT_TRUE(WaitLogged("polling cycle completed", before + 1));
        scheduler->Stop();
        EXPECT_EQ(target->Polls(), c.Polled ? 1 : 0);
    }
}

TEST_F(SchedulerTest, FirstFetchBypassesActivityCheckAndIsMarkedOnce) {
    // The zero time makes every target inactive, so only a first fetch gets polled.
    provider_->Set(util::Time());  // inactive
    auto fresh = std::make_shared<FakeTarget>("fresh", provider_, /*first=*/true);
    auto failing = std::make_shared<FakeTarget>("failing", provider_, /*first=*/true);
    failing->FailWith = "GitHub is down";
    auto scheduler = Make({{"fresh", {fresh}}, {"failing", {failing}}}, 10ms);
    scheduler->Start(util::Context::Background());
    // fresh is polled in the first cycle, marked done, and skipped from then on; failing fails
    // every time, stays a first fetch, and is polled in each of the three or more cycles.
    ASSERT_TRUE(WaitLogged("polling cycle completed", 3));
    scheduler->Stop();

    EXPECT_EQ(fresh->Polls(), 1) << "polled once, then skipped as inactive";
    EXPECT_EQ(fresh->Marks.load(), 1);
    EXPECT_GE(failing->Polls(), 3) << "a failed first poll stays a first fetch";
    EXPECT_EQ(failing->Marks.load(), 0);
    EXPECT_THAT(sink_->Contents(),
                HasSubstr("msg=\"first fetch: bypassing activity check\" project=fresh provider=github"));
    EXPECT_THAT(sink_->Contents(),
                HasSubstr("level=WARN msg=\"poll failed\" project=failing provider=github error=\"GitHub is down\""));
}

TEST_F(SchedulerTest, ActivityCheckFailureSkipsTheTarget) {
    provider_->FailWith = "connection refused";
    auto target = std::make_shared<FakeTarget>("hello", provider_);
    auto scheduler = Make({{"hello", {target}}});
    scheduler->Start(util::Context::Background());
    ASSERT_TRUE(WaitLogged("polling cycle completed"));
    scheduler->Stop();
    EXPECT_EQ(target->Polls(), 0);
    EXPECT_THAT(sink_->Contents(), HasSubstr("level=WARN msg=\"failed to check provider activity\" project=hello "
                                             "provider=github error=\"connection refused\""));
}

TEST_F(SchedulerTest, RunNowWaitsForRunningCycle) {
    provider_->Set(kNow);
    auto target = std::make_shared<FakeTarget>("hello", provider_);
    // The held poll keeps the first cycle inside Poll, holding the run lock.
    target->Hold();
    auto scheduler = Make({{"hello", {target}}});
    scheduler->Start(util::Context::Background());
    ASSERT_TRUE(target->WaitInPoll());

    std::atomic<bool> done{false};
    std::jthread runNow([&] {
        EXPECT_TRUE(scheduler->RunNow(util::Context::Background(), "hello"));
        done = true;
    });
    // Had RunNow not waited for the lock, it would have finished its poll well within 100 ms.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done.load()) << "waits while the cycle holds the run lock";
    target->Release();
    runNow.join();
    EXPECT_TRUE(done.load());
    // One poll from the cycle and one from RunNow after the lock was freed.
    EXPECT_EQ(target->Polls(), 2);
    scheduler->Stop();
}

TEST_F(SchedulerTest, CycleSkipsWhileRunNowRuns) {
    provider_->Set(kNow);
    auto target = std::make_shared<FakeTarget>("hello", provider_, /*first=*/true);
    target->Hold();
    auto scheduler = Make({{"hello", {target}}});
    // RunNow starts before Start and takes the run lock first; the target is a first fetch.
    std::jthread runNow([&] { EXPECT_TRUE(scheduler->RunNow(util::Context::Background(), "")); });
    ASSERT_TRUE(target->WaitInPoll());
    scheduler->Start(util::Context::Background());  // its first cycle falls due now
    // The due cycle finds the lock taken and skips at once instead of waiting.
    ASSERT_TRUE(WaitLogged("skipping cycle: another operation in progress"));
    target->Release();
    runNow.join();
    scheduler->Stop();
    // Only RunNow's poll counts, since the skipped cycle polled nothing.
    EXPECT_EQ(target->Polls(), 1);
    EXPECT_EQ(target->Marks.load(), 1) << "RunNow marks a first fetch done";
    EXPECT_THAT(sink_->Contents(), HasSubstr("msg=\"RunNow: starting immediate poll\" project=\"\" targets=1"));
    EXPECT_THAT(sink_->Contents(), HasSubstr("msg=\"RunNow: polling completed\" project=hello provider=github "
                                             "fetched=3 updated=2 new=1"));
}

TEST_F(SchedulerTest, PausedCyclesDoNothingButRunNowPolls) {
    provider_->Set(kNow);
    auto target = std::make_shared<FakeTarget>("hello", provider_);
    auto scheduler = Make({{"hello", {target}}}, 10ms);
    // Pausing before Start makes even the first cycle skip.
    scheduler->SetPaused(true);
    scheduler->Start(util::Context::Background());
    ASSERT_TRUE(WaitLogged("skipping cycle: polling is paused", 2));
    EXPECT_EQ(target->Polls(), 0);
    // A paused cycle skips before the activity check.
    EXPECT_EQ(provider_->Checks(), 0);
    // RunNow polls even while paused.
    ASSERT_TRUE(scheduler->RunNow(util::Context::Background(), "hello"));
    EXPECT_EQ(target->Polls(), 1);
    scheduler->SetPaused(false);
    // After unpausing, the next 10 ms cycle checks activity and polls.
    ASSERT_TRUE(WaitLogged("msg=\"polling completed\""));
    scheduler->Stop();
}

TEST_F(SchedulerTest, RunNowSelectsTargets) {
    auto a = std::make_shared<FakeTarget>("a", provider_);
    auto b1 = std::make_shared<FakeTarget>("b", provider_);
    auto b2 = std::make_shared<FakeTarget>("b", provider_);
    b1->FailWith = "boom";
    // Project b has two targets, and only b1 fails.
    auto scheduler = Make({{"a", {a}}, {"b", {b1, b2}}});
    // RunNow returns success although b1 fails; the failure only shows up in the log.
    ASSERT_TRUE(scheduler->RunNow(util::Context::Background(), "b")) << "single failures are only logged";
    EXPECT_EQ(a->Polls(), 0);
    EXPECT_EQ(b1->Polls(), 1);
    EXPECT_EQ(b2->Polls(), 1);
    EXPECT_THAT(sink_->Contents(), HasSubstr("level=WARN msg=\"RunNow: poll failed\" project=b provider=github "
                                             "error=boom"));
    // An empty project name selects every target of every project.
    ASSERT_TRUE(scheduler->RunNow(util::Context::Background(), ""));
    EXPECT_EQ(a->Polls(), 1);
    EXPECT_EQ(b2->Polls(), 2);

    // A name with no targets is an error and polls nothing.
    auto unknown = scheduler->RunNow(util::Context::Background(), "nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown project: nope");
    // Activity is never checked by RunNow, which stays at zero checks through all three calls.
    EXPECT_EQ(provider_->Checks(), 0) << "RunNow checks no activity";
}

TEST_F(SchedulerTest, RunNowGivesUpWaitingWhenItsContextEnds) {
    provider_->Set(kNow);
    auto target = std::make_shared<FakeTarget>("hello", provider_);
    target->Hold();
    auto scheduler = Make({{"hello", {target}}});
    scheduler->Start(util::Context::Background());
    ASSERT_TRUE(target->WaitInPoll());
    // The cycle holds the run lock, so RunNow's wait ends when its 100 ms deadline passes and it
    // returns deadline exceeded.
    auto s = scheduler->RunNow(util::Context::Background().WithTimeout(100ms), "hello");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrDeadlineExceeded));
    target->Release();
    scheduler->Stop();
}

TEST_F(SchedulerTest, StopCancelsCycleInProgressAndIsIdempotent) {
    provider_->Set(kNow);
    auto target = std::make_shared<FakeTarget>("hello", provider_);
    target->Hold();  // released only by the cancellation
    auto scheduler = Make({{"hello", {target}}});
    scheduler->Start(util::Context::Background());
    ASSERT_TRUE(target->WaitInPoll());
    // Stop cancels the cycle's context; the held poll sees it within 5 ms and Stop returns only
    // after that.
    scheduler->Stop();
    EXPECT_TRUE(target->SawCancel()) << "Stop waited for the poll to see the cancellation";
    scheduler->Stop();
    // After Stop, Start runs no cycle, so the count stays at 1.
    scheduler->Start(util::Context::Background());  // not restarted
    EXPECT_EQ(target->Polls(), 1);

    // Stop on a scheduler that was never started returns, and a second Stop does too.
    auto never = Make({});
    never->Stop();
    never->Stop();
}

// The sync book through a project's life: first sync, a poll under way with
// its progress, success with its counts, failure in the target's words, and
// the outcomes RunNowOutcomes hands the refresh.
TEST_F(SchedulerTest, SyncBookFollowsPollsAndRunNowReportsOutcomes) {
    auto ok = std::make_shared<FakeTarget>("alpha", provider_, /*first=*/true);
    auto bad = std::make_shared<FakeTarget>("beta", provider_);
    bad->FailWith = "failed to list issues: GET x: 404 Not Found";
    auto scheduler = Make({{"alpha", {ok}}, {"beta", {bad}}});
    const auto& book = scheduler->Book();

    // Entries come ordered by project, alpha before beta, with counts already taken from each
    // target's Report.
    auto before = book->Snapshot();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].Project, "alpha");
    EXPECT_EQ(before[0].State, kSyncFirstSync);
    EXPECT_EQ(before[0].Open, 2) << "counts are known before the first poll";
    EXPECT_EQ(before[1].State, kSyncIdle);

    // Holding alpha's poll lets this thread read the book while RunNowOutcomes runs on another.
    ok->Hold();
    std::thread refresh([&] {
        auto outcomes = scheduler->RunNowOutcomes(util::Context::Background(), "");
        ASSERT_TRUE(outcomes);
        ASSERT_EQ(outcomes->size(), 2u);
        EXPECT_EQ((*outcomes)[0].Project, "alpha");
        EXPECT_FALSE((*outcomes)[0].Error.has_value());
        EXPECT_EQ((*outcomes)[0].Result.Updated, 2);
        ASSERT_TRUE((*outcomes)[1].Error.has_value());
        EXPECT_EQ((*outcomes)[1].Error->Kind, "not_found");
        EXPECT_EQ((*outcomes)[1].Error->Message, "described: failed to list issues: GET x: 404 Not Found");
    });
    ASSERT_TRUE(ok->WaitInPoll());
    // Stored and Listed come from the progress call (1 of 3), and the pause fields from the pause
    // call made before entering the hold.
    auto during = book->Get("alpha");
    ASSERT_TRUE(during);
    EXPECT_EQ(during->State, kSyncPolling);
    EXPECT_EQ(during->Stored, 1);
    EXPECT_EQ(during->Listed, 3);
    EXPECT_EQ(during->PausedUntil, kNow.Add(1h)) << "a poll waiting at the reserve says until when";
    EXPECT_EQ(during->RateLimitReserve, 500);
    ok->Release();
    refresh.join();

    // The zero-time pause call after the hold cleared the pause; poll and success times equal kNow
    // because the clock is frozen.
    auto alpha = *book->Get("alpha");
    EXPECT_EQ(alpha.State, kSyncIdle);
    EXPECT_FALSE(alpha.FirstSync);
    EXPECT_EQ(alpha.LastResult, "ok");
    EXPECT_EQ(alpha.LastPollAt, kNow);
    EXPECT_EQ(alpha.LastSuccessAt, kNow);
    EXPECT_EQ((std::vector<int64_t>{alpha.Fetched, alpha.Updated, alpha.New}), (std::vector<int64_t>{3, 2, 1}));
    EXPECT_EQ(alpha.RateRemaining, 4999);
    EXPECT_TRUE(alpha.PausedUntil.IsZero());
    EXPECT_EQ(alpha.RateLimitReserve, 0);
    // The failure kind and text come from the target's DescribeError, not from the raw error.
    auto beta = *book->Get("beta");
    EXPECT_EQ(beta.State, kSyncFailing);
    EXPECT_EQ(beta.ErrorKind, "not_found");
    EXPECT_EQ(beta.LastError, "described: failed to list issues: GET x: 404 Not Found");
    EXPECT_TRUE(beta.LastSuccessAt.IsZero());

    // The failure stays what the project is doing while the daemon is paused;
    // a success after it clears it.
    scheduler->SetPaused(true);
    // A pause shows idle projects as paused but leaves a failing one shown as failing.
    EXPECT_EQ(book->Get("alpha")->State, kSyncPaused);
    EXPECT_EQ(book->Get("beta")->State, kSyncFailing);
    bad->FailWith.clear();
    // A successful poll clears the error, and the project then reads as paused while the daemon
    // stays paused.
    ASSERT_TRUE(scheduler->RunNow(util::Context::Background(), "beta"));
    EXPECT_EQ(book->Get("beta")->State, kSyncPaused);
    EXPECT_EQ(book->Get("beta")->LastError, "");
    scheduler->SetPaused(false);
    // Unpausing turns the paused project back to idle.
    EXPECT_EQ(book->Get("beta")->State, kSyncIdle);
}

// Cycles: an inactive repository reads "inactive", a failed activity check
// is the project's failure, and every project learns its next poll.
TEST_F(SchedulerTest, SyncBookFromCycles) {
    provider_->Set(kNow.Add(-31 * 24h));
    // The book is passed in from outside so it can be shared by two schedulers in turn.
    auto book = std::make_shared<SyncBook>();
    auto quiet = std::make_shared<FakeTarget>("quiet", provider_);
    auto s = PollingScheduler::New({.Interval = 1h, .ActivityThreshold = 720h}, {{"quiet", {quiet}}},
                                   {.Logger = logger_, .Now = [] { return kNow; }, .Book = book});
    ASSERT_TRUE(s);
    (*s)->Start(util::Context::Background());
    ASSERT_TRUE(WaitLogged("polling cycle completed"));
    (*s)->Stop();
    auto quietState = *book->Get("quiet");
    EXPECT_EQ(quietState.State, kSyncInactive);
    // The next poll is kNow plus the 1h interval.
    EXPECT_EQ(quietState.NextPollAt, kNow.Add(1h));

    auto broken = std::make_shared<FakeProvider>();
    broken->FailWith = "GET y: 401 Unauthorized";
    auto locked = std::make_shared<FakeTarget>("locked", broken);
    auto s2 = PollingScheduler::New({.Interval = 1h, .ActivityThreshold = 720h}, {{"locked", {locked}}},
                                    {.Logger = logger_, .Now = [] { return kNow; }, .Book = book});
    ASSERT_TRUE(s2);
    // Building a scheduler resets the shared book to its own projects, so quiet disappears before
    // s2 starts.
    EXPECT_FALSE(book->Get("quiet")) << "a new scheduler keeps only its own projects";
    (*s2)->Start(util::Context::Background());
    // Two, because the first scheduler already logged one completed cycle.
    ASSERT_TRUE(WaitLogged("polling cycle completed", 2));
    (*s2)->Stop();
    auto lockedState = *book->Get("locked");
    EXPECT_EQ(lockedState.State, kSyncFailing);
    // A failed activity check is recorded as the project's failure, worded by the target's
    // DescribeError, and the target is never polled.
    EXPECT_EQ(lockedState.LastError, "described: GET y: 401 Unauthorized");
    EXPECT_EQ(locked->Polls(), 0);
}

}  // namespace
}  // namespace ruvo::polling
