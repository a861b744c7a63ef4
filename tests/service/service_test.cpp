// The service manager against a fake systemctl on PATH (it records its
// calls and answers as systemctl does), and the unit it writes checked by
// systemd-analyze.
#include "service/manager.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/systemd.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::service {
namespace {

using ::testing::HasSubstr;
using testing::RunProcess;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

// DeriveServiceLabel maps a home directory to a unit label, given the default home. An empty home,
// or one equal to the default, gives plain "ruvo". A last component ".ruvo-<suffix>" gives
// "ruvo-<suffix>", and a trailing slash does not change this. A bare ".ruvo" in another directory
// also gives "ruvo". Any other home, and an empty suffix such as "/data/.ruvo-", falls back to
// "ruvo-" plus eight hex digits that depend on the path.
TEST(ServiceLabel, FollowsTheHomeDirectory) {
    struct Case {
        const char* Home;
        const char* Label;
    };
    const std::string def = "/home/u/.ruvo";
    const Case cases[] = {
        {"", "ruvo"},
        {"/home/u/.ruvo", "ruvo"},
        {"/data/.ruvo-work", "ruvo-work"},
        {"/data/.ruvo-work/", "ruvo-work"},
        {"/data/.ruvo", "ruvo"},
        {"/tmp/x", "ruvo-2e56aa36"},
        {"/data/.ruvo-", "ruvo-7f29f1f3"},
        // Not a name systemd takes for a unit: the digest form instead.
        {"/data/.ruvo-my work", "ruvo-5b6038f1"},
    };
    // The home is streamed into the failure message, so a failing case names its input.
    for (const auto& c : cases) EXPECT_EQ(DeriveServiceLabel(c.Home, def), c.Label) << c.Home;
}

// BuildConfig must keep several things fixed: display name, description and arguments. Only the
// label, the log directory and the RUVO_HOME environment entry vary with the home. Both the
// default home and an empty home give no environment entry.
TEST(ServiceConfig, DefinitionFollowsTheHomeDirectory) {
    TempDir dir;
    const std::string def = dir / ".ruvo";
    struct Case {
        std::string Home;
        std::string Label;
        std::string Env;  // RUVO_HOME in the definition; empty: none
        std::string LogDir;
    };
    // This is read before the loop because the relative case resolves against the process's
    // current directory. For example, "rel/.ruvo-rel" becomes cwd + "/rel/.ruvo-rel" for both
    // RUVO_HOME and the log directory, while the label stays "ruvo-rel".
    const std::string cwd = std::filesystem::current_path().string();
    const Case cases[] = {
        {"", "ruvo", "", def},
        {def, "ruvo", "", def},
        {dir / ".ruvo-test", "ruvo-test", dir / ".ruvo-test", dir / ".ruvo-test"},
        // A relative home is made absolute before anything is derived.
        {"rel/.ruvo-rel", "ruvo-rel", cwd + "/rel/.ruvo-rel", cwd + "/rel/.ruvo-rel"},
    };
    for (const auto& c : cases) {
        ManagerOptions o;
        o.HomeDir = c.Home;
        o.DefaultHomeDir = def;
        auto cfg = BuildConfig(o);
        // This stops the case when BuildConfig fails, since every later check dereferences cfg.
        ASSERT_TRUE(cfg) << cfg.error().message();
        EXPECT_EQ(cfg->Name, c.Label) << c.Home;
        EXPECT_EQ(cfg->DisplayName, c.Label + " daemon");
        EXPECT_EQ(cfg->Description, "ruvo - GitHub Issues as Local Files");
        EXPECT_EQ(cfg->Arguments, (std::vector<std::string>{"daemon", "start"}));
        EXPECT_EQ(cfg->LogDirectory, c.LogDir) << c.Home;
        // An empty Env means the definition carries no environment at all, not an empty RUVO_HOME
        // entry.
        if (c.Env.empty()) {
            EXPECT_TRUE(cfg->Environment.empty()) << c.Home;
        } else {
            ASSERT_EQ(cfg->Environment.size(), 1u) << c.Home;
            EXPECT_EQ(cfg->Environment[0].first, "RUVO_HOME");
            EXPECT_EQ(cfg->Environment[0].second, c.Env);
        }
        // The executable defaults to the running program.
        EXPECT_EQ(cfg->Executable, std::filesystem::read_symlink("/proc/self/exe").string());
    }
}

// A temp home with the fake systemctl first on PATH.
class ManagerTest : public ::testing::Test {
protected:
    // This builds root_/bin with the fake systemctl and a stub ruvo, then puts that directory
    // first on PATH. It must run before any manager is created, so every systemctl call the
    // manager makes reaches the fake.
    void SetUp() override {
        // The fake systemctl script is copied from the source tree, so the build must export its
        // location.
        const char* src = std::getenv("RUVO_SOURCE_DIR");
        ASSERT_NE(src, nullptr) << "RUVO_SOURCE_DIR is not set";
        ASSERT_TRUE(util::MakeDirs(root_ / "bin", 0755));
        std::filesystem::copy_file(std::string(src) + "/tests/support/fake-systemctl", root_ / "bin/systemctl");
        // The stub only needs to exist and be executable. The unit names it in
        // ConditionFileIsExecutable and ExecStart.
        ASSERT_TRUE(util::WriteFile(root_ / "bin/ruvo", "#!/bin/sh\n", 0755));
        // If PATH is unset, "/usr/bin:/bin" is appended after the fake's directory instead.
        path_.emplace("PATH", root_ / "bin" + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    }

    // Every manager built here names the stub as its executable, so the expected unit text can be
    // built from root_. An empty home selects the default.
    Result<std::shared_ptr<Manager>> NewFor(const std::string& home) {
        ManagerOptions o;
        o.ExecutablePath = root_ / "bin/ruvo";
        o.HomeDir = home;
        return NewManager(o);
    }
    // XDG_CONFIG_HOME is unset by the fixture, so user units live under
    // $HOME/.config/systemd/user, which is root_/home here.
    std::string UnitPath(const std::string& label) { return root_ / "home/.config/systemd/user/" + label + ".service"; }
    // This returns the fake systemctl's log with one entry per newline-terminated line, which is
    // one invocation each. A missing log reads as an empty list.
    std::vector<std::string> Calls() {
        auto text = util::ReadFile(root_ / "state/calls.log").value_or("");
        std::vector<std::string> out;
        for (size_t pos = 0; pos < text.size();) {
            const size_t nl = text.find('\n', pos);
            out.push_back(text.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return out;
    }
    void ClearCalls() { std::filesystem::remove(root_ / "state/calls.log"); }

    // root_ is declared first so it exists when the ScopedEnv initialisers below build paths from
    // it. It is destroyed last, after they have restored the environment.
    TempDir root_;
    ScopedEnv home_{"HOME", root_ / "home"};
    // nullopt unsets the variable for the test, so the HOME-based unit directory applies unless a
    // test sets it again.
    ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnv runtime_{"XDG_RUNTIME_DIR", root_ / "run"};
    // The fake systemctl keeps its unit state and calls.log in this directory. Tests also drop
    // marker files there, such as start-fails.
    ScopedEnv state_{"FAKE_SYSTEMCTL_STATE", root_ / "state"};
    // This is optional because PATH can only be overridden in SetUp, once the fake's directory has
    // been built.
    std::optional<ScopedEnv> path_;
};

// One manager is taken through every state. The call log at the end pins down which systemctl
// commands each operation runs, and in what order.
TEST_F(ManagerTest, InstallStartStopStatusUninstall) {
    auto m = NewFor(root_ / "home/.ruvo");  // the default home: label ruvo, no environment
    ASSERT_TRUE(m) << m.error().message();
    Manager& mgr = **m;

    // Before Install, Status reports NotInstalled rather than an error.
    auto st = mgr.Status();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(*st, Status::NotInstalled);

    ASSERT_TRUE(mgr.Install());
    const std::string exe = root_ / "bin/ruvo";
    // With the default home the unit has no Environment= line. The executable path appears twice,
    // and EnvironmentFile is named after the label. The leading "-" tells systemd to ignore that
    // file when it is missing.
    EXPECT_EQ(util::ReadFile(UnitPath("ruvo")).value_or(""),
              "[Unit]\n"
              "Description=ruvo - GitHub Issues as Local Files\n"
              "ConditionFileIsExecutable=" +
                  exe +
                  "\n"
                  "\n[Service]\n"
                  "StartLimitInterval=5\n"
                  "StartLimitBurst=10\n"
                  "ExecStart=" +
                  exe +
                  " daemon start\n"
                  "Restart=always\n"
                  "RestartSec=120\n"
                  "EnvironmentFile=-/etc/sysconfig/ruvo\n"
                  "\n[Install]\n"
                  "WantedBy=default.target\n");
    // Only the permission bits are compared; the file type bits are masked off.
    struct stat sb {};
    ASSERT_EQ(::stat(UnitPath("ruvo").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);

    EXPECT_EQ(*mgr.Status(), Status::Stopped);
    ASSERT_TRUE(mgr.Start());
    EXPECT_EQ(*mgr.Status(), Status::Running);
    ASSERT_TRUE(mgr.Stop());
    EXPECT_EQ(*mgr.Status(), Status::Stopped);

    // A unit whose process fails reads as failed, not as an error.
    ASSERT_TRUE(util::WriteFile(root_ / "state/start-fails", "", 0644));
    // The start-fails marker makes the fake fail the start. The error wraps the command, its exit
    // status and systemctl's own message.
    auto started = mgr.Start();
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message(),
                StartsWith("failed to start service: systemctl start ruvo.service: exit status 1: Job for "
                           "ruvo.service failed"));
    EXPECT_EQ(*mgr.Status(), Status::Failed);

    // A second Install stops at the existing unit file and names its path. The call log shows it
    // runs no systemctl command.
    auto again = mgr.Install();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "failed to install service: Init already exists: " + UnitPath("ruvo"));

    ASSERT_TRUE(mgr.Uninstall());
    EXPECT_FALSE(std::filesystem::exists(UnitPath("ruvo")));
    // This clears the fake's record of the failed start, so the next status reflects only the
    // missing unit.
    std::filesystem::remove(root_ / "state/failed/ruvo.service");
    EXPECT_EQ(*mgr.Status(), Status::NotInstalled);
    // Once the unit file is gone, systemctl disable itself fails and that failure is passed on.
    auto gone = mgr.Uninstall();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(),
              "failed to uninstall service: systemctl disable ruvo.service: exit status 1: Failed to disable unit: "
              "Unit file ruvo.service does not exist.");

    // Status runs is-active and asks list-unit-files only when the unit is neither active nor
    // failed. The Running and Failed checks add one line each; the others add two. Install runs
    // enable then daemon-reload, and Uninstall runs disable then daemon-reload. The refused second
    // Install adds nothing.
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "--user is-active ruvo.service",
                           "--user list-unit-files -t service ruvo.service",
                           "--user enable ruvo.service",
                           "--user daemon-reload",
                           "--user is-active ruvo.service",
                           "--user list-unit-files -t service ruvo.service",
                           "--user start ruvo.service",
                           "--user is-active ruvo.service",
                           "--user stop ruvo.service",
                           "--user is-active ruvo.service",
                           "--user list-unit-files -t service ruvo.service",
                           "--user start ruvo.service",
                           "--user is-active ruvo.service",
                           "--user disable ruvo.service",
                           "--user daemon-reload",
                           "--user is-active ruvo.service",
                           "--user list-unit-files -t service ruvo.service",
                           "--user disable ruvo.service",
                       }));
}

// Managers for different homes write and drive separate units. Each non-default home gets its own
// EnvironmentFile and a RUVO_HOME line that follows it.
TEST_F(ManagerTest, HomesOfTheirOwnGetUnitsOfTheirOwn) {
    auto work = NewFor(root_ / "data/.ruvo-work");
    auto other = NewFor("/tmp/x");
    // Both managers must exist before either installs, so the two units sit side by side.
    ASSERT_TRUE(work && other);
    ASSERT_TRUE((*work)->Install());
    ASSERT_TRUE((*other)->Install());
    EXPECT_THAT(
        util::ReadFile(UnitPath("ruvo-work")).value_or(""),
        HasSubstr("EnvironmentFile=-/etc/sysconfig/ruvo-work\nEnvironment=RUVO_HOME=" + root_ / "data/.ruvo-work\n"));
    // The digest label still carries the real home path in RUVO_HOME.
    EXPECT_THAT(util::ReadFile(UnitPath("ruvo-2e56aa36")).value_or(""), HasSubstr("Environment=RUVO_HOME=/tmp/x\n"));
    ASSERT_TRUE((*work)->Start());
    EXPECT_EQ(*(*work)->Status(), Status::Running);
    // Starting one unit leaves the other Stopped, because the fake keeps its state per unit name.
    EXPECT_EQ(*(*other)->Status(), Status::Stopped);

    // XDG_CONFIG_HOME moves the user unit directory, as for systemd itself.
    ScopedEnv xdg("XDG_CONFIG_HOME", root_ / "xdg");
    // This manager is created while the override is in force, so its unit lands under
    // $XDG_CONFIG_HOME/systemd/user rather than under HOME.
    auto moved = NewFor(root_ / "data/.ruvo-xdg");
    ASSERT_TRUE(moved);
    ASSERT_TRUE((*moved)->Install());
    EXPECT_TRUE(std::filesystem::exists(root_ / "xdg/systemd/user/ruvo-xdg.service"));
    EXPECT_EQ(*(*moved)->Status(), Status::Stopped);
}

// These are failures that come from the platform rather than from ruvo. None of them may leave a
// unit file behind.
TEST_F(ManagerTest, ErrorsOfThePlatform) {
    // systemctl missing from the search path.
    {
        // PATH points at a directory that holds no systemctl. NewManager still succeeds, and the
        // failure only shows when Status tries to start the program.
        ScopedEnv path("PATH", root_ / "empty");
        auto m = NewFor("");
        ASSERT_TRUE(m);
        auto st = (*m)->Status();
        ASSERT_FALSE(st);
        EXPECT_THAT(st.error().message(), StartsWith("failed to get service status: start systemctl: "));
    }
    // A path systemd cannot represent is refused before anything is written.
    ManagerOptions o;
    // A newline in the executable path is accepted by NewManager. Install refuses it before
    // writing.
    o.ExecutablePath = root_ / "bin/ru\nvo";
    auto m = NewManager(o);
    ASSERT_TRUE(m);
    auto installed = (*m)->Install();
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error().message(), HasSubstr("unsupported character in executable path"));
    EXPECT_FALSE(std::filesystem::exists(UnitPath("ruvo")));
    // A unit that cannot be enabled is not left behind.
    ASSERT_TRUE(
        util::WriteFile(root_ / "bin/systemctl", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n", 0755));
    // An empty home gives the default label "ruvo", which the following checks rely on.
    auto plain = NewFor("");
    ASSERT_TRUE(plain);
    auto failed = (*plain)->Install();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "failed to install service: systemctl enable ruvo.service: exit status 1: Failed to connect to bus");
    // Install wrote the unit before enable failed, so it must also remove it.
    EXPECT_FALSE(std::filesystem::exists(UnitPath("ruvo")));
    // Without a service manager to ask, the service counts as not installed.
    EXPECT_EQ(*(*plain)->Status(), Status::NotInstalled);
}

// systemd's own checker reads the unit back: the paths must survive its
// quoting and specifier rules, and the executable must be found.
TEST_F(ManagerTest, UnitPassesSystemdAnalyzeVerify) {
    // If systemd-analyze is not installed, the test is skipped rather than failed.
    auto probe = RunProcess({"systemd-analyze", "--version"});
    if (probe.Status != 0) GTEST_SKIP() << "*** systemd-analyze is not available: unit check skipped ***";
    // systemd-analyze gets an explicit environment, so it looks for user units where the fixture
    // put them.
    const std::map<std::string, std::string> env = {
        {"HOME", root_ / "home"}, {"XDG_CONFIG_HOME", root_ / "home/.config"}, {"XDG_RUNTIME_DIR", root_ / "run"}};
    ASSERT_TRUE(util::MakeDirs(root_ / "run", 0700));
    // A trivial unit is verified first. If even that fails, the host cannot verify user units and
    // the test is skipped, so a later failure can only come from ruvo's unit.
    ASSERT_TRUE(util::WriteFile(root_ / "plain.service", "[Service]\nExecStart=/bin/true\n", 0644));
    auto sanity = RunProcess({"systemd-analyze", "--user", "verify", root_ / "plain.service"}, "", env);
    if (sanity.Status != 0) {
        GTEST_SKIP() << "*** systemd-analyze cannot verify units here: " << sanity.Err << sanity.Out << " ***";
    }

    // The directory name holds a space, systemd's specifier sign % and $. In ExecStart these would
    // split arguments, expand specifiers or expand variables unless the unit escapes them.
    const std::string odd = root_ / "odd dir%h$x";
    ASSERT_TRUE(util::MakeDirs(odd, 0755));
    ASSERT_TRUE(util::WriteFile(odd + "/ruvo", "#!/bin/sh\n", 0755));
    ManagerOptions o;
    o.ExecutablePath = odd + "/ruvo";
    // The home also holds a specifier, so the RUVO_HOME line must be escaped too.
    o.HomeDir = root_ / "my home%i/.ruvo-odd";
    auto m = NewManager(o);
    ASSERT_TRUE(m);
    ASSERT_TRUE((*m)->Install());
    const std::string unit = UnitPath("ruvo-odd");
    // This confirms Install wrote the complete unit before systemd reads it.
    EXPECT_THAT(util::ReadFile(unit).value_or(""), HasSubstr("\nWantedBy=default.target\n"));

    auto verified = RunProcess({"systemd-analyze", "--user", "verify", unit}, "", env);
    EXPECT_EQ(verified.Status, 0) << verified.Err << verified.Out;
    // Verification must print nothing, so even warnings about the escaping count as failures.
    EXPECT_EQ(verified.Err + verified.Out, "");
    // The check bites: without the executable systemd names the path it read.
    std::filesystem::remove(odd + "/ruvo");
    // With the executable removed, verification must now fail on the exact unescaped path. This
    // shows systemd read the path back unchanged.
    auto missing = RunProcess({"systemd-analyze", "--user", "verify", unit}, "", env);
    EXPECT_NE(missing.Status, 0);
    EXPECT_THAT(missing.Err + missing.Out, HasSubstr(odd + "/ruvo is not executable"));
}

}  // namespace
}  // namespace ruvo::service
