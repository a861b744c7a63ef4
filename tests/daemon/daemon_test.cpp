#include "daemon/daemon.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include "daemon/mount_attempts.hpp"
#include "daemon_fixture.hpp"
#include "fuse/mount_manager.hpp"

extern char** environ;

namespace ruvo::daemon::testing {
namespace {

using Events = std::vector<std::string>;

// The events in `all` that appear in `wanted`, in their order.
Events Only(const Events& all, const Events& wanted) {
    Events out;
    for (const auto& e : all) {
        if (std::find(wanted.begin(), wanted.end(), e) != wanted.end()) out.push_back(e);
    }
    return out;
}

using DaemonTest = DaemonFixture;

TEST_F(DaemonTest, ProbeRefusesASecondDaemon) {
    Make(BaseOptions());
    StartRun();
    ASSERT_TRUE(WaitServing());

    EventLog second_events;
    auto second_mounter = std::make_shared<FakeMounter>(second_events);
    bool cleaned = false;
    auto steps = std::make_shared<ScriptedMountSteps>();
    steps->CleanFn = [&](const std::string&) {
        cleaned = true;
        return Ok();
    };
    Options o;
    o.MountSteps = steps;
    o.SignalQueue = std::make_shared<SignalQueue>();
    Daemon second(sock_, dir_ + "/mnt", 1s, std::make_shared<ipc::Server>(sock_), second_mounter, o);
    auto r = second.Run(util::Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrDaemonAlreadyRunning));
    EXPECT_EQ(r.error().message(), "daemon is already running");
    EXPECT_FALSE(cleaned);
    EXPECT_TRUE(second_events.Events().empty());
    // The first daemon still serves on its socket.
    EXPECT_TRUE(Exec(ipc::kCmdDaemonStatus).has_value());

    auto failingHost = std::make_shared<ScriptedHost>();
    failingHost->ProbeFn = [](const util::Context&) -> Result<bool> { return Fail("boom"); };
    Options failing;
    failing.Host = failingHost;
    Daemon third(sock_, dir_ + "/mnt", 1s, std::make_shared<ipc::Server>(sock_), second_mounter, failing);
    EXPECT_EQ(third.Run(util::Context::Background()).error().message(), "probe daemon: boom");
}

TEST_F(DaemonTest, IPCStartCheck) {
    // The socket directory cannot be created: Run fails before any mount.
    { std::ofstream(dir_ + "/file") << "x"; }
    Options o = BaseOptions();
    Daemon d(dir_ + "/file/ruvo.sock", dir_ + "/mnt", 1s, std::make_shared<ipc::Server>(dir_ + "/file/ruvo.sock"),
             mounter_, o);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = d.Run(util::Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("start IPC server: create socket directory: ")) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(d.IsRunning());
    EXPECT_EQ(events_.Count("mount"), 0);

    // A server that returns at once without an error.
    class Quitter : public ipc::IPCServer {
    public:
        void RegisterHandler(std::string, std::shared_ptr<ipc::Handler>) override {}
        Status Start(const util::Context&) override { return Ok(); }
        Status Stop() override { return Ok(); }
    };
    Daemon q(sock_, dir_ + "/mnt", 1s, std::make_shared<Quitter>(), mounter_, BaseOptions());
    EXPECT_EQ(q.Run(util::Context::Background()).error().message(), "IPC server exited unexpectedly");
}

TEST_F(DaemonTest, ThreeStrikesAcrossRunsThenRetryMountsLater) {
    const std::string attempts = MountAttemptsPath(dir_);
    const Error not_established("FUSE mount was not established");
    mounter_->Script({}, Fail(not_established));
    for (int run = 1; run <= 2; ++run) {
        Options o = BaseOptions();
        o.MountAttempts = std::make_shared<FileMountAttempts>(attempts);
        Make(o);
        auto r = daemon_->Run(util::Context::Background());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "mount FUSE: FUSE mount was not established");
        EXPECT_FALSE(daemon_->IsRunning());
        EXPECT_FALSE(std::filesystem::exists(sock_));  // the IPC server was stopped
        EXPECT_EQ(ReadMountAttempts(attempts)->ConsecutiveFailures, run);
        daemon_.reset();
    }

    // Third start: serves without a mount and retries; the second retry works.
    mounter_->Script({Fail(not_established), Fail(not_established), Ok()}, Ok());
    std::atomic<int> post_mounts{0};
    Options o = BaseOptions();
    o.MountAttempts = std::make_shared<FileMountAttempts>(attempts);
    o.MountRetryInterval = 50ms;
    steps_->AfterMountFn = [&] { ++post_mounts; };
    Make(o);
    StartRun();
    ASSERT_TRUE(WaitServing());
    auto status = Exec(ipc::kCmdDaemonStatus);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ipc::DaemonStatusPayload::FromJSON(status->Payload)->Running);
    EXPECT_TRUE(Logged("level=ERROR msg=\"FUSE mount failed repeatedly, continuing without a mount\" path=" + dir_ +
                       "/mnt consecutive_failures=3 retry_interval=50ms error=\"FUSE mount was not established\""))
        << Logs();
    for (int i = 0; i < 400 && post_mounts == 0; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(150ms);  // a few more retry periods: nothing more happens
    EXPECT_EQ(post_mounts.load(), 1);
    EXPECT_EQ(events_.Count("mount"), 2 + 3);  // two failed runs, then the start and two retries
    EXPECT_TRUE(Logged("level=WARN msg=\"FUSE mount retry failed\""));
    EXPECT_TRUE(Logged("level=INFO msg=\"FUSE mounted after retry\" path=" + dir_ + "/mnt"));
    EXPECT_EQ(ReadMountAttempts(attempts)->ConsecutiveFailures, 0);

    ASSERT_TRUE(Exec(ipc::kCmdDaemonStop).has_value());
    EXPECT_TRUE(WaitRun().has_value());
}

TEST_F(DaemonTest, StopRunsTheComponentsInOrder) {
    // Mount fails three times (recorded earlier), so a retry task is active.
    const std::string attempts = MountAttemptsPath(dir_);
    ASSERT_TRUE(WriteMountAttempts(attempts, MountAttemptRecord{2, util::Time::Now(), "x", {}}).has_value());
    mounter_->Script({}, Fail("no fuse"));
    Options o = BaseOptions();
    o.MountAttempts = std::make_shared<FileMountAttempts>(attempts);
    o.MountRetryInterval = 1h;
    o.Poller = std::make_shared<FakePoller>(events_, "poller");
    o.ConfigWatcher = std::make_shared<FakeWatcher>(events_);
    steps_->BeforeUnmountFn = [&] { events_.Add("pre-shutdown"); };
    Make(o);
    StartRun();
    ASSERT_TRUE(WaitServing());
    auto stop = Exec(ipc::kCmdDaemonStop);
    ASSERT_TRUE(stop.has_value()) << stop.error().message();
    EXPECT_EQ(stop->Payload, R"({"success":true})");
    auto r = WaitRun();
    EXPECT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(Only(events_.Events(), {"mount", "poller.start", "watcher.start", "watcher.stop", "poller.stop",
                                      "pre-shutdown", "close", "ipc.stop"}),
              (Events{"mount", "poller.start", "watcher.start", "watcher.stop", "poller.stop", "pre-shutdown", "close",
                      "ipc.stop"}));
    EXPECT_FALSE(daemon_->IsRunning());
    for (const char* line :
         {"msg=\"shutdown requested\"", "msg=\"config watcher stopped\"", "msg=\"polling stopped\"",
          "msg=\"FUSE unmounted\"", "msg=\"IPC server stopped\"", "msg=\"daemon stopped gracefully\""}) {
        EXPECT_TRUE(Logged(line)) << line;
    }
}

TEST_F(DaemonTest, StopTimeLimitCallsTheExitFunction) {
    mounter_->UnmountGate = &gate_;
    Make(BaseOptions(), 200ms);
    StartRun();
    ASSERT_TRUE(WaitServing());
    const auto t0 = std::chrono::steady_clock::now();
    daemon_->Shutdown();
    auto r = WaitRun(5s);
    EXPECT_TRUE(r.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    EXPECT_EQ(events_.Count("exit:1"), 1);
    EXPECT_TRUE(Logged("level=ERROR msg=\"shutdown timed out, some components may not have stopped cleanly\""));
    EXPECT_FALSE(daemon_->IsRunning());
    gate_.Open();  // the abandoned stop can now finish; the destructor joins it
}

TEST_F(DaemonTest, PreShutdownFailureIsLoggedAndStoppingContinues) {
    Options o = BaseOptions();
    steps_->BeforeUnmountFn = [] { throw std::runtime_error("index broken"); };
    Make(o);
    StartRun();
    ASSERT_TRUE(WaitServing());
    daemon_->Shutdown();
    daemon_->Shutdown();
    daemon_->Shutdown();
    EXPECT_TRUE(WaitRun().has_value());
    EXPECT_TRUE(Logged("level=ERROR msg=\"pre-shutdown hook panicked\" panic=\"index broken\""));
    EXPECT_EQ(events_.Count("close"), 1);
    EXPECT_EQ(events_.Count("ipc.stop"), 1);
}

TEST_F(DaemonTest, ContextEndStopsTheDaemon) {
    Make(BaseOptions());
    auto ctx = util::Context::Background().WithCancel();
    StartRun(ctx);
    ASSERT_TRUE(WaitServing());
    ctx.Cancel();
    EXPECT_TRUE(WaitRun().has_value());
    EXPECT_TRUE(Logged("msg=\"received context cancellation\""));
    EXPECT_EQ(events_.Count("ipc.stop"), 1);
}

TEST_F(DaemonTest, SignalsOnTheQueue) {
    // First signal starts the stop; a second one during the stop forces the exit.
    mounter_->UnmountGate = &gate_;
    Make(BaseOptions());
    StartRun();
    ASSERT_TRUE(WaitServing());
    signals_->Push(SIGINT);
    for (int i = 0; i < 400 && events_.Count("close") == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(events_.Count("close"), 1);
    signals_->Push(SIGTERM);
    for (int i = 0; i < 400 && events_.Count("exit:1") == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(events_.Count("exit:1"), 1);
    EXPECT_TRUE(Logged("level=INFO msg=\"received signal\" signal=interrupt"));
    EXPECT_TRUE(Logged("level=ERROR msg=\"received second signal, forcing exit\" signal=terminated"));
    gate_.Open();
    EXPECT_TRUE(WaitRun().has_value());
}

TEST_F(DaemonTest, SignalDuringAStopRequestedOverIPCIsIgnored) {
    mounter_->UnmountGate = &gate_;
    Make(BaseOptions());
    StartRun();
    ASSERT_TRUE(WaitServing());
    // The answer waits for the stop's unmount, which the gate holds.
    auto stop = std::async(std::launch::async, [&] { return Exec(ipc::kCmdDaemonStop); });
    for (int i = 0; i < 400 && events_.Count("close") == 0; ++i) std::this_thread::sleep_for(5ms);
    signals_->Push(SIGINT);
    std::this_thread::sleep_for(100ms);
    gate_.Open();
    EXPECT_TRUE(stop.get().has_value());
    EXPECT_TRUE(WaitRun().has_value());
    EXPECT_EQ(events_.Count("exit:1"), 0);
    EXPECT_FALSE(Logged("received second signal"));
}

TEST_F(DaemonTest, PauseSurvivesAPollerReplacement) {
    Options o = BaseOptions();
    o.Poller = std::make_shared<FakePoller>(events_, "old");
    Make(o);
    StartRun();
    ASSERT_TRUE(WaitServing());
    ASSERT_TRUE(Exec(ipc::kCmdDaemonPause).has_value());
    EXPECT_TRUE(daemon_->IsPaused());
    daemon_->ReplacePoller(util::Context::Background(), std::make_shared<FakePoller>(events_, "new"));
    EXPECT_EQ(Only(events_.Events(), {"old.start", "old.pause", "new.pause", "old.stop", "new.start"}),
              (Events{"old.start", "old.pause", "new.pause", "old.stop", "new.start"}));
    ASSERT_TRUE(Exec(ipc::kCmdDaemonResume).has_value());
    EXPECT_EQ(events_.Count("new.resume"), 1);
    EXPECT_FALSE(daemon_->IsPaused());
    // Replacing with no poller leaves the daemon without one.
    daemon_->ReplacePoller(util::Context::Background(), nullptr);
    auto refresh = Exec(ipc::kCmdProjectRefresh);
    ASSERT_FALSE(refresh.has_value());
    EXPECT_EQ(refresh.error().message(), "INTERNAL_ERROR: poller is not configured");

    // Once the daemon has stopped, a late reload's poller is stopped, never
    // started.
    ASSERT_TRUE(Exec(ipc::kCmdDaemonStop).has_value());
    ASSERT_TRUE(WaitRun().has_value());
    daemon_->ReplacePoller(util::Context::Background(), std::make_shared<FakePoller>(events_, "late"));
    EXPECT_EQ(Only(events_.Events(), {"late.start", "late.stop"}), Events{"late.stop"});
}

// A poller whose first pause is held inside SetPaused until `gate` opens.
class SlowPausePoller : public FakePoller {
public:
    using FakePoller::FakePoller;
    void SetPaused(bool paused) override {
        if (paused && first_.exchange(false)) {
            Entered.Open();
            Held.Wait();
        }
        FakePoller::SetPaused(paused);
    }
    Gate Entered, Held;

private:
    std::atomic<bool> first_{true};
};

TEST_F(DaemonTest, OverlappingPauseAndResumeLeaveThePollerAsTheStatusSays) {
    Options o = BaseOptions();
    auto poller = std::make_shared<SlowPausePoller>(events_, "p");
    o.Poller = poller;
    Make(o);
    StartRun();
    ASSERT_TRUE(WaitServing());
    // The pause is inside the poller's SetPaused when the resume comes; the
    // resume may not overtake it, or the poller ends paused while the daemon
    // says it runs.
    auto pause = std::async(std::launch::async, [&] { return Exec(ipc::kCmdDaemonPause); });
    poller->Entered.Wait();
    auto resume = std::async(std::launch::async, [&] { return Exec(ipc::kCmdDaemonResume); });
    resume.wait_for(300ms);  // time to overtake, if it can
    poller->Held.Open();
    ASSERT_TRUE(pause.get().has_value());
    ASSERT_TRUE(resume.get().has_value());
    const Events told = Only(events_.Events(), {"p.pause", "p.resume"});
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back() == "p.pause", daemon_->IsPaused()) << ::testing::PrintToString(told);
}

TEST_F(DaemonTest, StatusCarriesWhyPollingIsOff) {
    Options o = BaseOptions();
    auto status_source = std::make_shared<FixedStatus>();
    o.StatusSource = status_source;
    Make(o);
    StartRun();
    ASSERT_TRUE(WaitServing());
    auto status = Exec(ipc::kCmdDaemonStatus);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->Payload.find("polling_error"), std::string::npos) << status->Payload;
    const std::string text = "polling disabled for all projects: project \"work\": failed to get token";
    status_source->SetPollingError(text);
    status = Exec(ipc::kCmdDaemonStatus);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ipc::DaemonStatusPayload::FromJSON(status->Payload)->PollingError, text);
}

// A stop that could not release the mount says so: the daemon.stop answer
// carries the failure and Run ends with an error, so that neither the user
// nor the service manager takes the stop for a clean one. A busy mount that
// was detached is told apart: the daemon did stop, and the mount is off its
// path.
TEST_F(DaemonTest, StopReportsAMountItCouldNotRelease) {
    const std::string busy = "failed to unmount FUSE at " + dir_ + "/mnt: it is busy; detached it from the path";
    const std::string stuck = "failed to unmount FUSE at " + dir_ + "/mnt: detaching it failed too: exit status 1";
    struct Case {
        const char* Name;
        Error Failure;
        std::string Answer;
    };
    const Case cases[] = {
        {"detached", Error::Like(fuse::ErrMountDetached, busy),
         "MOUNT_DETACHED: the mount at " + dir_ + "/mnt was busy and has been detached"},
        {"not released", Error(stuck), "INTERNAL_ERROR: " + stuck},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        mounter_->SetCloseResult(Fail(c.Failure));
        Make(BaseOptions());
        StartRun();
        ASSERT_TRUE(WaitServing());
        auto stop = Exec(ipc::kCmdDaemonStop);
        ASSERT_FALSE(stop.has_value());
        EXPECT_EQ(stop.error().message(), c.Answer);
        auto r = WaitRun();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "stop daemon: " + c.Failure.message());
        EXPECT_TRUE(Logged("level=ERROR msg=\"FUSE unmount error\""));
        daemon_.reset();
    }
}

// Once the daemon is stopping, daemon.remount and the mount of a reload
// (which holds the daemon's mount control) are refused instead of mounting
// again behind the stop's back.
TEST_F(DaemonTest, RemountDuringShutdownIsRefused) {
    mounter_->UnmountGate = &gate_;
    Options o = BaseOptions();
    auto control = std::make_shared<MountControl>(mounter_, nullptr, steps_, *o.Logger, dir_ + "/mnt");
    Make(o, control);
    StartRun();
    ASSERT_TRUE(WaitServing());
    daemon_->Shutdown();
    for (int i = 0; i < 1000 && events_.Count("close") == 0; ++i) std::this_thread::sleep_for(5ms);
    auto remount = Exec(ipc::kCmdDaemonRemount);
    ASSERT_FALSE(remount.has_value());
    EXPECT_EQ(remount.error().message(), "INTERNAL_ERROR: daemon is shutting down");
    auto reloadMount = control->MountIfUnmounted();
    ASSERT_FALSE(reloadMount.has_value());
    EXPECT_EQ(reloadMount.error().message(), "daemon is shutting down");
    gate_.Open();
    EXPECT_TRUE(WaitRun().has_value());
    EXPECT_EQ(events_.Count("remount"), 0);
}

// An IPC server that dies on its own ends the daemon with an error (and so
// with a non-zero exit status).
TEST_F(DaemonTest, FatalIPCServerErrorEndsRunWithAnError) {
    class Dying : public ipc::IPCServer {
    public:
        void RegisterHandler(std::string, std::shared_ptr<ipc::Handler>) override {}
        Status Start(const util::Context& ctx) override {
            Stopped.Wait();
            if (ctx.Done()) return Ok();
            return Fail("accept: Bad file descriptor");
        }
        Status Stop() override {
            Stopped.Open();
            return Ok();
        }
        Gate Stopped;
    };
    auto server = std::make_shared<Dying>();
    Options o = BaseOptions();
    Daemon d(sock_, dir_ + "/mnt", 10s, server, mounter_, o);
    auto run = std::async(std::launch::async, [&] { return d.Run(util::Context::Background()); });
    for (int i = 0; i < 1000 && !Logged("msg=\"daemon started\""); ++i) std::this_thread::sleep_for(5ms);
    server->Stopped.Open();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    auto r = run.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "IPC server error: accept: Bad file descriptor");
    EXPECT_TRUE(Logged("level=ERROR msg=\"IPC server error\" error=\"accept: Bad file descriptor\""));
    EXPECT_EQ(events_.Count("close"), 1);
}

// A daemon serving without a mount that is mounted by daemon.remount stops
// its retry task (no more attempts, no false failures on record) and runs the
// post-mount steps for that mount, once.
TEST_F(DaemonTest, RemountEndsTheMountRetry) {
    const std::string attempts = MountAttemptsPath(dir_);
    ASSERT_TRUE(WriteMountAttempts(attempts, MountAttemptRecord{2, util::Time::Now(), "x", {}}).has_value());
    mounter_->Script({}, Fail("FUSE mount was not established"));
    std::atomic<int> post_mounts{0};
    Options o = BaseOptions();
    o.MountAttempts = std::make_shared<FileMountAttempts>(attempts);
    o.MountRetryInterval = 20ms;
    steps_->AfterMountFn = [&] { ++post_mounts; };
    Make(o);
    StartRun();
    ASSERT_TRUE(WaitServing());
    for (int i = 0; i < 1000 && !Logged("msg=\"FUSE mount retry failed\""); ++i) std::this_thread::sleep_for(5ms);

    auto remount = Exec(ipc::kCmdDaemonRemount);
    ASSERT_TRUE(remount.has_value()) << remount.error().message();
    const int mounts = events_.Count("mount");
    std::this_thread::sleep_for(200ms);  // ten retry periods
    EXPECT_EQ(events_.Count("mount"), mounts) << "the retry task kept mounting";
    EXPECT_EQ(post_mounts.load(), 1);
    EXPECT_EQ(ReadMountAttempts(attempts)->ConsecutiveFailures, 0);

    ASSERT_TRUE(Exec(ipc::kCmdDaemonStop).has_value());
    EXPECT_TRUE(WaitRun().has_value());
    EXPECT_EQ(post_mounts.load(), 1);
}

// A configuration reload that finds nothing mounted (the mount point was
// freed after failed starts) mounts through the same road as a retry: the
// retry task ends (no more attempts, no false failures on record), the
// attempts record is reset and the post-mount steps run once. A reload that
// finds the filesystem mounted mounts nothing.
TEST_F(DaemonTest, ReloadThatMountsEndsTheMountRetry) {
    const std::string attempts = MountAttemptsPath(dir_);
    ASSERT_TRUE(WriteMountAttempts(attempts, MountAttemptRecord{2, util::Time::Now(), "x", {}}).has_value());
    // Only the reload's mount works: the retry task cannot win the race.
    static thread_local bool reloading = false;
    mounter_->Decide = []() -> Status {
        if (reloading) return Ok();
        return Fail("FUSE mount was not established");
    };
    class Reloader : public ConfigReloader {
    public:
        explicit Reloader(std::function<Status()> mount) : mount_(std::move(mount)) {}
        Status ReloadConfig(const util::Context&) override {
            reloading = true;
            Status s = mount_();
            reloading = false;
            return s;
        }

    private:
        std::function<Status()> mount_;
    };
    std::atomic<int> post_mounts{0};
    Options o = BaseOptions();
    o.MountRetryInterval = 20ms;
    steps_->AfterMountFn = [&] { ++post_mounts; };
    // The reloader mounts through the control the daemon mounts through.
    auto control = std::make_shared<MountControl>(mounter_, std::make_shared<FileMountAttempts>(attempts), steps_,
                                                  *o.Logger, dir_ + "/mnt");
    o.ConfigReloader = std::make_shared<Reloader>([control] { return control->MountIfUnmounted(); });
    Make(o, control);
    StartRun();
    ASSERT_TRUE(WaitServing());
    for (int i = 0; i < 1000 && !Logged("msg=\"FUSE mount retry failed\""); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(ReadMountAttempts(attempts)->ConsecutiveFailures, 4);

    auto reload = Exec(ipc::kCmdConfigReload);
    ASSERT_TRUE(reload.has_value()) << reload.error().message();
    EXPECT_TRUE(mounter_->IsMounted());
    EXPECT_TRUE(Logged("level=INFO msg=\"FUSE mounted by a configuration reload\" path=" + dir_ + "/mnt"));
    const int mounts = events_.Count("mount");
    std::this_thread::sleep_for(200ms);  // ten retry periods
    EXPECT_EQ(events_.Count("mount"), mounts) << "the retry task kept mounting";
    EXPECT_EQ(post_mounts.load(), 1);
    EXPECT_EQ(ReadMountAttempts(attempts)->ConsecutiveFailures, 0);

    ASSERT_TRUE(Exec(ipc::kCmdConfigReload).has_value());
    EXPECT_EQ(events_.Count("mount"), mounts) << "a reload mounted over the mount";
    EXPECT_EQ(post_mounts.load(), 1);

    ASSERT_TRUE(Exec(ipc::kCmdDaemonStop).has_value());
    EXPECT_TRUE(WaitRun().has_value());
    EXPECT_EQ(events_.Count("remount"), 0);
}

// A signal during the start-up ends it after the step under way: nothing
// more is started, and what was started is stopped in the usual order.
TEST_F(DaemonTest, SignalDuringStartUpEndsItAfterTheStepUnderWay) {
    Gate cleaning;
    Options o = BaseOptions();
    steps_->CleanFn = [&](const std::string&) {
        events_.Add("clean");
        cleaning.Wait();
        return Ok();
    };
    Make(o);
    StartRun();
    for (int i = 0; i < 1000 && events_.Count("clean") == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(events_.Count("clean"), 1);
    signals_->Push(SIGTERM);
    cleaning.Open();
    auto r = WaitRun();
    EXPECT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(events_.Count("mount"), 0);
    EXPECT_EQ(events_.Count("close"), 1);
    EXPECT_EQ(events_.Count("exit:1"), 0);
    EXPECT_FALSE(std::filesystem::exists(sock_));
    EXPECT_TRUE(Logged("msg=\"received signal\" signal=terminated"));
    EXPECT_FALSE(Logged("msg=\"daemon started\""));
}

// A start-up step that does not end after the signal is abandoned: the mount
// and the socket are released and the process is ended with status 1.
TEST_F(DaemonTest, StuckStartUpStepIsAbandonedAfterTheGrace) {
    Gate warming;
    Options o = BaseOptions();
    steps_->AfterMountFn = [&] {
        events_.Add("post-mount");
        warming.Wait();
    };
    o.StartupStopGrace = 200ms;
    Make(o);
    StartRun();
    for (int i = 0; i < 1000 && events_.Count("post-mount") == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(events_.Count("post-mount"), 1);
    signals_->Push(SIGTERM);
    for (int i = 0; i < 1000 && events_.Count("exit:1") == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(events_.Count("exit:1"), 1);
    EXPECT_EQ(Only(events_.Events(), {"mount", "post-mount", "close", "ipc.stop", "exit:1"}),
              (Events{"mount", "post-mount", "close", "ipc.stop", "exit:1"}));
    EXPECT_FALSE(std::filesystem::exists(sock_));
    EXPECT_TRUE(Logged("level=ERROR msg=\"start-up did not end after the stop signal, forcing exit\""));
    warming.Open();  // in a real process nothing runs any more; here Run still ends
    EXPECT_TRUE(WaitRun().has_value());
}

// ---- real signals, a daemon in a child process -----------------------------

class ChildDaemon {
public:
    ChildDaemon(const std::string& dir, const std::string& mode, int shutdown_ms)
        : dir_(dir), sock_(dir + "/child.sock"), marker_(dir + "/stopping") {
        const std::string ms = std::to_string(shutdown_ms);
        const char* argv[] = {RUVO_SIGNAL_CHILD, sock_.c_str(), mode.c_str(), marker_.c_str(), ms.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, (dir + "/child.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(posix_spawn(&pid_, RUVO_SIGNAL_CHILD, &fa, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~ChildDaemon() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool WaitServing() {
        for (int i = 0; i < 1000; ++i) {
            if (ipc::Client(sock_, 1s).Execute(util::Context::Background(), ipc::kCmdDaemonStatus, "")) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    bool WaitMarker() { return WaitFile(marker_); }
    // Waits for a file the child creates in the test's directory.
    bool WaitMarker(const std::string& name) { return WaitFile(dir_ + name); }
    bool WaitFile(const std::string& path) {
        for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(5ms);
        return std::filesystem::exists(path);
    }
    void Signal(int sig) { ::kill(pid_, sig); }
    // The exit status, or -1 when the child has not ended within `limit`.
    int WaitExit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

private:
    std::string dir_, sock_, marker_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

TEST_F(DaemonTest, RealSigtermStopsTheDaemonInOrder) {
    ChildDaemon child(dir_, "graceful", 10000);
    ASSERT_TRUE(child.WaitServing());
    child.Signal(SIGTERM);
    EXPECT_EQ(child.WaitExit(10s), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/child.sock"));
    std::ifstream in(dir_ + "/child.log");
    std::string logs((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(logs.find("msg=\"received signal\" signal=terminated"), std::string::npos) << logs;
    EXPECT_NE(logs.find("msg=\"daemon stopped gracefully\""), std::string::npos) << logs;
}

TEST_F(DaemonTest, RealSecondSignalForcesExitDuringAStuckStop) {
    ChildDaemon child(dir_, "stuck", 60000);
    ASSERT_TRUE(child.WaitServing());
    child.Signal(SIGINT);
    ASSERT_TRUE(child.WaitMarker());
    EXPECT_EQ(child.WaitExit(200ms), -1);  // the stop is stuck
    const auto t0 = std::chrono::steady_clock::now();
    child.Signal(SIGINT);
    EXPECT_EQ(child.WaitExit(5s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// SIGTERM while the start-up is stuck in a step (here the post-mount hook)
// ends the process promptly and takes the socket and the mount down.
TEST_F(DaemonTest, RealSigtermDuringAStuckStartUpEndsIt) {
    ChildDaemon child(dir_, "stuck-start", 60000);
    ASSERT_TRUE(child.WaitServing());
    ASSERT_TRUE(child.WaitMarker("/starting"));
    child.Signal(SIGTERM);
    EXPECT_EQ(child.WaitExit(10s), 1);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/stopping")) << "the mount was not released";
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/child.sock"));
}

TEST_F(DaemonTest, RealStopTimeLimitEndsTheProcessWithStatusOne) {
    ChildDaemon child(dir_, "stuck", 300);
    ASSERT_TRUE(child.WaitServing());
    child.Signal(SIGTERM);
    EXPECT_EQ(child.WaitExit(10s), 1);
}

}  // namespace
}  // namespace ruvo::daemon::testing
