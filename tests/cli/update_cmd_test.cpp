// `ruvo update` in-process: a releases endpoint on 127.0.0.1 with real
// archives, installed "executables" that are small scripts recording how
// they were run, and a daemon that answers over a stand-in IPC executor.
#include "cli/update_cmd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "ipc/message.hpp"
#include "service/manager.hpp"
#include "support/fake_systemctl.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/updater.hpp"
#include "util/file.hpp"

namespace ruvo::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ReleaseServer;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TempHome;

// A daemon seen through its socket: running until asked to stop, then gone
// after `stopDelay` more status requests.
class FakeDaemon : public ipc::IPCExecutor {
public:
    // stopDelay counts how many requests the daemon still answers after it has accepted
    // daemon.stop.
    explicit FakeDaemon(bool running, int stopDelay = 0) : running_(running), stopDelay_(stopDelay) {}
    Result<ipc::Message> Execute(const util::Context&, std::string_view command, std::string_view) override {
        Calls.emplace_back(command);
        // With stopDelay 2, the two status calls after the stop decrement it from 2 to 1 and then
        // from 1 to 0 and are answered; the third sees 0 and fails, giving the five calls expected
        // in the full-update test.
        if (stopping_ && stopDelay_-- <= 0) running_ = false;
        if (!running_) return Fail(Wrap("connect to daemon", ipc::ErrDaemonNotRunning));
        // stopping_ is set only after the running check, so the stop request itself gets a reply.
        if (command == ipc::kCmdDaemonStop) stopping_ = true;
        ipc::Message m;
        m.Type = std::string(ipc::kTypeResponse);
        m.Command = std::string(command);
        return m;
    }
    // Records every command received, including those refused because the daemon is gone.
    std::vector<std::string> Calls;

private:
    bool running_;
    int stopDelay_;
    bool stopping_ = false;
};

// The daemon run by the user service, as its socket shows it: it answers
// while the fake systemctl has the unit active.
class ServiceDaemon : public ipc::IPCExecutor {
public:
    explicit ServiceDaemon(const testing::FakeSystemctl& systemctl) : systemctl_(systemctl) {}
    Result<ipc::Message> Execute(const util::Context&, std::string_view command, std::string_view) override {
        Calls.emplace_back(command);
        // Answers only while the fake systemctl reports the unit active, so a stop through
        // systemctl makes the socket go quiet.
        if (!systemctl_.Active("ruvo.service")) return Fail(Wrap("connect to daemon", ipc::ErrDaemonNotRunning));
        ipc::Message m;
        m.Type = std::string(ipc::kTypeResponse);
        m.Command = std::string(command);
        return m;
    }
    std::vector<std::string> Calls;

private:
    // Held by reference, so the fake systemctl must outlive this executor.
    const testing::FakeSystemctl& systemctl_;
};

class UpdateCmdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // install holds the executable being updated, pack stages each release's archive contents,
        // and tmp is where TMPDIR points, so tests can check that no download is left behind.
        for (const char* d : {"install", "pack", "tmp"}) ASSERT_TRUE(util::MakeDirs(work_ / d, 0755));
        ASSERT_TRUE(util::WriteFile(binary_, OldScript(), 0755));
    }

    // The fake executables append a line to log_ each time they run, naming themselves ("old" or
    // "new") and the arguments, as the log expectations show.
    std::string OldScript() { return testing::FakeRuvoScript("old", "ruvo version 1.1.0\\n", log_); }
    std::string NewScript(const std::string& out = "ruvo version 1.2.0\\n") {
        return testing::FakeRuvoScript("new", out, log_);
    }
    std::string ArchiveName(const std::string& v) { return updater::CurrentPlatform().ArchiveFilename(v); }

    // Publishes `v` with `program` as its ruvo (sums: the checksum file, or the right one).
    void Release(const std::string& v, const std::string& program, const std::string* sums = nullptr,
                 const std::string& entry = "ruvo") {
        // pack is emptied for each release so that an entry from an earlier release cannot end up
        // in the next archive.
        std::filesystem::remove_all(work_ / "pack");
        ASSERT_TRUE(util::MakeDirs(work_ / "pack", 0755));
        ASSERT_TRUE(util::WriteFile(work_ / ("pack/" + entry), program, 0755));
        // A null sums publishes the correct checksum file; otherwise the given content is
        // published as the checksum file.
        ASSERT_TRUE(testing::Publish(server_, work_.path(), v, ArchiveName(v), work_ / "pack", {entry}, sums));
    }

    UpdateCmdOptions Options(std::shared_ptr<FakeDaemon> daemon) {
        UpdateCmdOptions o;
        // 1.1.0 matches OldScript's output, and a fixed ReleasesURL skips resolution from the
        // environment and config.
        o.CurrentVersion = "1.1.0";
        o.BinaryPath = binary_;
        o.IPCExecutor = std::move(daemon);
        o.ReleasesURL = server_.URL();
        return o;
    }

    struct Run {
        bool OK;
        std::string Out;
        std::string Err;
    };
    Run Update(const UpdateCmdOptions& o, const std::vector<std::string>& args) {
        // Each call builds a command from its own copy of the options, so a test can keep reusing
        // and changing o.
        auto cmd = newUpdateCmd(std::make_shared<UpdateCmdOptions>(o));
        std::ostringstream out, err;
        cmd->SetOut(&out);
        cmd->SetErr(&err);
        auto st = cmd->Execute(args);
        return {st.has_value(), out.str(), st ? "" : st.error().message()};
    }

    std::string Log() { return util::ReadFile(log_).value_or(""); }
    // The restarted daemon runs detached: wait for its line in the log.
    bool WaitForLog(const std::string& line) {
        // This polls for up to 250 × 20 ms, about 5 s. Matching the whole line with its newline
        // avoids accepting a line still being written.
        for (int i = 0; i < 250; ++i) {
            if (Log().find(line + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::vector<std::string> Listing(const std::string& d) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename().string());
        // Sorted so that comparisons do not depend on directory iteration order.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempHome home_;
    // No test reaches the real service manager.
    testing::FakeSystemctl systemctl_;
    // Members initialise in declaration order, and tmpdir_, binary_ and log_ are built from work_,
    // so work_ must stay declared above them.
    TempDir work_;
    ScopedEnv tmpdir_{"TMPDIR", work_ / "tmp"};
    // Keeps a RUVO_RELEASES_URL from the surrounding environment out of every test.
    ScopedEnv releases_{"RUVO_RELEASES_URL", std::nullopt};
    ReleaseServer server_;
    std::string binary_ = work_ / "install/ruvo";
    std::string log_ = work_ / "runs.log";
};

TEST_F(UpdateCmdTest, CheckAndUpToDateDownloadNothing) {
    struct Case {
        const char* Latest;
        std::vector<std::string> Args;
        std::string Out;
    };
    // A "v" prefix and a missing or present trailing newline in version.txt are both accepted;
    // --check with --force still only reports.
    const Case cases[] = {
        {"1.1.0\n", {}, "Already up to date (v1.1.0).\n"},
        {"1.1.0\n", {"--check"}, "Already up to date (v1.1.0).\n"},
        {"v1.2.0\n", {"--check"}, "New version available: v1.2.0\n"},
        {"1.2.0", {"--check", "--force"}, "New version available: v1.2.0\n"},
    };
    for (const auto& c : cases) {
        server_.Put("/latest/version.txt", c.Latest);
        auto daemon = std::make_shared<FakeDaemon>(true);
        auto r = Update(Options(daemon), c.Args);
        EXPECT_TRUE(r.OK) << r.Err;
        EXPECT_EQ(r.Out, "Current version: v1.1.0\nChecking for updates...\n" + c.Out);
        // Neither checking nor being up to date touches the daemon.
        EXPECT_TRUE(daemon->Calls.empty());
    }
    // Only version.txt was fetched, so no archive was downloaded, and the executable is unchanged.
    EXPECT_THAT(server_.Requests(), ::testing::Each(std::string("/latest/version.txt")));
    EXPECT_EQ(util::ReadFile(binary_).value_or(""), OldScript());
}

TEST_F(UpdateCmdTest, FullUpdateStopsWaitsForAndRestartsTheDaemon) {
    server_.Put("/latest/version.txt", "v1.2.0\n");
    Release("1.2.0", NewScript());
    // The daemon still answers twice after agreeing to stop.
    auto daemon = std::make_shared<FakeDaemon>(true, 2);
    auto r = Update(Options(daemon), {});
    ASSERT_TRUE(r.OK) << r.Err << "\n" << r.Out;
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
    // Status to see it running, the stop, then status polls until the third poll after the stop
    // finds it gone.
    EXPECT_EQ(daemon->Calls, (std::vector<std::string>{"daemon.status", "daemon.stop", "daemon.status", "daemon.status",
                                                       "daemon.status"}));
    EXPECT_EQ(util::ReadFile(binary_).value_or(""), NewScript());
    // Only the executable remains, so no backup or staged copy is left beside it.
    EXPECT_EQ(Listing(work_ / "install"), std::vector<std::string>{"ruvo"});
    EXPECT_TRUE(Listing(work_ / "tmp").empty()) << "temporary download directory left behind";
    // Verified with `version`, then started as the daemon: the new program both times.
    ASSERT_TRUE(WaitForLog("new daemon start")) << Log();
    // "new version" is the verification run; "new daemon start" shows the restart used the
    // installed new program.
    EXPECT_EQ(Log(), "new version\nnew daemon start\n");
    // Three requests are expected: version.txt, the platform archive, and the checksum file named
    // ruvo_<version>_checksums.txt.
    EXPECT_EQ(server_.Requests(), (std::vector<std::string>{"/latest/version.txt", "/v1.2.0/" + ArchiveName("1.2.0"),
                                                            "/v1.2.0/ruvo_1.2.0_checksums.txt"}));
}

TEST_F(UpdateCmdTest, ADaemonRunByTheUserServiceIsStoppedAndStartedThroughIt) {
    // The service is installed and running the daemon.
    service::ManagerOptions mo;
    mo.HomeDir = home_.base();
    mo.ExecutablePath = binary_;
    auto manager = service::NewManager(mo);
    ASSERT_TRUE(manager) << manager.error().message();
    // The service is installed and started through the fake systemctl; TakeCalls then clears its
    // log so that later comparisons see only the update's calls.
    ASSERT_TRUE((*manager)->Install());
    ASSERT_TRUE((*manager)->Start());
    systemctl_.TakeCalls();
    // The update asks whether the unit is active, and then stops and starts it through systemctl.
    const std::vector<std::string> stopStart = {"--user is-active ruvo.service", "--user stop ruvo.service",
                                                "--user start ruvo.service"};

    server_.Put("/latest/version.txt", "1.2.0\n");
    Release("1.2.0", NewScript());
    auto daemon = std::make_shared<ServiceDaemon>(systemctl_);
    // Options takes a FakeDaemon, so the ServiceDaemon is put in afterwards.
    auto o = Options(nullptr);
    o.IPCExecutor = daemon;
    auto r = Update(o, {});
    ASSERT_TRUE(r.OK) << r.Err << "\n" << r.Out;
    EXPECT_THAT(r.Out, ::testing::EndsWith("Download complete. Checksum verified.\n"
                                           "Stopping daemon...\n"
                                           "Installing...\n"
                                           "Updated to v1.2.0.\n"
                                           "Restarting daemon...\n"
                                           "Daemon restarted.\n"));
    // Not told to stop over the socket, and not started behind the service's back.
    EXPECT_EQ(daemon->Calls, std::vector<std::string>{"daemon.status"});
    EXPECT_EQ(systemctl_.TakeCalls(), stopStart);
    EXPECT_TRUE(systemctl_.Active("ruvo.service"));
    EXPECT_EQ(util::ReadFile(binary_).value_or(""), NewScript());
    // The start went through systemctl, so the fake script ran only for verification.
    EXPECT_EQ(Log(), "new version\n");

    // A rolled-back update starts the service again, on the old executable.
    std::filesystem::remove(log_);
    // Printing "hello" in place of a version fails verification after installing, which forces a
    // rollback.
    Release("1.3.0", NewScript("hello\\n"));
    server_.Put("/latest/version.txt", "1.3.0\n");
    o.CurrentVersion = "1.2.0";
    r = Update(o, {});
    ASSERT_FALSE(r.OK);
    EXPECT_THAT(r.Out, ::testing::EndsWith("Restarting daemon with the previous version...\nDaemon restarted.\n"));
    EXPECT_EQ(systemctl_.TakeCalls(), stopStart);
    EXPECT_TRUE(systemctl_.Active("ruvo.service"));
    // The executable is back to the 1.2.0 script that was installed by the previous update.
    EXPECT_EQ(util::ReadFile(binary_).value_or(""), NewScript());

    // A service that will not stop ends the update before anything changes.
    systemctl_.FailStop();
    Release("1.3.0", NewScript("ruvo version 1.3.0\\n"));
    r = Update(o, {});
    ASSERT_FALSE(r.OK);
    EXPECT_THAT(r.Err, StartsWith("failed to stop daemon: failed to stop service: systemctl stop ruvo.service: "));
    EXPECT_EQ(util::ReadFile(binary_).value_or(""), NewScript());
    EXPECT_TRUE(systemctl_.Active("ruvo.service"));

    // An installed service that is not running leaves the daemon to the socket.
    std::filesystem::remove(systemctl_.State() + "/stop-fails");
    ASSERT_TRUE((*manager)->Stop());
    systemctl_.TakeCalls();
    auto byHand = std::make_shared<FakeDaemon>(true);
    o.IPCExecutor = byHand;
    r = Update(o, {});
    ASSERT_TRUE(r.OK) << r.Err;
    EXPECT_EQ(byHand->Calls, (std::vector<std::string>{"daemon.status", "daemon.stop", "daemon.status"}));
    // An inactive unit makes the update check whether the unit file is installed; because the
    // service is not running, stop and restart go over the socket.
    EXPECT_EQ(systemctl_.TakeCalls(), (std::vector<std::string>{"--user is-active ruvo.service",
                                                                "--user list-unit-files -t service ruvo.service"}));
    ASSERT_TRUE(WaitForLog("new daemon start")) << Log();
}

TEST_F(UpdateCmdTest, ForceAndTargetVersion) {
    server_.Put("/latest/version.txt", "1.1.0\n");
    Release("1.1.0", NewScript("ruvo version 1.1.0\\n"));
    // A daemon that is not running is probed once and then left alone, with no stop or restart.
    auto daemon = std::make_shared<FakeDaemon>(false);
    auto r = Update(Options(daemon), {"--force"});
    ASSERT_TRUE(r.OK) << r.Err;
    // --force reinstalls the current version, downloading and installing even though it matches.
    EXPECT_THAT(r.Out, HasSubstr("Already on v1.1.0, but --force was specified.\nDownloading...\n"));
    // No daemon was running: none is stopped or started.
    EXPECT_THAT(r.Out, ::testing::EndsWith("Installing...\nUpdated to v1.1.0.\n"));
    EXPECT_EQ(daemon->Calls, std::vector<std::string>{"daemon.status"});

    // An older release on request, without asking for the latest.
    Release("1.0.0", NewScript("ruvo version 1.0.0\\n"));
    // Counting requests beforehand isolates this run's requests for the check below.
    const size_t asked = server_.Requests().size();
    r = Update(Options(daemon), {"--target-version", "v1.0.0"});
    ASSERT_TRUE(r.OK) << r.Err;
    EXPECT_THAT(r.Out, HasSubstr("Checking for updates...\nTarget version: v1.0.0\nNew version available: v1.0.0\n"));
    EXPECT_THAT(r.Out, HasSubstr("Updated to v1.0.0.\n"));
    EXPECT_EQ(util::ReadFile(binary_).value_or(""), NewScript("ruvo version 1.0.0\\n"));
    const auto requests = server_.Requests();
    // A target version fetches only its archive and checksums, without version.txt.
    EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(asked), requests.end()),
              (std::vector<std::string>{"/v1.0.0/" + ArchiveName("1.0.0"), "/v1.0.0/ruvo_1.0.0_checksums.txt"}));
}

TEST_F(UpdateCmdTest, FailedVerificationRollsBackAndRestartsTheOldDaemon) {
    struct Case {
        std::string Program;
        std::string Failure;
    };
    const Case cases[] = {
        {NewScript("hello\\n"), "unexpected output from new binary: hello"},
        {"#!/bin/sh\necho 'new '\"$*\" >> '" + log_ + "'\nexit 3\n", "failed to execute new binary: exit status 3"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(log_);
        server_.Put("/latest/version.txt", "1.2.0\n");
        Release("1.2.0", c.Program);
        auto daemon = std::make_shared<FakeDaemon>(true);
        auto r = Update(Options(daemon), {});
        ASSERT_FALSE(r.OK) << c.Failure;
        EXPECT_EQ(r.Err, "update aborted: new binary verification failed: " + c.Failure);
        EXPECT_THAT(r.Out, ::testing::EndsWith("Installing...\n"
                                               "Verification failed: " +
                                               c.Failure +
                                               "\n"
                                               "Rolling back to previous version...\n"
                                               "Restarting daemon with the previous version...\n"
                                               "Daemon restarted.\n"));
        // Rollback restores the old script and leaves only "ruvo" in install.
        EXPECT_EQ(util::ReadFile(binary_).value_or(""), OldScript());
        EXPECT_EQ(Listing(work_ / "install"), std::vector<std::string>{"ruvo"});
        // The daemon the update stopped runs again, from the old executable.
        ASSERT_TRUE(WaitForLog("old daemon start")) << Log();
        // The new program ran once, for verification, and then the old one was started as the
        // daemon.
        EXPECT_EQ(Log(), "new version\nold daemon start\n");
    }
}

TEST_F(UpdateCmdTest, RefusedBeforeAnythingNextToTheExecutableChanges) {
    server_.Put("/latest/version.txt", "1.2.0\n");
    // A well-formed checksum line for the archive, with 64 hex digits that do not match it.
    const std::string wrong = std::string(64, 'f') + "  " + ArchiveName("1.2.0") + "\n";
    struct Case {
        const char* Name;
        std::function<void(UpdateCmdOptions&, std::vector<std::string>&)> Prepare;
        std::string Error;
        bool AsksServer;
    };
    const Case cases[] = {
        {"checksum mismatch", [&](auto&, auto&) { Release("1.2.0", NewScript(), &wrong); },
         "download failed: checksum verification failed:\n  expected: " + std::string(64, 'f') + "\n  actual:   ",
         true},
        {"missing entry", [&](auto&, auto&) { Release("1.2.0", NewScript(), nullptr, "ruvo-linux"); },
         "download failed: failed to extract binary: ruvo binary not found in archive", true},
        {"unwritable directory",
         [&](auto&, auto&) {
             Release("1.2.0", NewScript());
             // Root writes anywhere: a probe name taken by a directory
             // fails for everyone as an unwritable directory does.
             if (::geteuid() == 0) {
                 // The probe name already taken by a directory makes the write check fail even
                 // when running as root.
                 ASSERT_TRUE(util::MakeDirs(work_ / "install/.ruvo-write-test", 0755));
             } else {
                 ::chmod((work_ / "install").c_str(), 0555);
             }
         },
         "installation failed: cannot write to " + work_ / "install" + ": ", true},
        {"development build", [](auto& o, auto&) { o.CurrentVersion = "dev"; }, "cannot update a development build",
         false},
        {"bad target version",
         [](auto&, auto& args) {
             // A version containing slashes and dot segments is rejected while parsing arguments,
             // before any request is made.
             args = {"--target-version", "1.2.0/../../x"};
         },
         "invalid --target-version: invalid version \"1.2.0/../../x\"", false},
        {"plain http elsewhere", [](auto& o, auto&) { o.ReleasesURL = "http://releases.example.com"; },
         "failed to resolve releases URL: refusing plain http URL", false},
    };
    for (const auto& c : cases) {
        auto daemon = std::make_shared<FakeDaemon>(true);
        auto o = Options(daemon);
        std::vector<std::string> args;
        c.Prepare(o, args);
        const size_t asked = server_.Requests().size();
        auto r = Update(o, args);
        ::chmod((work_ / "install").c_str(), 0755);
        // Both preparations of the unwritable case are undone before any assertion can return
        // early, so later cases and cleanup start from a writable install directory.
        std::filesystem::remove(work_ / "install/.ruvo-write-test");
        ASSERT_FALSE(r.OK) << c.Name;
        EXPECT_THAT(r.Err, StartsWith(c.Error)) << c.Name;
        EXPECT_EQ(util::ReadFile(binary_).value_or(""), OldScript()) << c.Name;
        EXPECT_EQ(Listing(work_ / "install"), std::vector<std::string>{"ruvo"}) << c.Name;
        EXPECT_TRUE(daemon->Calls.empty()) << c.Name << ": the daemon was not to be touched";
        // Argument, version and URL errors stop before any request; download and install errors
        // happen after one.
        EXPECT_EQ(server_.Requests().size() > asked, c.AsksServer) << c.Name;
        EXPECT_TRUE(Listing(work_ / "tmp").empty()) << c.Name;
    }
}

TEST_F(UpdateCmdTest, ReleasesURLResolution) {
    const std::string config = home_.base() + "/config.yaml";
    struct Case {
        std::optional<std::string> Env;
        std::optional<std::string> File;  // config.yaml content; nullopt: no file
        std::string Want;                 // empty: an error
    };
    // The environment beats the file, and an empty variable counts as unset; a file that fails
    // validation (a bad log_level) makes resolution fail even though releases_url is absent.
    const Case cases[] = {
        {std::nullopt, std::nullopt, config::DefaultReleasesURL()},
        {std::nullopt, "log_level: info\n", config::DefaultReleasesURL()},
        {std::nullopt, "releases_url: https://mirror.example.com/ruvo\n", "https://mirror.example.com/ruvo"},
        {"https://env.example.com", "releases_url: https://mirror.example.com/ruvo\n", "https://env.example.com"},
        {"", "releases_url: https://mirror.example.com/ruvo\n", "https://mirror.example.com/ruvo"},
        {std::nullopt, "log_level: verbose\n", ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(config);
        if (c.File) {
            ASSERT_TRUE(util::MakeDirs(home_.base(), 0755));
            ASSERT_TRUE(util::WriteFile(config, *c.File, 0644));
        }
        // Scoped to each iteration, so every case starts with RUVO_RELEASES_URL as it declares.
        ScopedEnv env("RUVO_RELEASES_URL", c.Env);
        auto r = resolveReleasesURL();
        if (c.Want.empty()) {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error().message(), StartsWith("failed to resolve releases URL: settings file "));
            EXPECT_THAT(r.error().message(), HasSubstr(": log_level: invalid log_level"));
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.Want);
        }
    }
    // The environment reaches the command: the check goes to this server.
    std::filesystem::remove(config);
    server_.Put("/latest/version.txt", "1.3.0\n");
    ScopedEnv env("RUVO_RELEASES_URL", server_.URL());
    auto o = Options(std::make_shared<FakeDaemon>(false));
    // Clearing ReleasesURL makes the command resolve it, and the resolution picks up the
    // environment variable set above.
    o.ReleasesURL.clear();
    auto r = Update(o, {"--check"});
    ASSERT_TRUE(r.OK) << r.Err;
    EXPECT_THAT(r.Out, HasSubstr("New version available: v1.3.0\n"));
}

}  // namespace
}  // namespace ruvo::cli
