/*
 * Tests MountManager's mount life cycle against a simulated FUSE host and a recording command
 * runner, with no kernel mount. The fake host's Mount blocks like a real loop: it calls
 * Filesystem::Init unless its mode forbids it, then waits until End, which a successful Unmount or
 * a test triggers. The manager's volume check reads a stubbed ident list that depends on whether
 * the newest host is serving, and fallback commands are recorded as text so tests can assert the
 * exact fusermount calls in order. Further tests cover mount path resolution, stale-mount cleanup,
 * mountinfo parsing and the process-based command runner.
 */
#include "fuse/mount_manager.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fuse/fakes.hpp"
#include "fuse/tree_resolver.hpp"
#include "util/file.hpp"
#include "util/subprocess.hpp"

namespace ruvo::fuse {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::TempDir;

// A host whose loop is simulated: it can reject, end before Init, or serve
// until asked to unmount (which can be made to fail).
class FakeHost : public HostInterface {
public:
    // Hang: the loop starts but Init never comes, until the host is unmounted.
    enum class Mode { Serve, Reject, EndBeforeInit, Hang };

    FakeHost(std::shared_ptr<Filesystem> fs, Mode mode) : Fs(std::move(fs)), Behaviour(mode) {}

    // Path and Options are recorded before the mode is checked, so even a rejected mount shows
    // what was requested. Reject returns false at once; EndBeforeInit returns true without Init,
    // as a loop that exited early; Hang waits like Serve but never calls Init.
    bool Mount(const std::string& path, const std::vector<std::string>& options) override {
        {
            std::lock_guard lock(mu_);
            Path = path;
            Options = options;
        }
        if (Behaviour == Mode::Reject) return false;
        if (Behaviour == Mode::EndBeforeInit) return true;
        // HoldInit lets a test stall the host before Init, keeping the manager mid-mount while the
        // test issues another call.
        if (HoldInit) HoldInit->wait();
        if (Behaviour != Mode::Hang) Fs->Init();
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ended_; });
        return true;
    }
    // Unmounts counts every attempt, including failed ones; a failure leaves the loop running, so
    // the manager has to fall back to fusermount.
    bool Unmount() override {
        ++Unmounts;
        if (FailUnmount) return false;
        End();
        return true;
    }
    bool Ended() {
        std::lock_guard lock(mu_);
        return ended_;
    }
    void End() {
        std::lock_guard lock(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    std::shared_ptr<Filesystem> Fs;
    Mode Behaviour;
    // The pointer refers to a future on the test's stack, which must outlive any Mount still
    // waiting on it.
    std::shared_future<void>* HoldInit = nullptr;
    std::atomic<bool> FailUnmount{false};
    std::atomic<int> Unmounts{0};
    std::string Path;                  // guarded by mu_
    std::vector<std::string> Options;  // guarded by mu_

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;  // guarded by mu_
};

class RecordingRunner : public CommandRunner {
public:
    // Records the program and its args as one space-joined string such as "fusermount -u -z
    // /path", then calls OnRun under the lock before choosing the result, so OnRun can flip
    // Failing or end a host but must not call Calls(), which takes the same mutex.
    Status Run(const util::Context&, const std::string& program, const std::vector<std::string>& args) override {
        std::lock_guard lock(mu_);
        calls_.push_back(program);
        for (const auto& a : args) calls_.back() += " " + a;
        if (OnRun) OnRun(calls_.back());
        // The manager's errors are expected to carry this text verbatim after their own prefix.
        if (Failing) return Fail("exit status 1: fusermount: entry not found");
        return Ok();
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::function<void(const std::string& call)> OnRun;
    bool Failing = false;

private:
    std::mutex mu_;
    std::vector<std::string> calls_;
};

class MountManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A resolver with no projects is enough, because these tests never read files; the mount
        // point sits under two missing directories so Mount must create its parents.
        fs_ = std::make_shared<Filesystem>(std::make_shared<TreeResolver>(), log_.Logger);
        mnt_ = dir_.path() + "/deep/er/mnt";
    }

    // A manager whose volume table gains ident "57" once the fake host has
    // reached Init, on top of the baseline "41".
    std::unique_ptr<MountManager> manager(FakeHost::Mode mode, MountManagerOptions opts = {}) {
        // Each Mount builds a new host through this factory, copying the current holdInit_ and
        // failHostUnmount_, so a test must set them before the host they affect is made; hosts_
        // keeps every host for later checks.
        opts.HostFactory = [this, mode](std::shared_ptr<Filesystem> fs) {
            auto h = std::make_shared<FakeHost>(fs, mode);
            h->HoldInit = holdInit_;
            h->FailUnmount = failHostUnmount_;
            hosts_.push_back(h);
            ++hostsMade_;
            return h;
        };
        if (!opts.CmdRunner) opts.CmdRunner = runner_;
        // The default table is read afresh each time: "57" is present only while the newest host
        // is serving and not ended, so the manager sees a new volume after Init and sees it go
        // once the loop ends.
        if (!opts.VolumeIdents) {
            opts.VolumeIdents = [this](const std::string&) -> Result<std::vector<std::string>> {
                if (!hosts_.empty() && hosts_.back()->Behaviour == FakeHost::Mode::Serve && !hosts_.back()->Ended()) {
                    return std::vector<std::string>{"41", "57"};
                }
                return std::vector<std::string>{"41"};
            };
        }
        // Short limits keep the failure paths fast: 200ms for the unmount fallback and 100ms for
        // the volume wait.
        opts.UnmountFallbackTimeout = 200ms;
        opts.VolumeWaitTimeout = 100ms;
        return std::make_unique<MountManager>(fs_, mnt_, log_.Logger, std::move(opts));
    }

    void TearDown() override {
        // Ending every host releases any Mount thread still blocked in a fake loop, so managers
        // and threads can finish.
        for (auto& h : hosts_) h->End();
    }

    TempDir dir_;
    std::string mnt_;
    CapturedLog log_;
    std::shared_ptr<Filesystem> fs_;
    std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
    std::vector<std::shared_ptr<FakeHost>> hosts_;
    std::shared_future<void>* holdInit_ = nullptr;
    std::atomic<int> hostsMade_{0};
    bool failHostUnmount_ = false;  // every new host refuses to unmount
};

TEST_F(MountManagerTest, MountsWithTheOptionsAndUnmounts) {
    ::umask(022);
    auto m = manager(FakeHost::Mode::Serve);
    ASSERT_TRUE(m->Mount());
    EXPECT_TRUE(m->IsMounted());
    ASSERT_EQ(hosts_.size(), 1u);
    EXPECT_EQ(hosts_[0]->Path, mnt_);
    // The options set the kernel's entry, attribute and negative-lookup cache times to 300, 300
    // and 60 seconds.
    EXPECT_EQ(hosts_[0]->Options,
              (std::vector<std::string>{"-o", "entry_timeout=300,attr_timeout=300,negative_timeout=60"}));
    struct stat st;
    ASSERT_EQ(::stat(mnt_.c_str(), &st), 0);  // created with its parents
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_NE(log_.Text().find("msg=\"FUSE mounted\" path=" + mnt_), std::string::npos);

    // The refused call builds no host, which is why exactly three hosts exist after Mount,
    // Unmount, Mount and Remount.
    auto again = m->Mount();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "already mounted at " + mnt_);

    ASSERT_TRUE(m->Unmount());
    EXPECT_FALSE(m->IsMounted());
    EXPECT_NE(log_.Text().find("msg=\"FUSE unmounted\" path=" + mnt_), std::string::npos);
    // The host unmounted by itself, so no fusermount command was run.
    EXPECT_TRUE(runner_->Calls().empty());

    // Mounting again gets a fresh host; Remount cycles through both.
    ASSERT_TRUE(m->Mount());
    ASSERT_TRUE(m->Remount());
    EXPECT_EQ(hosts_.size(), 3u);
    EXPECT_TRUE(m->IsMounted());
    ASSERT_TRUE(m->Unmount());
}

TEST_F(MountManagerTest, UnmountWhenNotMountedDoesNothing) {
    auto m = manager(FakeHost::Mode::Serve);
    // Unmount with nothing mounted succeeds and logs nothing.
    EXPECT_TRUE(m->Unmount());
    EXPECT_TRUE(log_.Text().empty());
}

TEST_F(MountManagerTest, SecondMountWhileMountingIsRefused) {
    std::promise<void> gate;
    std::shared_future<void> hold = gate.get_future().share();
    holdInit_ = &hold;
    auto m = manager(FakeHost::Mode::Serve);
    auto first = std::async(std::launch::async, [&] { return m->Mount(); });
    // Once a host exists, the first Mount is inside it and held before Init, so the second Mount
    // must find the manager busy and make no host of its own.
    for (int i = 0; i < 5000 && hostsMade_ == 0; ++i) std::this_thread::sleep_for(2ms);
    auto second = m->Mount();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "already mounted at " + mnt_);
    gate.set_value();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(m->Unmount());
}

// An unmount that arrives while a mount is under way waits for it and then
// takes it down, instead of finding nothing to do and leaving it mounted.
TEST_F(MountManagerTest, UnmountWaitsForAMountInProgress) {
    std::promise<void> gate;
    std::shared_future<void> hold = gate.get_future().share();
    holdInit_ = &hold;
    auto m = manager(FakeHost::Mode::Serve);
    auto mounting = std::async(std::launch::async, [&] { return m->Mount(); });
    for (int i = 0; i < 5000 && hostsMade_ == 0; ++i) std::this_thread::sleep_for(2ms);
    // This Unmount starts while Mount is held before Init; it has to block until the mount
    // completes and then end hosts_[0].
    auto unmounting = std::async(std::launch::async, [&] { return m->Unmount(); });
    unmounting.wait_for(50ms);  // give it the chance to return early
    gate.set_value();
    EXPECT_TRUE(mounting.get());
    EXPECT_TRUE(unmounting.get());
    EXPECT_FALSE(m->IsMounted());
    EXPECT_TRUE(hosts_[0]->Ended());
}

// Close (the daemon's stop) waits for a remount under way, unmounts what it
// mounted, and from then on refuses to mount.
TEST_F(MountManagerTest, CloseWaitsForARemountAndThenRefusesToMount) {
    auto m = manager(FakeHost::Mode::Serve);
    ASSERT_TRUE(m->Mount());
    std::promise<void> gate;
    std::shared_future<void> hold = gate.get_future().share();
    holdInit_ = &hold;
    auto remounting = std::async(std::launch::async, [&] { return m->Remount(); });
    // hostsMade_ reaching 2 means Remount has taken down the first host and is holding its second
    // host before Init.
    for (int i = 0; i < 5000 && hostsMade_ < 2; ++i) std::this_thread::sleep_for(2ms);
    auto closing = std::async(std::launch::async, [&] { return m->Close(); });
    closing.wait_for(50ms);
    gate.set_value();
    EXPECT_TRUE(remounting.get());
    EXPECT_TRUE(closing.get());
    EXPECT_FALSE(m->IsMounted());
    ASSERT_EQ(hosts_.size(), 2u);
    EXPECT_TRUE(hosts_[1]->Ended());

    // After Close, Mount and Remount fail with ErrMountManagerClosed, while Unmount and a second
    // Close succeed without making a host.
    const std::string refused = "mount manager is closed: refusing to mount at " + mnt_;
    auto s = m->Mount();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrMountManagerClosed));
    EXPECT_EQ(s.error().message(), refused);
    auto r = m->Remount();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "remount: " + refused);
    EXPECT_TRUE(m->Unmount());
    EXPECT_TRUE(m->Close());
    EXPECT_EQ(hosts_.size(), 2u);
}

// A mount whose filesystem never receives Init (a hung kernel or library)
// ends with an error after the limit instead of hanging its caller.
TEST_F(MountManagerTest, MountThatNeverInitialisesGivesUpAfterTheLimit) {
    MountManagerOptions opts;
    // Mode::Hang never calls Init, so after 200ms the manager gives up, unmounts the host once,
    // and states the limit in the message.
    opts.InitWaitTimeout = 200ms;
    auto m = manager(FakeHost::Mode::Hang, opts);
    auto mounting = std::async(std::launch::async, [&] { return m->Mount(); });
    ASSERT_EQ(mounting.wait_for(10s), std::future_status::ready) << "Mount still waiting for Init";
    auto s = mounting.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrMountNotEstablished));
    EXPECT_EQ(s.error().message(),
              "FUSE mount was not established at " + mnt_ + ": the filesystem was not initialised within 200ms");
    EXPECT_FALSE(m->IsMounted());
    EXPECT_EQ(hosts_[0]->Unmounts.load(), 1);  // released
    EXPECT_TRUE(hosts_[0]->Ended());
}

TEST_F(MountManagerTest, FailuresBeforeInitLeaveTheManagerIdle) {
    struct Case {
        FakeHost::Mode Mode;
        std::string Tail;
    };
    // Both modes fail before Init with ErrMountNotEstablished and a cause specific to the mode,
    // and the manager stays idle.
    for (const Case& c :
         {Case{FakeHost::Mode::Reject, "the FUSE library rejected the mount"},
          Case{FakeHost::Mode::EndBeforeInit, "the mount ended before the filesystem was initialised"}}) {
        auto m = manager(c.Mode);
        auto s = m->Mount();
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().Is(ErrMountNotEstablished));
        EXPECT_EQ(s.error().message(), "FUSE mount was not established at " + mnt_ + ": " + c.Tail);
        EXPECT_FALSE(m->IsMounted());
    }
}

TEST_F(MountManagerTest, NoNewVolumeMeansNoMount) {
    MountManagerOptions opts;
    // The table never gains a volume, so Init succeeds but the volume check fails after its wait.
    opts.VolumeIdents = [](const std::string&) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"41"};
    };
    auto m = manager(FakeHost::Mode::Serve, opts);
    auto s = m->Mount();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrMountNotEstablished));
    EXPECT_EQ(s.error().message(), "FUSE mount was not established at " + mnt_ +
                                       ": the filesystem was initialised but no volume was registered");
    EXPECT_FALSE(m->IsMounted());
    EXPECT_EQ(hosts_.back()->Unmounts.load(), 1);  // released again
    // The manager is idle: a later mount is attempted afresh.
    EXPECT_FALSE(m->Mount());
    EXPECT_EQ(hosts_.size(), 2u);
}

TEST_F(MountManagerTest, UnreadableTableDuringTheWaitIsReported) {
    int reads = 0;
    MountManagerOptions opts;
    // The first read is the baseline taken before mounting; every later read fails, and the final
    // error carries that read's text. reads above 2 shows the wait kept polling after the first
    // failed read.
    opts.VolumeIdents = [&](const std::string&) -> Result<std::vector<std::string>> {
        if (++reads == 1) return std::vector<std::string>{"41"};
        return Fail("open /proc/self/mountinfo: permission denied");
    };
    auto m = manager(FakeHost::Mode::Serve, opts);
    auto s = m->Mount();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "FUSE mount was not established at " + mnt_ +
                                       ": the volume was not registered and the mount table could not be read: "
                                       "open /proc/self/mountinfo: permission denied");
    EXPECT_GT(reads, 2);
}

TEST_F(MountManagerTest, UnreadableBaselineSkipsTheVolumeCheck) {
    MountManagerOptions opts;
    // When even the baseline cannot be read, the manager logs a warning and mounts without the
    // volume check.
    opts.VolumeIdents = [](const std::string&) -> Result<std::vector<std::string>> { return Fail("no table"); };
    auto m = manager(FakeHost::Mode::Serve, opts);
    ASSERT_TRUE(m->Mount());
    EXPECT_NE(log_.Text().find("could not read the mount table, skipping the volume check"), std::string::npos);
    ASSERT_TRUE(m->Unmount());
}

TEST_F(MountManagerTest, ValidatorAndMountPointErrors) {
    MountManagerOptions opts;
    // The validator runs before the mount point is created or any host is made, and its error is
    // returned unchanged.
    opts.MountPathValidator = [](const std::string& p) -> Status { return Fail("refusing " + p); };
    auto v = manager(FakeHost::Mode::Serve, opts)->Mount();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "refusing " + mnt_);
    EXPECT_TRUE(hosts_.empty());

    ASSERT_TRUE(util::MakeDirs(dir_.path() + "/deep/er", 0755));
    // A regular file where the mount directory should be makes creation fail; the message has a
    // fixed prefix and the system's reason follows it.
    ASSERT_TRUE(util::WriteFile(mnt_, "not a directory", 0644));
    auto f = manager(FakeHost::Mode::Serve)->Mount();
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().message().starts_with("failed to create mount point " + mnt_ + ": ")) << f.error().message();
    EXPECT_TRUE(hosts_.empty());
}

TEST_F(MountManagerTest, UnmountFallsBackToFusermount) {
    auto m = manager(FakeHost::Mode::Serve);
    ASSERT_TRUE(m->Mount());
    // Once the host refuses, the manager runs fusermount -u; OnRun ends the loop as a real unmount
    // would, so Unmount sees the loop finish.
    hosts_[0]->FailUnmount = true;
    runner_->OnRun = [h = hosts_[0]](const std::string&) { h->End(); };
    ASSERT_TRUE(m->Unmount());
    EXPECT_EQ(runner_->Calls(), std::vector<std::string>{"fusermount -u " + mnt_});
    EXPECT_NE(log_.Text().find("host.Unmount() failed, trying OS-level umount"), std::string::npos);
    EXPECT_FALSE(m->IsMounted());
}

TEST_F(MountManagerTest, UnmountThatCannotEndTheLoopStaysMounted) {
    auto m = manager(FakeHost::Mode::Serve);
    ASSERT_TRUE(m->Mount());
    hosts_[0]->FailUnmount = true;
    // With both the host and fusermount failing, Unmount reports failure and the manager still
    // counts itself mounted, so Remount fails at its unmount step.
    runner_->Failing = true;
    auto s = m->Unmount();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "failed to unmount FUSE at " + mnt_);
    EXPECT_TRUE(m->IsMounted());
    EXPECT_NE(log_.Text().find("level=ERROR msg=\"OS-level umount also failed\""), std::string::npos);

    auto r = m->Remount();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "remount: failed to unmount FUSE at " + mnt_);

    // Letting the host unmount again shows the mount was still held and can be taken down later.
    hosts_[0]->FailUnmount = false;
    EXPECT_TRUE(m->Unmount());
}

// At shutdown a mount that neither the host nor fusermount can take down
// (it is busy) is detached from its path, so no dead mount point is left
// once the process has gone; the caller still learns that it was not clean.
TEST_F(MountManagerTest, CloseDetachesAMountThatWillNotUnmount) {
    struct Case {
        const char* Name;
        bool DetachEndsLoop;
        bool DetachFails;
        std::string Want;  // empty: success
    };
    // Each case fails both the host unmount and the plain fusermount -u, after which Close tries
    // fusermount -u -z. OnRun reacts only to that detach call, which may succeed and may end the
    // loop; a detach that succeeds while the loop keeps running still gives an error naming the
    // busy mount.
    const Case cases[] = {
        {"detach ends the loop", true, false, ""},
        {"still busy", false, false, "failed to unmount FUSE at " + mnt_ + ": it is busy; detached it from the path"},
        {"detach fails", false, true,
         "failed to unmount FUSE at " + mnt_ + ": detaching it failed too: exit status 1: fusermount: entry not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto runner = std::make_shared<RecordingRunner>();
        MountManagerOptions opts;
        opts.CmdRunner = runner;
        auto m = manager(FakeHost::Mode::Serve, opts);
        ASSERT_TRUE(m->Mount());
        auto host = hosts_.back();
        host->FailUnmount = true;
        runner->Failing = true;  // the plain fusermount -u fails
        runner->OnRun = [&, r = runner.get()](const std::string& call) {
            if (!call.ends_with("-z " + mnt_)) return;
            if (!c.DetachFails) r->Failing = false;
            if (c.DetachEndsLoop) host->End();
        };
        auto s = m->Close();
        if (c.Want.empty()) {
            EXPECT_TRUE(s) << s.error().message();
            EXPECT_FALSE(m->IsMounted());
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message(), c.Want);
        }
        // The call list is the same in every case: the detach is tried only after the plain
        // unmount has failed.
        EXPECT_EQ(runner->Calls(), (std::vector<std::string>{"fusermount -u " + mnt_, "fusermount -u -z " + mnt_}));
        EXPECT_NE(log_.Text().find("level=WARN msg=\"FUSE mount is busy, detaching it\" path=" + mnt_),
                  std::string::npos);
        // Ends the loop where it still runs, so the next case starts from a clean host.
        host->End();
    }
}

// A mount that reached Init but failed the volume check, and that the host
// cannot take down: the system's unmount, then a detach, releases it, so the
// failed attempt leaves no dead mount point behind.
TEST_F(MountManagerTest, AFailedMountIsReleasedWhenTheHostCannotUnmountIt) {
    struct Case {
        const char* Name;
        bool UmountFails;
        std::vector<std::string> Calls;
    };
    const Case cases[] = {
        {"fusermount releases it", false, {"fusermount -u " + mnt_}},
        {"detached as a last resort", true, {"fusermount -u " + mnt_, "fusermount -u -z " + mnt_}},
    };
    // Every host built below refuses to unmount, so releasing the failed mount depends on the
    // commands alone.
    failHostUnmount_ = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto runner = std::make_shared<RecordingRunner>();
        runner->Failing = c.UmountFails;
        // When fusermount -u succeeds, that call ends the loop; when it fails, only the -z detach
        // ends it.
        runner->OnRun = [&](const std::string& call) {
            if (!c.UmountFails || call.ends_with("-z " + mnt_)) hosts_.back()->End();
        };
        MountManagerOptions opts;
        opts.CmdRunner = runner;
        // No new volume ever appears, so each mount fails its volume check after Init and has to
        // be released.
        opts.VolumeIdents = [](const std::string&) -> Result<std::vector<std::string>> {
            return std::vector<std::string>{"41"};
        };
        auto m = manager(FakeHost::Mode::Serve, opts);
        auto s = m->Mount();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "FUSE mount was not established at " + mnt_ +
                                           ": the filesystem was initialised but no volume was registered");
        EXPECT_EQ(runner->Calls(), c.Calls);
        EXPECT_TRUE(hosts_.back()->Ended()) << "the mount outlived its attempt";
        EXPECT_NE(log_.Text().find("msg=\"host.Unmount() failed while releasing the failed mount\""),
                  std::string::npos);
    }
}

// The mount path is resolved once: a link (in any element) is followed to
// where the kernel will show the mount; missing elements stay as they are.
TEST_F(MountManagerTest, ALinkedMountPathIsResolvedOnce) {
    const std::string d = dir_.path();
    ASSERT_TRUE(util::MakeDirs(d + "/target", 0755));
    ASSERT_TRUE(util::MakeDirs(d + "/real/sub", 0755));
    // The links cover an absolute target, a relative one, a link to a link, a linked directory in
    // the middle, a dangling target and a link to itself.
    ASSERT_EQ(::symlink((d + "/target").c_str(), (d + "/abs").c_str()), 0);
    ASSERT_EQ(::symlink("target", (d + "/rel").c_str()), 0);
    ASSERT_EQ(::symlink("abs", (d + "/chain").c_str()), 0);
    ASSERT_EQ(::symlink((d + "/real").c_str(), (d + "/parent").c_str()), 0);
    ASSERT_EQ(::symlink("missing/mnt", (d + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop", (d + "/loop").c_str()), 0);
    struct Case {
        std::string Path, Want;
    };
    // Existing elements are followed through links, "." and ".." are folded, and a trailing slash
    // is dropped; a missing tail is appended unchanged to the resolved prefix, and a self-loop is
    // returned as given.
    const Case cases[] = {
        {d + "/target", d + "/target"},
        {d + "/abs", d + "/target"},
        {d + "/rel/", d + "/target"},
        {d + "/chain", d + "/target"},
        {d + "/parent/sub", d + "/real/sub"},
        {d + "/parent/new/mnt", d + "/real/new/mnt"},
        {d + "/dangling", d + "/missing/mnt"},
        {d + "/./x/../abs", d + "/target"},
        {d + "/loop", d + "/loop"},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolveMountPath(c.Path), c.Want) << c.Path;

    // The constructor resolves the path itself, so MountPath reports the target and the log
    // records both paths.
    auto m = std::make_unique<MountManager>(fs_, d + "/chain", log_.Logger);
    EXPECT_EQ(m->MountPath(), d + "/target");
    EXPECT_NE(log_.Text().find("msg=\"the mount path leads elsewhere, mounting at its target\" path=" + d +
                               "/chain target=" + d + "/target"),
              std::string::npos)
        << log_.Text();
}

TEST(StaleMountTest, CleanupRunsFusermountOnlyForStalePaths) {
    CapturedLog log;
    RecordingRunner runner;
    // The last argument decides whether the path counts as stale; when it does not, nothing is run
    // and nothing is logged.
    ASSERT_TRUE(cleanupStaleMountInternal("/m", runner, log.Logger, [](const std::string&) { return false; }));
    EXPECT_TRUE(runner.Calls().empty());
    EXPECT_TRUE(log.Text().empty());

    ASSERT_TRUE(cleanupStaleMountInternal("/m", runner, log.Logger, [](const std::string&) { return true; }));
    EXPECT_EQ(runner.Calls(), std::vector<std::string>{"fusermount -u /m"});
    EXPECT_NE(log.Text().find("msg=\"detected stale FUSE mount, cleaning up\" path=/m"), std::string::npos);
    EXPECT_NE(log.Text().find("msg=\"stale FUSE mount cleaned up\" path=/m"), std::string::npos);

    runner.Failing = true;
    // A failing fusermount is reported with the path prepended to the runner's error.
    auto s = cleanupStaleMountInternal("/m", runner, log.Logger, [](const std::string&) { return true; });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "failed to clean up stale mount at /m: exit status 1: fusermount: entry not found");

    TempDir dir;
    // A plain directory and a missing path are not stale, and cleanup of the missing path
    // succeeds.
    EXPECT_FALSE(hasStaleMount(dir.path()));
    EXPECT_FALSE(hasStaleMount(dir.path() + "/missing"));
    EXPECT_TRUE(CleanupStaleMount(dir.path() + "/missing", log.Logger));
    // ENOTCONN from lstat counts as stale; ENOENT does not.
    EXPECT_TRUE(isStaleLstatError(ENOTCONN));
    EXPECT_FALSE(isStaleLstatError(ENOENT));
    EXPECT_EQ(StaleMountGuide("/home/u/.ruvo/mnt"),
              "Unmount it with 'fusermount -u /home/u/.ruvo/mnt', then run 'ruvo daemon start'.");
}

TEST(MountTableTest, ParsesMountinfoAndUnescapesPaths) {
    struct Case {
        std::string In, Out;
    };
    // Three-digit escapes such as "\040" (blank) and "\134" (backslash) are decoded; "\777", whose
    // value 511 does not fit a byte, a lone "\b" and a cut-off "\04" stay as written.
    for (const Case& c :
         {Case{"/home/u/my\\040mnt", "/home/u/my mnt"}, Case{"a\\b", "a\\b"}, Case{"\\777", "\\777"},
          Case{"\\134", "\\"}, Case{"x\\011y\\012", "x\ty\n"}, Case{"tail\\04", "tail\\04"}, Case{"plain", "plain"}}) {
        EXPECT_EQ(unescapeMountPath(c.In), c.Out) << c.In;
    }

    // Lines with too few fields and the blank line are skipped, and fields split on any run of
    // blanks or tabs; the ident is the first field and the path the fifth.
    const std::string text =
        "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
        "41 22 0:50 / /home/u/.ruvo/my\\040mnt rw,nosuid,nodev - fuse.ruvo ruvo rw,user_id=0\n"
        "1 2 3 4\n"
        "\n"
        "57\t22  0:51 /   /home/u/.ruvo/mnt rw - fuse ruvo rw\n"
        // The kernel escapes only blanks, tabs, line feeds and backslashes:
        // other control bytes are part of the path.
        "58 22 0:52 / /home/u/a\rb\vc\fd rw - fuse ruvo rw";
    auto entries = parseMountInfo(text);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[3].Path, "/home/u/a\rb\vc\fd");
    EXPECT_EQ(entries[0].Ident, "22");
    EXPECT_EQ(entries[0].Path, "/proc");
    EXPECT_EQ(entries[1].Ident, "41");
    EXPECT_EQ(entries[1].Path, "/home/u/.ruvo/my mnt");
    EXPECT_EQ(entries[2].Ident, "57");
    EXPECT_EQ(entries[2].Path, "/home/u/.ruvo/mnt");

    // A volume is new only if the later list has an ident the baseline lacks; an empty later list
    // is never a new volume.
    EXPECT_TRUE(newVolumeAppeared({"41"}, {"41", "57"}));
    EXPECT_FALSE(newVolumeAppeared({"41"}, {"41"}));
    EXPECT_FALSE(newVolumeAppeared({"41", "57"}, {}));
    // The poll interval grows with the timeout within bounds: 10ms gives 1ms, 200ms gives 10ms, 5s
    // gives 50ms.
    EXPECT_EQ(volumePollInterval(5s), 50ms);
    EXPECT_EQ(volumePollInterval(10ms), 1ms);
    EXPECT_EQ(volumePollInterval(200ms), 10ms);

    TempDir dir;
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir.path() + "/link").c_str()), 0);
    // Existing parts are resolved through links and ".", a trailing slash is dropped, and a path
    // with nothing existing along it is kept literally.
    EXPECT_EQ(mountTableKey(dir.path() + "/link/./mnt/"), dir.path() + "/mnt");
    EXPECT_EQ(mountTableKey("/no/such/dir/mnt"), "/no/such/dir/mnt");
}

}  // namespace
}  // namespace ruvo::fuse

namespace ruvo::fuse {
namespace {

// Runs real processes: errors name the program, its exit status and the child's stderr, and a
// program that cannot start gets a "start" prefix.
TEST(ExecCommandRunnerTest, ReportsExitStatusStartFailureAndTheDeadline) {
    ExecCommandRunner runner;
    const auto bg = util::Context::Background();
    EXPECT_TRUE(runner.Run(bg, "true", {}));

    auto exit3 = runner.Run(bg, "sh", {"-c", "echo 'fusermount: entry not found' >&2; exit 3"});
    ASSERT_FALSE(exit3);
    EXPECT_EQ(exit3.error().message(), "sh: exit status 3: fusermount: entry not found");

    auto missing = runner.Run(bg, "ruvo-no-such-program", {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("start ruvo-no-such-program: ")) << missing.error().message();

    const auto start = std::chrono::steady_clock::now();
    // The 100ms context deadline ends the 10s sleep early, and the error is ErrDeadlineExceeded.
    auto slow = runner.Run(bg.WithTimeout(100ms), "sleep", {"10"});
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().Is(ErrDeadlineExceeded)) << slow.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // RunCommand returns stdout and stderr joined in one string, here "a b" followed by "c".
    auto out = util::RunCommand(bg, "sh", {"-c", "printf 'a b'; printf c >&2"});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "a bc");
}

}  // namespace
}  // namespace ruvo::fuse
