// `ruvo service` as a user runs it: the built executable, a temp home that
// was never initialised, and a fake systemctl first on PATH that records its
// calls and answers as systemctl does.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo {
namespace {

using ::testing::HasSubstr;
using testing::RunProcess;
using testing::RuvoBinary;

// Fixture giving each test its own temp root holding bin/, home/, run/ and state/, with env_ as
// the environment handed to every ruvo run.
class ServiceE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // RUVO_SOURCE_DIR is needed to find the fake systemctl script; without it the test stops
        // here.
        const char* src = std::getenv("RUVO_SOURCE_DIR");
        ASSERT_NE(src, nullptr) << "RUVO_SOURCE_DIR is not set";
        ASSERT_TRUE(util::MakeDirs(root_ / "bin", 0755));
        // The fake is copied in under the name systemctl so that, with bin/ first on PATH, ruvo
        // runs it rather than any real systemctl.
        std::filesystem::copy_file(std::string(src) + "/tests/support/fake-systemctl", root_ / "bin/systemctl");
        // Made canonical because the unit's ExecStart line is expected to carry exactly this
        // absolute path.
        exe_ = std::filesystem::canonical(RuvoBinary()).string();
        // RUVO_HOME and RUVO_SOCKET are set empty so ruvo uses the default home under HOME, and
        // FAKE_SYSTEMCTL_STATE points the fake at state/, where calls.log and the start-fails flag
        // live. PATH falls back to /usr/bin:/bin when the parent has none.
        env_ = {{"HOME", root_ / "home"},
                {"RUVO_HOME", ""},
                {"RUVO_SOCKET", ""},
                {"XDG_CONFIG_HOME", root_ / "home/.config"},
                {"XDG_RUNTIME_DIR", root_ / "run"},
                {"FAKE_SYSTEMCTL_STATE", root_ / "state"},
                {"PATH", root_ / "bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
    }

    // Runs the built ruvo with args, feeding input on standard input. Entries in extra add to or
    // override the fixture environment for this one call, as the RUVO_HOME test does.
    testing::ProcessResult Ruvo(const std::vector<std::string>& args, const std::string& input = "",
                                const std::map<std::string, std::string>& extra = {}) {
        std::vector<std::string> argv = {RuvoBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto env = env_;
        // The copy made on the line above keeps these overrides out of env_, so later calls see
        // the plain environment.
        for (const auto& [k, v] : extra) env[k] = v;
        return RunProcess(argv, input, env);
    }
    // The systemctl calls since the last look.
    std::vector<std::string> NewCalls() {
        // A missing log reads as empty, giving no calls. Removing the file is what makes the next
        // call report only calls made after this one.
        auto text = util::ReadFile(root_ / "state/calls.log").value_or("");
        std::filesystem::remove(root_ / "state/calls.log");
        std::vector<std::string> out;
        // Splits newline-ended lines: "a\nb\n" gives {"a", "b"} with no trailing empty entry,
        // since the loop stops once pos reaches the end.
        for (size_t pos = 0; pos < text.size();) {
            const size_t nl = text.find('\n', pos);
            out.push_back(text.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return out;
    }
    // Path of the user unit for a label under XDG_CONFIG_HOME; "ruvo" gives
    // home/.config/systemd/user/ruvo.service.
    std::string Unit(const std::string& label) { return root_ / "home/.config/systemd/user/" + label + ".service"; }

    testing::TempDir root_;
    std::string exe_;
    std::map<std::string, std::string> env_;
};

// The systemctl calls, in order, for replacing an installed unit. The tests drop the first
// recorded call before comparing with this list.
const std::vector<std::string> kReinstall = {
    "--user stop ruvo.service",   "--user disable ruvo.service", "--user daemon-reload",
    "--user enable ruvo.service", "--user daemon-reload",        "--user start ruvo.service",
};

// Takes one home through status, install, a refused and an accepted reinstall, a forced reinstall,
// a failed start, and uninstall run twice.
TEST_F(ServiceE2E, InstallTwiceForceAndStatus) {
    auto r = Ruvo({"service", "status"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "Status: not installed\n");

    r = Ruvo({"service", "install"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "Service installed successfully.\nService started.\n");
    const auto unit = util::ReadFile(Unit("ruvo"));
    ASSERT_TRUE(unit);
    EXPECT_THAT(*unit, HasSubstr("\nExecStart=" + exe_ + " daemon start\n"));
    EXPECT_THAT(*unit, HasSubstr("\nWantedBy=default.target\n"));
    EXPECT_THAT(*unit, ::testing::Not(HasSubstr("Environment=RUVO_HOME")));
    // Discards the calls from the first install so the next checks see only their own.
    NewCalls();

    r = Ruvo({"service", "status"});
    EXPECT_EQ(r.Out, "Status: running\n");

    // Installed already: asked, and an empty answer changes nothing.
    struct stat before {};
    ASSERT_EQ(::stat(Unit("ruvo").c_str(), &before), 0);
    NewCalls();
    // An empty answer counts as no.
    r = Ruvo({"service", "install"}, "\n");
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "Service already exists. Overwrite? [y/N]: Aborted.\n");
    // Declining still queries is-active once and makes no other systemctl call.
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"--user is-active ruvo.service"});
    struct stat after {};
    ASSERT_EQ(::stat(Unit("ruvo").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // Yes: the running service is stopped, replaced and started.
    r = Ruvo({"service", "install"}, " YES \n");
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "Service already exists. Overwrite? [y/N]: Service installed successfully.\nService started.\n");
    auto calls = NewCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()), kReinstall);

    // --force: the same without the question.
    r = Ruvo({"service", "install", "--force"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "Service installed successfully.\nService started.\n");
    calls = NewCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()), kReinstall);

    // A service that will not start is a warning, not a failure.
    ASSERT_TRUE(util::WriteFile(root_ / "state/start-fails", "", 0644));
    r = Ruvo({"service", "install", "--force"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_THAT(r.Out, ::testing::StartsWith("Service installed successfully.\nWarning: failed to start service: "
                                             "failed to start service: systemctl start ruvo.service: exit status 1: "));
    EXPECT_THAT(r.Out, ::testing::EndsWith("\nYou can start the service manually with 'ruvo daemon start'.\n"));
    // After the failed start, status reports failed rather than running.
    EXPECT_EQ(Ruvo({"service", "status"}).Out, "Status: failed\n");

    r = Ruvo({"service", "uninstall"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "Service uninstalled successfully.\n");
    EXPECT_FALSE(std::filesystem::exists(Unit("ruvo")));
    // Wiping state/ clears whatever the fake systemctl kept there, so the unit now reads as never
    // installed.
    std::filesystem::remove_all(root_ / "state");
    EXPECT_EQ(Ruvo({"service", "status"}).Out, "Status: not installed\n");
    // With nothing installed, uninstall exits 1 and passes on the systemctl disable error.
    r = Ruvo({"service", "uninstall"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err,
              "Error: failed to uninstall service: systemctl disable ruvo.service: exit status 1: Failed to disable "
              "unit: Unit file ruvo.service does not exist.\n");
}

// RUVO_HOME of data/.ruvo-test yields the unit ruvo-test.service, which carries its own
// EnvironmentFile and Environment=RUVO_HOME lines.
TEST_F(ServiceE2E, AHomeOfItsOwnGetsAUnitOfItsOwnThatSystemdAccepts) {
    const std::string base = root_ / "data/.ruvo-test";
    auto r = Ruvo({"service", "install"}, "", {{"RUVO_HOME", base}});
    EXPECT_EQ(r.Status, 0) << r.Err;
    const auto unit = util::ReadFile(Unit("ruvo-test"));
    ASSERT_TRUE(unit) << r.Out;
    EXPECT_THAT(*unit, HasSubstr("\nEnvironmentFile=-/etc/sysconfig/ruvo-test\nEnvironment=RUVO_HOME=" + base + "\n"));
    // Without RUVO_HOME, status looks at the default home's ruvo.service, which this test never
    // installed.
    EXPECT_EQ(Ruvo({"service", "status"}).Out, "Status: not installed\n");  // the default home's service
    EXPECT_EQ(Ruvo({"service", "status"}, "", {{"RUVO_HOME", base}}).Out, "Status: running\n");

    // systemd's own checker, with the unit's executable (this ruvo) present.
    if (RunProcess({"systemd-analyze", "--version"}).Status != 0) {
        GTEST_SKIP() << "*** systemd-analyze is not available: unit check skipped ***";
    }
    // systemd-analyze runs with the fixture environment, whose XDG_RUNTIME_DIR points at run/, so
    // that directory is created first.
    ASSERT_TRUE(util::MakeDirs(root_ / "run", 0700));
    auto verified = RunProcess({"systemd-analyze", "--user", "verify", Unit("ruvo-test")}, "", env_);
    EXPECT_EQ(verified.Status, 0) << verified.Err << verified.Out;
    // Exit 0 is not enough: any warning printed by verify also fails the test.
    EXPECT_EQ(verified.Err + verified.Out, "");
}

}  // namespace
}  // namespace ruvo
