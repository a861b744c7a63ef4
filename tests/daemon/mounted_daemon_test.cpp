// The daemon with the real mount manager on a real FUSE mount and the real
// IPC server: stop and remount requests that arrive together, and a stop
// that finds the mount in use.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "daemon/assembly.hpp"
#include "daemon/daemon.hpp"
#include "fakes.hpp"
#include "fuse/filesystem.hpp"
#include "fuse/mount_manager.hpp"
#include "fuse/tree_resolver.hpp"
#include "ipc/client.hpp"
#include "ipc/server.hpp"

namespace ruvo::daemon::testing {
namespace {

using namespace std::chrono_literals;

bool FuseAvailable() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

// One daemon over a real mount in a fresh directory.
class MountedDaemon {
public:
    MountedDaemon() {
        char tmpl[] = "/tmp/ruvo-race-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        mnt_ = dir_ + "/mnt";
        sock_ = dir_ + "/ruvo.sock";
        auto fs = std::make_shared<fuse::Filesystem>(std::make_shared<fuse::TreeResolver>(), log_);
        manager_ = std::make_shared<fuse::MountManager>(fs, mnt_, log_);
        Options o;
        o.Logger = log_;
        o.SignalQueue = std::make_shared<SignalQueue>(2);
        auto host = std::make_shared<ScriptedHost>();
        host->ExitFn = [this](int status) { events_.Add("exit:" + std::to_string(status)); };
        o.Host = host;
        daemon_ = std::make_unique<Daemon>(sock_, mnt_, 20s, std::make_shared<ipc::Server>(sock_),
                                           NewMountManagerMounter(manager_), std::move(o));
        daemon_->RegisterHandlers();
    }
    ~MountedDaemon() {
        if (run_.valid()) {
            daemon_->Shutdown();
            run_.wait();
        }
        daemon_.reset();
        if (fuse::IsMountRegistered(mnt_)) ::umount2(mnt_.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    bool Start() {
        run_ = std::async(std::launch::async, [this] { return daemon_->Run(util::Context::Background()); });
        for (int i = 0; i < 1000; ++i) {
            if (Exec(ipc::kCmdDaemonStatus) && fuse::IsMountRegistered(mnt_)) return true;
            if (run_.wait_for(0s) == std::future_status::ready) return false;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    Result<ipc::Message> Exec(std::string_view cmd) {
        return ipc::Client(sock_, 10s).Execute(util::Context::Background(), cmd, "");
    }
    Status WaitRun() {
        if (run_.wait_for(30s) != std::future_status::ready) return Fail("Run did not return");
        return run_.get();
    }

    const std::string& mnt() const { return mnt_; }
    fuse::MountManager& manager() { return *manager_; }
    EventLog& events() { return events_; }

private:
    std::string dir_, mnt_, sock_;
    logging::Logger log_ = logging::Logger::Discard();
    EventLog events_;
    std::shared_ptr<fuse::MountManager> manager_;
    std::unique_ptr<Daemon> daemon_;
    std::future<Status> run_;
};

// daemon.stop and daemon.remount sent a few milliseconds apart, in both
// orders: whatever the interleaving, the daemon ends with nothing mounted.
TEST(MountedDaemonTest, StopAndRemountNeverLeaveAMountBehind) {
    if (!FuseAvailable()) GTEST_SKIP() << "/dev/fuse missing";
    constexpr int kTries = 15;
    for (bool remount_first : {true, false}) {
        for (int i = 0; i < kTries; ++i) {
            SCOPED_TRACE(::testing::Message() << (remount_first ? "remount first" : "stop first") << ", try " << i);
            MountedDaemon d;
            ASSERT_TRUE(d.Start());
            const auto gap = std::chrono::milliseconds(i % 5);
            auto first = std::async(std::launch::async, [&] {
                return d.Exec(remount_first ? ipc::kCmdDaemonRemount : ipc::kCmdDaemonStop);
            });
            std::this_thread::sleep_for(gap);
            auto second = std::async(std::launch::async, [&] {
                return d.Exec(remount_first ? ipc::kCmdDaemonStop : ipc::kCmdDaemonRemount);
            });
            first.wait();
            second.wait();
            auto r = d.WaitRun();
            EXPECT_TRUE(r.has_value()) << r.error().message();
            EXPECT_FALSE(fuse::IsMountRegistered(d.mnt())) << "mount left behind";
            EXPECT_FALSE(d.manager().IsMounted());
            EXPECT_EQ(d.events().Count("exit:1"), 0);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// A stop that finds the mount in use cannot unmount it: the mount is detached
// from its path (no dead mount point once the process has gone); the
// daemon.stop answer says so, and Run reports that the stop was not clean.
TEST(MountedDaemonTest, StopWithTheMountInUseDetachesItAndSaysSo) {
    if (!FuseAvailable()) GTEST_SKIP() << "/dev/fuse missing";
    MountedDaemon d;
    ASSERT_TRUE(d.Start());
    const int busy = ::open(d.mnt().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(busy, 0);
    const std::string failure = "failed to unmount FUSE at " + d.mnt() + ": it is busy; detached it from the path";
    auto stop = d.Exec(ipc::kCmdDaemonStop);
    ::close(busy);
    ASSERT_FALSE(stop.has_value());
    EXPECT_EQ(stop.error().message(), "MOUNT_DETACHED: the mount at " + d.mnt() + " was busy and has been detached");
    auto r = d.WaitRun();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "stop daemon: " + failure);
    EXPECT_FALSE(fuse::IsMountRegistered(d.mnt()));
    EXPECT_FALSE(fuse::hasStaleMount(d.mnt()));
}

}  // namespace
}  // namespace ruvo::daemon::testing
