// `ruvo update` as a user runs it: a copy of the built executable installed
// in a directory of its own, a real daemon started from it, and a releases
// endpoint on 127.0.0.1 serving real archives and checksum files.
#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/updater.hpp"
#include "util/file.hpp"

namespace ruvo {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::MountRegistered;
using testing::RunProcess;
using testing::RuvoBinary;
using ::testing::StartsWith;

// Processes running `<exe> daemon start`, with what /proc says they execute.
struct DaemonProcess {
    pid_t PID;
    std::string Exe;
};
std::vector<DaemonProcess> DaemonsOf(const std::string& exe) {
    std::vector<DaemonProcess> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        auto cmdline = util::ReadFile(fmt::format("/proc/{}/cmdline", pid));
        if (!cmdline || *cmdline != exe + std::string("\0daemon\0start\0", 14)) continue;
        std::error_code ec;
        auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
        out.push_back({pid, ec ? "" : target.string()});
    }
    ::closedir(proc);
    return out;
}

class UpdateE2E : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"install", "pack", "tmp", "home/.ruvo"}) ASSERT_TRUE(util::MakeDirs(root_ / d, 0755));
        exe_ = root_ / "install/ruvo";
        std::filesystem::copy_file(RuvoBinary(), exe_);
        ::chmod(exe_.c_str(), 0755);
        base_ = root_ / "home/.ruvo";
        mount_ = base_ + "/.mnt";
        ASSERT_TRUE(util::WriteFile(base_ + "/config.yaml", "", 0644));
        ASSERT_TRUE(util::WriteFile(base_ + "/profiles.yaml",
                                    "default_profile: default\nprofiles:\n    default:\n        provider: github\n",
                                    0600));
        ASSERT_TRUE(util::WriteFile(base_ + "/projects.yaml", "projects: {}\n", 0644));
        // The update asks the user service whether it runs the daemon: the
        // fake systemctl answers (no service installed), never the real one.
        const char* src = std::getenv("RUVO_SOURCE_DIR");
        ASSERT_NE(src, nullptr) << "RUVO_SOURCE_DIR is not set";
        ASSERT_TRUE(util::MakeDirs(root_ / "bin", 0755));
        std::filesystem::copy_file(std::string(src) + "/tests/support/fake-systemctl", root_ / "bin/systemctl");
        env_ = {{"HOME", root_ / "home"},
                {"XDG_CONFIG_HOME", root_ / "home/.config"},
                {"FAKE_SYSTEMCTL_STATE", root_ / "state"},
                {"PATH", root_ / "bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
                {"RUVO_HOME", base_},
                {"RUVO_SOCKET", ""},
                {"RUVO_MOUNT_PATH", ""},
                {"RUVO_RELEASES_URL", server_.URL()},
                {"TMPDIR", root_ / "tmp"}};
    }

    void TearDown() override {
        if (!DaemonsOf(exe_).empty()) Ruvo({"daemon", "stop"});
        for (int i = 0; i < 100 && !DaemonsOf(exe_).empty(); ++i) std::this_thread::sleep_for(100ms);
        for (const auto& d : DaemonsOf(exe_)) ::kill(d.PID, SIGKILL);
        if (daemon_ > 0) testing::WaitProcess(daemon_, 5s);
        if (MountRegistered(mount_)) RunProcess({"fusermount", "-u", "-z", mount_});
        EXPECT_FALSE(MountRegistered(mount_)) << "mount left behind";
    }

    testing::ProcessResult Ruvo(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(exe_);
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, "", env_, 60s);
    }

    // Publishes `v` whose ruvo is `program`.
    void Release(const std::string& v, const std::string& program) {
        ASSERT_TRUE(util::WriteFile(root_ / "pack/ruvo", program, 0755));
        ASSERT_TRUE(testing::Publish(server_, root_.path(), v, updater::CurrentPlatform().ArchiveFilename(v),
                                     root_ / "pack", {"ruvo"}));
        server_.Put("/latest/version.txt", v + "\n");
    }

    bool NeedsFuse() {
        if (::access("/dev/fuse", R_OK | W_OK) == 0) return false;
        return true;
    }
    void StartDaemon() {
        daemon_ = testing::StartProcess({exe_, "daemon", "start"}, env_, root_ / "daemon.out");
        ASSERT_GT(daemon_, 0);
        ASSERT_TRUE(WaitForRunning()) << util::ReadFile(root_ / "daemon.out").value_or("");
    }
    bool WaitForRunning() {
        for (int i = 0; i < 200; ++i) {
            if (Ruvo({"daemon", "status"}).Out.starts_with("Status: running")) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::vector<std::string> Listing(const std::string& d) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TempDir root_;
    testing::ReleaseServer server_;
    std::string exe_, base_, mount_;
    std::map<std::string, std::string> env_;
    pid_t daemon_ = -1;
};

TEST_F(UpdateE2E, FullUpdateRestartsTheDaemonFromTheNewExecutable) {
    if (NeedsFuse()) GTEST_SKIP() << "*** /dev/fuse is missing: daemon update test skipped ***";
    // The release is this ruvo with a marker after its last byte.
    const std::string marker = "\nrelease 1.2.0 of the test\n";
    auto program = util::ReadFile(RuvoBinary());
    ASSERT_TRUE(program);
    Release("1.2.0", *program + marker);

    auto check = Ruvo({"update", "--check"});
    EXPECT_EQ(check.Status, 0) << check.Err;
    EXPECT_EQ(check.Out, "Current version: v1.1.0\nChecking for updates...\nNew version available: v1.2.0\n");

    StartDaemon();
    struct stat before {};
    ASSERT_EQ(::stat(exe_.c_str(), &before), 0);
    auto r = Ruvo({"update"});
    ASSERT_EQ(r.Status, 0) << r.Err << r.Out;
    EXPECT_EQ(r.Out,
              "Current version: v1.1.0\n"
              "Checking for updates...\n"
              "New version available: v1.2.0\n"
              "Downloading...\n"
              "Download complete. Checksum verified.\n"
              "Stopping daemon...\n"
              "Installing...\n"
              "Updated to v1.2.0.\n"
              "Restarting daemon...\n"
              "Daemon restarted.\n");
    // The old daemon was gone before the new one started.
    EXPECT_GE(testing::WaitProcess(daemon_, 10s), 0);
    EXPECT_EQ(util::ReadFile(exe_).value_or("").size(), program->size() + marker.size());
    struct stat after {};
    ASSERT_EQ(::stat(exe_.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0755u);
    EXPECT_EQ(Listing(root_ / "install"), std::vector<std::string>{"ruvo"});
    EXPECT_TRUE(Listing(root_ / "tmp").empty());

    ASSERT_TRUE(WaitForRunning());
    auto daemons = DaemonsOf(exe_);
    ASSERT_EQ(daemons.size(), 1u);
    EXPECT_EQ(daemons[0].Exe, exe_) << "the daemon runs a replaced file";
}

TEST_F(UpdateE2E, RollbackStartsTheStoppedDaemonWithTheOldExecutable) {
    if (NeedsFuse()) GTEST_SKIP() << "*** /dev/fuse is missing: daemon update test skipped ***";
    Release("1.3.0", "#!/bin/sh\necho hello\n");
    StartDaemon();
    const std::string old = util::ReadFile(exe_).value_or("");
    auto r = Ruvo({"update"});
    EXPECT_EQ(r.Status, 1) << r.Out;
    EXPECT_EQ(r.Err,
              "Error: update aborted: new binary verification failed: unexpected output from new binary: hello\n");
    EXPECT_THAT(r.Out, EndsWith("Stopping daemon...\n"
                                "Installing...\n"
                                "Verification failed: unexpected output from new binary: hello\n"
                                "Rolling back to previous version...\n"
                                "Restarting daemon with the previous version...\n"
                                "Daemon restarted.\n"));
    EXPECT_TRUE(util::ReadFile(exe_).value_or("") == old) << "the old executable is not back";
    EXPECT_EQ(Listing(root_ / "install"), std::vector<std::string>{"ruvo"});
    EXPECT_GE(testing::WaitProcess(daemon_, 10s), 0);
    ASSERT_TRUE(WaitForRunning());
    auto daemons = DaemonsOf(exe_);
    ASSERT_EQ(daemons.size(), 1u);
    EXPECT_EQ(daemons[0].Exe, exe_);
}

TEST_F(UpdateE2E, UnwritableInstallDirectoryIsRefusedBeforeAnythingIsRenamed) {
    Release("1.2.0", "#!/bin/sh\necho 'ruvo version 1.2.0'\n");
    std::vector<std::string> prefix;
    if (::geteuid() == 0) {
        // Root writes anywhere; without the capabilities that let it, the
        // directory's permissions hold.
        if (RunProcess({"setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner", "true"}).Status != 0) {
            GTEST_SKIP() << "*** setpriv cannot drop capabilities here: unwritable-directory test skipped ***";
        }
        prefix = {"setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner", "--"};
    }
    ASSERT_EQ(::chmod((root_ / "install").c_str(), 0555), 0);
    const std::string old = util::ReadFile(exe_).value_or("");
    auto r = Ruvo({"update"}, prefix);
    ::chmod((root_ / "install").c_str(), 0755);
    EXPECT_EQ(r.Status, 1) << r.Out;
    EXPECT_THAT(r.Err, StartsWith("Error: installation failed: cannot write to " + root_ / "install" + ": "));
    EXPECT_THAT(r.Err, EndsWith("\nTry running with sudo or specify a writable install directory\n"));
    EXPECT_THAT(r.Out, EndsWith("Download complete. Checksum verified.\n"));
    EXPECT_TRUE(util::ReadFile(exe_).value_or("") == old);
    EXPECT_EQ(Listing(root_ / "install"), std::vector<std::string>{"ruvo"});
}

}  // namespace
}  // namespace ruvo
