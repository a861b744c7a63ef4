// `ruvo init`, `ruvo profile` and `ruvo doctor` as a user runs them: the built
// executable in a temp home, the device flow against the sample GitHub server
// on 127.0.0.1, a fake systemctl and a fake xdg-open first on PATH, and a
// real daemon with its FUSE mount for doctor.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/github_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::MountRegistered;
using testing::RunProcess;
using testing::RuvoBinary;

// Fixture holding a local sample GitHub server, a fake systemctl and xdg-open, and the pid of any
// daemon the test starts.
class SetupE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const char* src = std::getenv("RUVO_SOURCE_DIR");
        ASSERT_NE(src, nullptr) << "RUVO_SOURCE_DIR is not set";
        ASSERT_TRUE(util::MakeDirs(root_ / "bin", 0755));
        std::filesystem::copy_file(std::string(src) + "/tests/support/fake-systemctl", root_ / "bin/systemctl");
        // The browser is never opened: the address is only recorded.
        ASSERT_TRUE(util::WriteFile(root_ / "bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"$0.log\"\n", 0755));
        // With RUVO_HOME empty, ruvo uses home/.ruvo, and the daemon mounts at its .mnt.
        base_ = root_ / "home/.ruvo";
        // Both GitHub URLs point at the local sample server, so the device flow never leaves
        // 127.0.0.1. DBUS_SESSION_BUS_ADDRESS and RUVO_MOUNT_PATH are set empty.
        env_ = {{"HOME", root_ / "home"},
                {"RUVO_HOME", ""},
                {"RUVO_SOCKET", ""},
                {"RUVO_MOUNT_PATH", ""},
                {"DBUS_SESSION_BUS_ADDRESS", ""},
                {"RUVO_GITHUB_API_URL", github_.URL()},
                {"RUVO_GITHUB_URL", github_.URL()},
                {"RUVO_OAUTH_CLIENT_ID", "Iv1.testclient"},
                {"XDG_CONFIG_HOME", root_ / "home/.config"},
                {"XDG_RUNTIME_DIR", root_ / "run"},
                {"FAKE_SYSTEMCTL_STATE", root_ / "state"},
                {"PATH", root_ / "bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
    }

    // Ends the daemon and its mount at base_/.mnt; daemon_ stays -1 unless the test started one.
    void TearDown() override { testing::EndDaemon(daemon_, base_ + "/.mnt"); }

    // Unlike the service fixture, this takes no per-call environment overrides.
    testing::ProcessResult Ruvo(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv = {RuvoBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, input, env_);
    }

    testing::TempDir root_;
    testing::SampleGitHubServer github_;
    std::string base_;
    std::map<std::string, std::string> env_;
    pid_t daemon_ = -1;
};

TEST_F(SetupE2E, InitThenProfilesThenDoctor) {
    // The only input given to init is the answer y.
    auto r = Ruvo({"init"}, "y\n");
    ASSERT_EQ(r.Status, 0) << r.Err << r.Out;
    EXPECT_THAT(r.Out, HasSubstr("To authenticate, please visit: " + github_.URL() + "/login/device\n"));
    EXPECT_THAT(r.Out, HasSubstr("\nAuthentication successful!\nGitHub user: octocat\n"));
    // The last steps of init are adding .ruvo to the global git ignore and installing and starting
    // the user service.
    EXPECT_THAT(r.Out, EndsWith("Added .ruvo to " + root_ / "home/.config/git/ignore\n\n"
                                                            "Service installed successfully.\nService started.\n\n"
                                                            "ruvo is ready to use! The daemon runs as a user "
                                                            "service, now and at every login.\nRun 'ruvo "
                                                            "register' in a git repository to get started.\n"));
    EXPECT_EQ(util::ReadFile(root_ / "bin/xdg-open.log").value_or(""), github_.URL() + "/login/device\n");
    EXPECT_TRUE(std::filesystem::exists(root_ / "home/.config/systemd/user/ruvo.service"));
    // The token sits in an owner-only file, never on the terminal.
    EXPECT_EQ(r.Out.find("gho_"), std::string::npos);
    EXPECT_EQ(r.Err.find("gho_"), std::string::npos);

    r = Ruvo({"profile", "list", "--csv-with-header"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    // The first profile, named after the GitHub login, is the default and is marked *.
    EXPECT_EQ(r.Out, "name,provider,github_user,auth_method,default\noctocat,github,octocat,device_flow,*\n");

    // A denied authorisation adds nothing.
    github_->SetDeviceFlow({.Steps = {{"access_denied", ""}}});
    r = Ruvo({"profile", "add", "--name", "work"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_THAT(r.Err, HasSubstr("Error: authentication failed: "));
    github_->SetDeviceFlow({.Login = "octocat"});
    r = Ruvo({"profile", "add", "--name", "work"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_THAT(r.Out, EndsWith("Profile \"work\" added successfully.\n"));

    // The daemon runs and mounts: every check passes.
    daemon_ = testing::StartProcess({RuvoBinary(), "daemon", "start"}, env_, root_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    bool up = false;
    // Polls up to 200 times at 50ms, about 10s, until status reports running and the mount is
    // registered.
    for (int i = 0; i < 200 && !up; ++i) {
        up = Ruvo({"daemon", "status"}).Out.starts_with("Status: running") && MountRegistered(base_ + "/.mnt");
        if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << util::ReadFile(root_ / "daemon.out").value_or("");
    r = Ruvo({"doctor"});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_THAT(r.Out, HasSubstr("profile \"work\" API (user: octocat)"));
    EXPECT_THAT(r.Out, EndsWith("\nAll checks passed.\n"));
    EXPECT_EQ(r.Err, "");

    r = Ruvo({"daemon", "stop"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    // The daemon must exit with status 0 within 30s of the stop command.
    EXPECT_EQ(testing::WaitProcess(daemon_, 30s), 0);

    // Stopped: one issue, exit 1, nothing on standard error.
    r = Ruvo({"doctor", "--csv"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "");
    EXPECT_THAT(r.Out, HasSubstr("WARN,daemon,daemon is not running,"));
    EXPECT_THAT(r.Out, EndsWith("\n\nFound 1 issue(s).\n"));
    r = Ruvo({"doctor", "--json"});
    EXPECT_EQ(r.Status, 1);
    // The JSON output ends with a closing bracket, which suggests an array of check results.
    EXPECT_THAT(r.Out, EndsWith("]\n"));

    r = Ruvo({"profile", "remove", "work"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "Profile \"work\" removed successfully.\n");
    // Removing a profile also deletes its secret file under .secrets/github.
    EXPECT_FALSE(std::filesystem::exists(base_ + "/.secrets/github/work"));
}

}  // namespace
}  // namespace ruvo
