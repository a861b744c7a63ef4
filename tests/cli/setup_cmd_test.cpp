// `init`, `profile` and `doctor` in-process: temp homes, real files, the
// device flow against the sample GitHub server on 127.0.0.1 (with a clock that
// never sleeps), the user service through the fake systemctl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/doctor_cmd.hpp"
#include "cli/init_cmd.hpp"
#include "cli/profile_cmd.hpp"
#include "cli/root.hpp"
#include "config/paths.hpp"
#include "config/profiles.hpp"
#include "config/projects.hpp"
#include "config/settings.hpp"
#include "config/token_store.hpp"
#include "daemon/mount_attempts.hpp"
#include "github/device_flow.hpp"
#include "ipc/message.hpp"
#include "sample_github.hpp"
#include "support/fake_systemctl.hpp"
#include "support/github_server.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempHome;

// Wait returns at once, true while the context is not done, so each device-flow poll interval
// costs no real time. Now still reads the real clock.
class NoWaitClock : public github::FlowClock {
public:
    util::Time Now() override { return util::Time::Now(); }
    bool Wait(const util::Context& ctx, util::Duration) override { return !ctx.Done(); }
};

// Only counts authorisations instead of showing the code to the user, so tests can assert how many
// flows began.
class SilentPrompter : public github::UserPrompter {
public:
    Status PromptUser(const std::string&, const std::string&) override {
        ++Calls;
        return Ok();
    }
    int Calls = 0;
};

// Unlike RunCli in root_test, Err here is the returned error's message itself, without the "Error:
// " prefix, and it is empty on success.
struct Outcome {
    bool OK;
    std::string Out;
    std::string Err;  // the error's message
};

// Binds the command's output, error and input streams to local string streams, runs it with args
// and returns the captured stdout. The input text answers any prompts, and end of input is reached
// once it is used up. The command is destroyed on return, so the local streams never outlive their
// use.
Outcome Execute(std::unique_ptr<Command> cmd, const std::vector<std::string>& args, const std::string& input = "") {
    std::ostringstream out, err;
    std::istringstream in(input);
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    cmd->SetIn(&in);
    auto st = cmd->Execute(args);
    return {st.has_value(), out.str(), st ? "" : st.error().message()};
}

// Answers daemon.status with a fixed record, or fails like a stopped daemon.
class FakeDaemon : public ipc::IPCExecutor {
public:
    // Records every command name, including failed calls. While Status is unset it fails with a
    // wrapped ErrDaemonNotRunning, like a stopped daemon. Otherwise it returns a response whose
    // payload is Status verbatim, so tests can feed text that does not parse.
    Result<ipc::Message> Execute(const util::Context&, std::string_view command, std::string_view) override {
        Calls.emplace_back(command);
        if (!Status) return Fail(Wrap("connect to daemon", ipc::ErrDaemonNotRunning));
        ipc::Message m;
        m.Type = std::string(ipc::kTypeResponse);
        m.Command = std::string(command);
        m.Payload = *Status;
        return m;
    }
    std::optional<std::string> Status;
    std::vector<std::string> Calls;
};

// Starts the sample server and registers a token for work-login. For the fixture's lifetime the
// GitHub hosts point at that server. Each test gets its own temp home, fake systemctl and token
// directory.
class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(github_.Start());
        // This token is also the inline credential of the token profile in
        // DoctorTest.CredentialsAndPollingSettings, where the server reports it as work-login.
        github_.AddToken("gho_worktoken", "work-login");
        // hosts_ is optional so it can be built only after the server has a URL. It is declared
        // after github_, so it is torn down first.
        hosts_.emplace(github_.URL());
    }

    // Every endpoint of the flow is on the sample server. The flow's own text goes to flowOut_,
    // where tests check that no token leaks. All authenticators share prompter_, so Calls counts
    // flows from init and from profile add together.
    std::shared_ptr<Authenticator> DeviceFlow() {
        github::DeviceFlowAuthenticator::Options o;
        o.Auth.Flow.ClientID = "Iv1.testclient";
        o.Auth.Flow.DeviceCodeURL = github_.URL() + "/login/device/code";
        o.Auth.Flow.AccessTokenURL = github_.URL() + "/login/oauth/access_token";
        o.Auth.Flow.Clock = std::make_shared<NoWaitClock>();
        o.Auth.Flow.Out = &flowOut_;
        o.Auth.Prompter = prompter_;
        o.APIBaseURL = github_.URL();
        return std::make_shared<DeviceFlowAuthenticatorAdapter>(std::move(o));
    }

    // The manager is rooted in the temp home, with /bin/true as the program to run. On failure it
    // records a non-fatal test failure and returns nullptr.
    std::shared_ptr<service::Manager> Service() {
        service::ManagerOptions mo;
        mo.HomeDir = home_.base();
        mo.ExecutablePath = "/bin/true";
        auto m = service::NewManager(mo);
        EXPECT_TRUE(m) << m.error().message();
        return m ? *m : nullptr;
    }

    // Full init options: device flow, the shared token store, a global gitignore path inside the
    // temp home, and the service manager.
    InitOptions Init() {
        InitOptions o;
        o.Authenticator = DeviceFlow();
        o.TokenStore = store_;
        o.GlobalGitignorePath = home_.home() + "/.config/git/ignore";
        o.ServiceManager = Service();
        return o;
    }
    // newInitCmd takes a pointer to the options, so they are held in opts_. A later RunInit
    // replaces them.
    Outcome RunInit(InitOptions o, const std::string& input) {
        opts_ = std::move(o);
        return Execute(newInitCmd(&opts_), {}, input);
    }

    // Returns the stored string for the profile's key, or nullopt when the load fails or nothing
    // is stored.
    std::optional<std::string> Token(const std::string& name) {
        auto t = store_->Load(config::TokenKey(name));
        return t && *t ? std::optional(**t) : std::nullopt;
    }
    std::string Base(const std::string& name) { return home_.base() + "/" + name; }

    TempHome home_;
    testing::FakeSystemctl systemctl_;
    sample::SampleGitHub github_;
    std::optional<testing::ScopedGitHubHosts> hosts_;
    std::ostringstream flowOut_;
    std::shared_ptr<SilentPrompter> prompter_ = std::make_shared<SilentPrompter>();
    testing::TempDir secrets_;
    // The initialiser uses secrets_, which is declared just above and so is built first, as
    // members are built in declaration order.
    std::shared_ptr<core::TokenStore> store_ = config::NewCoreFileTokenStore(secrets_ / "tokens");
    InitOptions opts_;
};

TEST_F(SetupTest, InitAuthorisesWritesTheFilesAndStartsTheService) {
    // The stdin line answers the gitignore offer.
    auto r = RunInit(Init(), "\n");  // yes to the gitignore offer
    ASSERT_TRUE(r.OK) << r.Err << "\n" << r.Out;
    // Init authorised exactly once through the prompter.
    EXPECT_EQ(prompter_->Calls, 1);
    EXPECT_THAT(r.Out, StartsWith("Initializing ruvo...\n\n\nAuthentication successful!\nGitHub user: octocat\n\n"
                                  "Created configuration files:\n  " +
                                  Base("config.yaml") + "\n  " + Base("profiles.yaml") + "\n  " +
                                  Base("projects.yaml") + "\n\nDefault profile set to: octocat\n\n"));
    EXPECT_THAT(r.Out, EndsWith("Service installed successfully.\nService started.\n\nruvo is ready to use! The "
                                "daemon runs as a user service, now and at every login.\nRun 'ruvo register' in a "
                                "git repository to get started.\n"));
    EXPECT_TRUE(systemctl_.Active("ruvo.service"));
    // The global gitignore now lists .ruvo.
    EXPECT_EQ(util::ReadFile(home_.home() + "/.config/git/ignore").value_or(""), ".ruvo\n");

    EXPECT_TRUE(config::IsInitialized());
    auto cfg = config::LoadConfigFrom(Base("config.yaml"));
    ASSERT_TRUE(cfg);
    // Comparing the encoded forms checks that config.yaml holds exactly the defaults.
    EXPECT_EQ(config::EncodeConfig(*cfg), config::EncodeConfig(config::DefaultConfig()));
    EXPECT_FALSE(cfg->ReleasesURL.empty());
    auto profiles = config::LoadProfilesFrom(Base("profiles.yaml"));
    ASSERT_TRUE(profiles);
    EXPECT_EQ(profiles->DefaultProfile, "octocat");
    ASSERT_EQ(profiles->Profiles.size(), 1u);
    // The stored profile records the github provider, device_flow as auth method with empty
    // remaining credential fields, and the login.
    EXPECT_EQ(profiles->Profiles.at("octocat"), (config::Profile{"github", {"device_flow", "", "", ""}, "octocat"}));
    auto projects = config::LoadProjectsFrom(Base("projects.yaml"));
    ASSERT_TRUE(projects);
    EXPECT_EQ(projects->Count(), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(home_.base().c_str(), &st), 0);
    // Only the owner may use the base directory (mode 0700).
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The stored record works against the server, and the token never
    // reached the terminal.
    auto token = Token("octocat");
    ASSERT_TRUE(token);
    // The store holds an encoded record. Decoding it gives the access token, which must appear in
    // neither the command output nor the flow output.
    auto record = github::GitHubTokenData::Decode(*token);
    ASSERT_TRUE(record);
    EXPECT_EQ(r.Out.find(record->AccessToken), std::string::npos);
    EXPECT_EQ(flowOut_.str().find(record->AccessToken), std::string::npos);
}

TEST_F(SetupTest, InitDenialWritesNothing) {
    // The server answers the first token poll with access_denied.
    github_.SetDeviceFlow({.Steps = {{"access_denied", ""}}});
    auto r = RunInit(Init(), "");
    ASSERT_FALSE(r.OK);
    EXPECT_THAT(r.Err, StartsWith("authentication failed: "));
    for (const char* f : {"config.yaml", "profiles.yaml", "projects.yaml"}) {
        EXPECT_FALSE(std::filesystem::exists(Base(f)));
    }
    EXPECT_FALSE(Token("octocat"));
    // No systemctl call was made, so init stopped before the service step.
    EXPECT_TRUE(systemctl_.TakeCalls().empty());
}

TEST_F(SetupTest, InitAsksBeforeReplacingExistingFiles) {
    ASSERT_TRUE(util::MakeDirs(home_.base(), 0700));
    ASSERT_TRUE(util::WriteFile(Base("projects.yaml"), "projects: {}\n# mine\n", 0644));
    const std::string listing = "Configuration already exists:\n  " + Base("projects.yaml") + "\n\n";

    // Declining the overwrite is a success that changes nothing.
    auto r = RunInit(Init(), "n\n");
    ASSERT_TRUE(r.OK) << r.Err;
    EXPECT_EQ(r.Out, listing + "Continue and overwrite existing configuration? (y/N): Aborted.\n");
    EXPECT_EQ(util::ReadFile(Base("projects.yaml")).value_or(""), "projects: {}\n# mine\n");
    // No request reached the server, so the confirmation comes before any authorisation.
    EXPECT_EQ(github_.TotalRequests(), 0);

    // End of input is no answer.
    r = RunInit(Init(), "");
    // Unlike the root prompt, where empty input means no, here end of input is an error.
    ASSERT_FALSE(r.OK);
    EXPECT_THAT(r.Err, StartsWith("failed to read input: "));

    // "YES" accepts the overwrite and "n" declines the gitignore offer. projects.yaml is replaced
    // by an encoded empty Projects, which drops the hand-written comment.
    r = RunInit(Init(), "YES\nn\n");
    ASSERT_TRUE(r.OK) << r.Err;
    EXPECT_THAT(r.Out, StartsWith(listing + "Continue and overwrite existing configuration? (y/N): \n"
                                            "Initializing ruvo...\n"));
    EXPECT_TRUE(std::filesystem::exists(Base("config.yaml")));
    EXPECT_EQ(util::ReadFile(Base("projects.yaml")).value_or(""), config::EncodeProjects(config::Projects{}));
}

TEST_F(SetupTest, InitServiceTroubleOnlyWarns) {
    // Without a gitignore path the service step does not run at all.
    auto o = Init();
    o.GlobalGitignorePath.clear();
    // With HOME and XDG_CONFIG_HOME unset the gitignore path cannot be found. PATH names a missing
    // directory, so no systemctl can be reached either.
    testing::ScopedEnv noHome("HOME", std::nullopt);
    testing::ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
    testing::ScopedEnv noGit("PATH", systemctl_.State() + "/nowhere");
    auto r = RunInit(o, "");
    // Init still succeeds: both problems become a warning and instructions for starting the daemon
    // by hand.
    ASSERT_TRUE(r.OK) << r.Err;
    EXPECT_THAT(r.Out, EndsWith("\nWarning: could not determine global gitignore path: failed to get home "
                                "directory: $HOME is not defined\n\nruvo is set up, but its daemon is not running. "
                                "Start it in the background with:\n  ruvo daemon start --detach\nthen run 'ruvo "
                                "register' in a git repository to get started.\n"))
        << r.Out;
    EXPECT_TRUE(systemctl_.TakeCalls().empty());
}

TEST_F(SetupTest, InitServiceThatWillNotStart) {
    // The fake's state directory must exist before FailStart can take effect.
    ASSERT_TRUE(util::MakeDirs(systemctl_.State(), 0755));
    systemctl_.FailStart();
    auto r = RunInit(Init(), "n\n");
    ASSERT_TRUE(r.OK) << r.Err;
    // Installation is still reported as done, and the start failure is only a warning.
    EXPECT_THAT(r.Out, HasSubstr("Service installed successfully.\nWarning: failed to start service: "));
    EXPECT_THAT(r.Out, HasSubstr("You can start the service manually with 'ruvo daemon start'.\n"));
    // The "n" declined the gitignore offer, so no ignore file was written.
    EXPECT_FALSE(std::filesystem::exists(home_.home() + "/.config/git/ignore"));
}

TEST_F(SetupTest, InitRefusesALoginThatCannotNameAProfile) {
    // The login "../evil" would point outside the token directory if it were used as a profile
    // name.
    class Odd : public Authenticator {
    public:
        Result<std::pair<github::GitHubTokenData, std::string>> Authenticate() override {
            github::GitHubTokenData d;
            d.AccessToken = "gho_x";
            return std::pair{d, std::string("../evil")};
        }
    };
    auto o = Init();
    o.Authenticator = std::make_shared<Odd>();
    auto r = RunInit(o, "");
    ASSERT_FALSE(r.OK);
    // The login is checked as a profile name before anything is written.
    EXPECT_THAT(r.Err, StartsWith("invalid GitHub login: invalid profile name \"../evil\""));
    EXPECT_FALSE(std::filesystem::exists(Base("profiles.yaml")));
    // No token was written at secrets_/evil, which is where "../evil" would land relative to the
    // tokens directory.
    EXPECT_FALSE(std::filesystem::exists(secrets_ / "evil"));
}

class ProfileTest : public SetupTest {
protected:
    // Init runs first, so a default profile from the sample login exists. Add and remove share the
    // fixture's token store, so Token() sees their effects.
    void SetUp() override {
        SetupTest::SetUp();
        ASSERT_TRUE(RunInit(Init(), "n\n").OK);
        opts_ = std::make_shared<ProfileCmdOptions>();
        opts_->Add.Authenticator = DeviceFlow();
        opts_->Add.TokenStore = store_;
        opts_->Remove.TokenStore = store_;
    }
    Outcome Profile(const std::vector<std::string>& args, const std::string& input = "") {
        return Execute(newProfileCmd(opts_), args, input);
    }
    std::shared_ptr<ProfileCmdOptions> opts_;
};

TEST_F(ProfileTest, AddListAndRemove) {
    // A name in use or unusable is refused before the browser opens.
    for (const auto& [name, want] :
         std::vector<std::pair<std::string, std::string>>{{"octocat", "profile \"octocat\" already exists"},
                                                          {"a/b", "invalid profile name \"a/b\""},
                                                          {"..", "invalid profile name \"..\""}}) {
        // Each name is refused before any authorisation starts.
        auto r = Profile({"add", "--name", name});
        ASSERT_FALSE(r.OK);
        EXPECT_THAT(r.Err, StartsWith(want));
    }
    // The prompter count is still the one flow from init.
    EXPECT_EQ(prompter_->Calls, 1);  // init's

    github_.SetDeviceFlow({.Login = "work-login"});
    // A name of only spaces is empty after trimming. This is caught after authorisation, and no
    // token is stored under the empty name.
    auto r = Profile({"add"}, "   \n");
    ASSERT_FALSE(r.OK);
    EXPECT_EQ(r.Err, "profile name cannot be empty");
    EXPECT_FALSE(Token(""));

    // " work " is trimmed to "work".
    r = Profile({"add"}, " work \n");
    ASSERT_TRUE(r.OK) << r.Err;
    // The name prompt appears only after the flow has finished and the login is known.
    EXPECT_EQ(r.Out,
              "Starting authentication...\n\n\nAuthentication successful!\nGitHub user: work-login\n\n"
              "Enter profile name: Profile \"work\" added successfully.\n");
    EXPECT_TRUE(Token("work"));

    r = Profile({"list", "--json"});
    ASSERT_TRUE(r.OK) << r.Err;
    // The list is an array ordered by name. The default profile is marked "*" and every other
    // profile "".
    auto listed = nlohmann::json::parse(r.Out);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "octocat");
    EXPECT_EQ(listed[0]["default"], "*");
    EXPECT_EQ(listed[0]["auth_method"], "device_flow");
    EXPECT_EQ(listed[1]["name"], "work");
    EXPECT_EQ(listed[1]["github_user"], "work-login");
    EXPECT_EQ(listed[1]["default"], "");

    // In use by a project: refused without --force, marked with it.
    auto projects = config::LoadProjectsFrom(Base("projects.yaml"));
    ASSERT_TRUE(projects);
    // This registers project "a" for repository o/a, with profile list {"work"}.
    ASSERT_TRUE(projects->AddProject("a", config::Project{"o/a", "", "", {"work"}, false, std::nullopt}));
    ASSERT_TRUE(config::SaveProjectsTo(*projects, Base("projects.yaml")));
    // Without --force, a profile in use is refused and its token is kept.
    r = Profile({"remove", "work"});
    ASSERT_FALSE(r.OK);
    EXPECT_EQ(r.Err, "profile \"work\" is in use by 1 project(s): a. Use --force to remove anyway");
    EXPECT_TRUE(Token("work"));
    // With --force the token is deleted. The project keeps its profile list but is flagged
    // UnknownProfile.
    r = Profile({"remove", "work", "--force"});
    ASSERT_TRUE(r.OK) << r.Err;
    EXPECT_EQ(r.Out,
              "Profile \"work\" removed successfully.\n"
              "Warning: 1 project(s) were using this profile and are now marked with unknown_profile.\n");
    EXPECT_FALSE(Token("work"));
    auto a = config::LoadProjectsFrom(Base("projects.yaml"))->GetProject("a").first;
    EXPECT_TRUE(a.UnknownProfile);
    EXPECT_EQ(a.Profiles, std::vector<std::string>{"work"});

    // The default goes, and nothing takes its place.
    r = Profile({"remove", "octocat"});
    ASSERT_TRUE(r.OK) << r.Err;
    EXPECT_EQ(config::LoadProfilesFrom(Base("profiles.yaml"))->DefaultProfile, "");
    // With no subcommand the command succeeds, and its output carries no default marker.
    r = Profile({});
    ASSERT_TRUE(r.OK);
    EXPECT_EQ(r.Out.find('*'), std::string::npos);

    r = Profile({"remove", "nosuch"});
    EXPECT_EQ(r.Err, "profile \"nosuch\" not found");
    r = Profile({"remove"});
    // A missing argument is reported with the argument-count wording.
    EXPECT_EQ(r.Err, "accepts 1 arg(s), received 0");
}

TEST_F(ProfileTest, AFailedSaveTakesTheTokenBack) {
    github_.SetDeviceFlow({.Login = "work-login"});
    // The injected saver fails after authorisation has stored the token.
    opts_->Add.ProfilesSaver = [](const config::ProfilesConfig&) -> Status { return Fail("disk full"); };
    auto r = Profile({"add", "--name", "work"});
    ASSERT_FALSE(r.OK);
    EXPECT_EQ(r.Err, "failed to save profiles: disk full");
    // A failed save must not leave behind the token that add stored.
    EXPECT_FALSE(Token("work"));
}

class DoctorTest : public SetupTest {
protected:
    // After init, the default mount path exists and the daemon reports running, unpaused and
    // without a polling error. MountRegistered is true only for the default mount path, and only
    // while mounted_ is set.
    void SetUp() override {
        SetupTest::SetUp();
        ASSERT_TRUE(RunInit(Init(), "n\n").OK);
        ASSERT_TRUE(util::MakeDirs(config::DefaultMountPath(), 0755));
        daemon_->Status = StatusJSON(false, "");
        opts_ = std::make_shared<DoctorCmdOptions>();
        opts_->TokenStore = store_;
        opts_->IPCExecutor = daemon_;
        opts_->MountRegistered = [this](const std::string& p) { return mounted_ && p == config::DefaultMountPath(); };
    }
    static std::string StatusJSON(bool paused, const std::string& pollingError) {
        ipc::DaemonStatusPayload p;
        p.Running = true;
        p.Paused = paused;
        p.UptimeSeconds = 42;
        p.ProjectCount = 1;
        p.CacheLoadedProjects = 1;
        p.CacheTotalSize = 2048;
        // 2048 bytes is shown as "2.0 KB", and 2 << 30 = 2147483648 bytes (2 × 1024³) as "2.0 GB".
        // UptimeSeconds 42 is shown as "42s".
        p.CacheMemoryLimit = 2LL << 30;
        p.PollingError = pollingError;
        return p.ToJSON();
    }
    Outcome Doctor(const std::vector<std::string>& args = {}) { return Execute(newDoctorCmd(opts_), args); }
    // "STATUS NAME | DETAIL | GUIDE" per line of the JSON report.
    std::vector<std::string> Lines() {
        // An empty DETAIL and GUIDE give the line "OK name |  | ", with two spaces between the
        // bars.
        auto r = Doctor({"--json"});
        std::vector<std::string> out;
        for (const auto& row : nlohmann::json::parse(r.Out)) {
            out.push_back(row["STATUS"].get<std::string>() + " " + row["NAME"].get<std::string>() + " | " +
                          row["DETAIL"].get<std::string>() + " | " + row["GUIDE"].get<std::string>());
        }
        return out;
    }

    std::shared_ptr<FakeDaemon> daemon_ = std::make_shared<FakeDaemon>();
    std::shared_ptr<DoctorCmdOptions> opts_;
    bool mounted_ = true;
};

TEST_F(DoctorTest, AFreshSetUpPasses) {
    auto r = Doctor();
    ASSERT_TRUE(r.OK) << r.Out;
    EXPECT_THAT(r.Out, EndsWith("\nAll checks passed.\n"));
    // The whole report, in order: the three files, profiles, mount path, polling, daemon, cache
    // and mount.
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "OK config.yaml |  | ",
                           "OK profiles.yaml |  | ",
                           "OK projects.yaml |  | ",
                           "OK default_profile |  | ",
                           "OK profile \"octocat\" auth_method |  | ",
                           "OK profile \"octocat\" API (user: octocat) |  | ",
                           "OK mount_path (shadow store) |  | ",
                           "OK polling config |  | ",
                           "OK daemon (running, uptime: 42s, projects: 1) |  | ",
                           "OK cache | loaded projects: 1, size: 2.0 KB, limit: 2.0 GB | ",
                           "OK FUSE mount |  | ",
                       }));
    // Doctor only asks the daemon for its status, and never authorises.
    for (const auto& c : daemon_->Calls) EXPECT_EQ(c, "daemon.status");
    EXPECT_EQ(prompter_->Calls, 1);
    // The only device-code request is the one from init in SetUp.
    EXPECT_EQ(github_.RequestCount(sample::SampleGitHub::kDeviceCode), 1);
}

TEST_F(DoctorTest, WarningsInEveryFormat) {
    // A stopped daemon that left its mount behind, one registered project
    // whose link dangles and whose profile is gone, bad polling values and
    // failed mount attempts.
    daemon_->Status.reset();
    const std::string work = home_.home() + "/work";
    ASSERT_TRUE(util::MakeDirs(work, 0755));
    // The symlink points at a project directory that does not exist.
    ASSERT_EQ(::symlink((config::DefaultMountPath() + "/demo").c_str(), (work + "/.ruvo").c_str()), 0);
    ASSERT_TRUE(util::WriteFile(Base("projects.yaml"),
                                "projects:\n  demo:\n    repository: o/demo\n    realPath: " +
                                    config::DefaultMountPath() + "/demo\n    symlink: " + work +
                                    "/.ruvo\n    profiles:\n      - gone\n    unknown_profile: true\n"
                                    "    polling:\n      interval: -1m\n",
                                0644));
    daemon::MountAttemptRecord rec;
    rec.ConsecutiveFailures = 3;
    // The record gives three failures in a row, a fixed offset time and a reason, all of which the
    // report must echo.
    rec.LastFailureAt = *util::ParseRFC3339("2026-03-01T12:00:00+02:00");
    rec.LastReason = "fuse: device not found";
    ASSERT_TRUE(daemon::WriteMountAttempts(daemon::MountAttemptsPath(home_.base()), rec));

    const std::vector<std::string> warnings = {
        "WARN project \"demo\" realPath | path does not exist: " + config::DefaultMountPath() +
            "/demo | Check if the directory exists or re-register the project.",
        "WARN project \"demo\" symlink | path does not exist: " + work +
            "/.ruvo | Re-register the project with 'ruvo register'.",
        "WARN project \"demo\" unknown_profile | project has unknown_profile flag set (previously associated "
        "profile was deleted) | Re-register the project with a valid profile using 'ruvo register "
        "--profile=<name>'.",
        "WARN project \"demo\" profile reference | references non-existent profile \"gone\" | Add profile \"gone\" "
        "or update the project's profile list.",
        "WARN project \"demo\" polling | polling interval is zero or negative | Set a positive polling interval.",
        "WARN daemon | daemon is not running | Start the daemon with 'ruvo daemon start'.",
        "WARN FUSE mount | a mount from a previous run is still registered at " + config::DefaultMountPath() +
            " | Unmount it with 'fusermount -u " + config::DefaultMountPath() + "', then run 'ruvo daemon start'.",
        "WARN FUSE mount attempts | 3 consecutive mount failures, last at 2026-03-01T12:00:00+02:00: fuse: device "
        "not found | Check that the FUSE backend is available, then run 'ruvo daemon restart'.",
    };
    std::vector<std::string> seen;
    for (const auto& l : Lines()) {
        if (l.starts_with("WARN")) seen.push_back(l);
    }
    // Exactly these eight warnings appear, in this order.
    EXPECT_EQ(seen, warnings);

    // JSON: the array alone. Table and CSV: the summary after an empty line.
    auto json = Doctor({"--json"});
    // Issues make the command fail with "doctor found issues", even though the report is printed.
    EXPECT_FALSE(json.OK);
    EXPECT_EQ(json.Err, "doctor found issues");
    EXPECT_THAT(json.Out, EndsWith("]\n"));
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--csv"}}) {
        auto r = Doctor(args);
        EXPECT_FALSE(r.OK);
        // The count, 8, matches the number of WARN lines above.
        EXPECT_THAT(r.Out, EndsWith("\n\nFound 8 issue(s).\n"));
    }
    auto csv = Doctor({"--csv"});
    EXPECT_THAT(csv.Out, HasSubstr("WARN,daemon,daemon is not running,Start the daemon with 'ruvo daemon start'.\n"));
    auto table = Doctor();
    EXPECT_THAT(table.Out, StartsWith("STATUS"));

    // The mount is gone and the daemon stopped: no FUSE line at all.
    mounted_ = false;
    // The match includes " |", so the separate "FUSE mount attempts" line, which still shows, does
    // not count.
    for (const auto& l : Lines()) EXPECT_FALSE(l.starts_with("WARN FUSE mount |")) << l;
}

TEST_F(DoctorTest, DaemonAndPollingCases) {
    struct Case {
        const char* Name;
        std::optional<std::string> Status;
        bool Mounted;
        // Mount attempts are absent here because no attempts file was written in this test.
        std::vector<std::string> Want;  // the lines from the daemon's on, without mount attempts
    } cases[] = {
        {"paused, nothing mounted",
         StatusJSON(true, ""),
         false,
         {"OK daemon (paused, uptime: 42s, projects: 1) |  | ",
          "OK cache | loaded projects: 1, size: 2.0 KB, limit: 2.0 GB | ",
          "WARN FUSE mount | the daemon is running but nothing is mounted at " + config::DefaultMountPath() +
              " | Restart the daemon with 'ruvo daemon restart' and check the daemon log for the reason."}},
        {"polling set-up failed",
         StatusJSON(false, "polling disabled: project \"demo\": profile \"work\": no usable stored token"),
         true,
         {"OK daemon (running, uptime: 42s, projects: 1) |  | ",
          "OK cache | loaded projects: 1, size: 2.0 KB, limit: 2.0 GB | ",
          "WARN polling | polling disabled: project \"demo\": profile \"work\": no usable stored token | Polling is "
          "off for every project; the stored issues are still served. Fix the named project's credentials or "
          "profile ('ruvo profile add', 'ruvo init'), then run 'ruvo daemon restart'.",
          "OK FUSE mount |  | "}},
        {"garbage answer",
         "[1,2",
         true,
         // An answer that is no status is no running daemon: the mount
         // left registered is then one from a previous run.
         {"WARN daemon | failed to parse daemon status: ", "WARN FUSE mount | a mount from a previous run"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        daemon_->Status = c.Status;
        mounted_ = c.Mounted;
        auto lines = Lines();
        auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            // "WARN daemon |" contains " daemon ", and the OK form starts with "OK daemon". Either
            // way the first daemon line is found.
            return l.find(" daemon ") != std::string::npos || l.starts_with("OK daemon");
        });
        ASSERT_NE(it, lines.end());
        std::vector<std::string> got(it, lines.end());
        ASSERT_EQ(got.size(), c.Want.size()) << ::testing::PrintToString(got);
        // Prefixes only, so the exact parse error text is not pinned.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_THAT(got[i], StartsWith(c.Want[i]));
    }
}

TEST_F(DoctorTest, CredentialsAndPollingSettings) {
    // A device_flow profile without a stored token, one with a token the
    // server does not know, a token profile, and an unknown provider.
    ASSERT_TRUE(util::WriteFile(Base("profiles.yaml"),
                                "default_profile: nobody\nprofiles:\n"
                                "  a-new:\n    credentials:\n      auth_method: device_flow\n"
                                "  b-revoked:\n    provider: github\n    credentials:\n      auth_method: device_flow\n"
                                "  c-token:\n    credentials:\n      auth_method: token\n      token: gho_worktoken\n"
                                "  d-lab:\n    provider: gitlab\n",
                                0600));
    github::GitHubTokenData revoked;
    revoked.AccessToken = "gho_revoked";
    // Only b-revoked gets a stored record, so a-new reports "no token stored".
    ASSERT_TRUE(store_->Save("github/b-revoked", revoked.Encode()));
    ASSERT_TRUE(util::WriteFile(Base("config.yaml"), "polling:\n  activity_threshold: -1h\n", 0644));

    std::vector<std::string> lines = Lines();
    std::vector<std::string> profileLines;
    for (const auto& l : lines) {
        // Skipped because "profiles.yaml" contains the word profile.
        if (l.starts_with("OK profiles.yaml")) continue;
        if (l.find("profile") != std::string::npos || l.find("polling") != std::string::npos) profileLines.push_back(l);
    }
    const std::vector<std::string> want = {
        "WARN default_profile | profile \"nobody\" referenced by default_profile does not exist",
        "OK profile \"a-new\" auth_method",
        "WARN profile \"a-new\" API | connectivity check failed: failed to get token: no usable stored token: no "
        "token stored | Re-authorise with 'ruvo profile add' or 'ruvo init'.",
        "OK profile \"b-revoked\" auth_method",
        "WARN profile \"b-revoked\" API | connectivity check failed: ",
        "OK profile \"c-token\" auth_method",
        "OK profile \"c-token\" API (user: work-login)",
        "WARN profile \"d-lab\" | no diagnoser available for provider \"gitlab\" | Provider \"gitlab\" is not "
        "supported.",
        "OK polling config",
    };
    ASSERT_EQ(profileLines.size(), want.size()) << ::testing::PrintToString(profileLines);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_THAT(profileLines[i], StartsWith(want[i]));
    // GitHub refused the token (401): the guide is to re-authorise.
    EXPECT_THAT(profileLines[4], EndsWith("| Re-authorise with 'ruvo profile add' or 'ruvo init'."));
    // No secret in the report, and no authorisation started.
    for (const auto& l : lines) {
        // Neither the stored nor the inline token text appears in any line.
        EXPECT_EQ(l.find("gho_"), std::string::npos) << l;
    }
    EXPECT_EQ(github_.RequestCount(sample::SampleGitHub::kDeviceCode), 1);  // init's

    // A project with its own polling block; globally off: one line only.
    ASSERT_TRUE(util::WriteFile(Base("config.yaml"), "polling:\n  enabled: false\n", 0644));
    lines = Lines();
    // With polling off globally, exactly one line mentions polling.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("polling") != std::string::npos; }),
              1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "OK polling (globally disabled) |  | "), lines.end());

    // Unreadable projects: no project or polling lines.
    ASSERT_TRUE(util::WriteFile(Base("projects.yaml"), "projects: [\n", 0644));
    lines = Lines();
    // lines[2] is the third file check, projects.yaml, which fails to load.
    EXPECT_THAT(lines[2], StartsWith("WARN projects.yaml | failed to load: "));
    for (const auto& l : lines) EXPECT_EQ(l.find("polling"), std::string::npos) << l;
}

// The daemon's per-project sync state: a WARN line per failing project with a
// guide that fits the reason. Files that exist but do not parse send the user
// to the file and its line, never to a command that would replace it.
TEST_F(DoctorTest, FailingProjectsAndUnparsableFiles) {
    // Project "gone" has no realPath or symlink, and its only profile is the default.
    ASSERT_TRUE(util::WriteFile(Base("projects.yaml"),
                                "projects:\n  gone:\n    repository: acme/gone\n    profiles:\n      - octocat\n",
                                0644));
    // Starts from the usual status and adds the per-project sync list.
    ipc::DaemonStatusPayload p = *ipc::DaemonStatusPayload::FromJSON(StatusJSON(false, ""));
    const std::pair<const char*, const char*> kinds[] = {
        {"not_found", "repository acme/gone not found on GitHub (404)"},
        {"unauthorized", "GitHub refused the credentials for acme/gone (401)"},
        {"unreachable", "GitHub unreachable: GET http://127.0.0.1:9/x: Couldn't connect to server"},
        {"rate_limited", "GitHub rate limit exhausted until 14:05"},
        {"error", "failed to get provider meta: bad"},
    };
    // emplace engages the optional, so the payload carries a (so far empty) list.
    p.Projects.emplace();
    ipc::ProjectSyncStatus fine;
    fine.Project = "fine";
    fine.State = "idle";
    // An idle project produces no sync line.
    p.Projects->push_back(fine);
    for (const auto& [kind, message] : kinds) {
        ipc::ProjectSyncStatus f;
        // Five failing entries for the same project, one per ErrorKind. The guide is chosen by
        // kind, not by message.
        f.Project = "gone";
        f.State = "failing";
        f.ErrorKind = kind;
        f.LastError = message;
        p.Projects->push_back(f);
    }
    daemon_->Status = p.ToJSON();
    std::vector<std::string> sync;
    for (const auto& l : Lines()) {
        if (l.find(" sync |") != std::string::npos) sync.push_back(l);
    }
    const std::string w = "WARN project \"gone\" sync | ";
    EXPECT_EQ(sync,
              (std::vector<std::string>{
                  w + kinds[0].second +
                      " | Check the repository of project \"gone\" (acme/gone) in projects.yaml and the GitHub "
                      "remote of its working tree; re-register the project if the repository moved or was "
                      "renamed.",
                  w + kinds[1].second +
                      " | Re-authorise profile \"octocat\": correct its token in profiles.yaml, or add a "
                      "profile with 'ruvo profile add' and re-register the project with 'ruvo register "
                      "--profile=<name>'.",
                  w + kinds[2].second +
                      " | Check the network connection, and RUVO_GITHUB_API_URL if it is set; polling retries "
                      "on its own.",
                  w + kinds[3].second +
                      " | Polling resumes on its own once GitHub's rate limit resets (the detail says when).",
                  w + kinds[4].second + " | Check the daemon log for details, then run 'ruvo project refresh gone'.",
              }));
    EXPECT_THAT(Doctor().Out, EndsWith("Found 7 issue(s).\n")) << "five failures, two paths of the project";

    // Each file that does not parse: which file, which line, what is wrong.
    for (const char* name : {"config.yaml", "profiles.yaml", "projects.yaml"}) {
        SCOPED_TRACE(name);
        const std::string before = util::ReadFile(Base(name)).value_or("");
        // "b: [" is never closed, so the parser fails on a known line.
        ASSERT_TRUE(util::WriteFile(Base(name), "a: 1\nb: [\n", 0600));
        bool seen = false;
        for (const auto& l : Lines()) {
            if (!l.starts_with(std::string("WARN ") + name)) continue;
            seen = true;
            EXPECT_THAT(l, HasSubstr("line")) << l;
            EXPECT_THAT(l, HasSubstr("| Correct " + Base(name) + " at the line the error names")) << l;
            // A parse failure must never send the user to init, which would replace the file.
            EXPECT_EQ(l.find("ruvo init"), std::string::npos) << l;
        }
        EXPECT_TRUE(seen);
        // Restoring the file keeps the next pass to a single broken file.
        ASSERT_TRUE(util::WriteFile(Base(name), before, 0600));
    }
}

// Every guide names only commands that exist.
TEST_F(DoctorTest, GuidesNameOnlyExistingCommands) {
    std::vector<std::string> lines;
    const auto add = [&] {
        for (auto& l : Lines()) lines.push_back(std::move(l));
    };
    // Four scenarios are gathered: polling disabled with nothing mounted, a status that does not
    // parse with a mount, a stopped daemon with an unreadable projects.yaml, and a mount-attempt
    // failure.
    mounted_ = false;
    daemon_->Status = StatusJSON(false, "polling disabled for all projects: bad");
    add();
    daemon_->Status = "[1,2";
    mounted_ = true;
    add();
    daemon_->Status.reset();
    ASSERT_TRUE(util::WriteFile(Base("projects.yaml"), "projects: [\n", 0644));
    add();
    daemon::MountAttemptRecord rec;
    rec.ConsecutiveFailures = 1;
    ASSERT_TRUE(daemon::WriteMountAttempts(daemon::MountAttemptsPath(home_.base()), rec));
    add();
    auto root = newRootCmdWithOptions(nullptr);
    int named = 0;
    for (const auto& l : lines) {
        // Each quoted "'ruvo ...'" guide is followed through the command tree.
        for (size_t at = l.find("'ruvo "); at != std::string::npos; at = l.find("'ruvo ", at + 1)) {
            const size_t end = l.find('\'', at + 1);
            ASSERT_NE(end, std::string::npos) << l;
            std::vector<std::string> words;
            // at + 6 skips "'ruvo ", leaving the words up to the closing quote.
            std::istringstream in(l.substr(at + 6, end - at - 6));
            for (std::string word; in >> word;) {
                // Flags and placeholders such as <name> end the command words.
                if (word.starts_with("-") || word.starts_with("<")) break;
                words.push_back(word);
            }
            const Command* c = root.get();
            for (const auto& word : words) {
                const Command* next = nullptr;
                for (const auto& child : c->Commands()) {
                    if (child->Name() == word) next = child.get();
                }
                // A word that matches no child is an argument, so the walk stops at the command
                // above it.
                if (next == nullptr) break;  // an argument
                c = next;
            }
            EXPECT_NE(c, root.get()) << "no such command in: " << l;
            // A group alone is no command to run.
            EXPECT_TRUE(c->Commands().empty() || c->Run) << l;
            ++named;
        }
    }
    // At least four quoted commands were checked across the scenarios.
    EXPECT_GE(named, 4);
}

// `init` over an existing home keeps a copy of each file it replaces (the
// profiles' copy owner-only) and says so; nothing else in the home changes.
TEST_F(SetupTest, InitKeepsCopiesOfWhatItReplaces) {
    ASSERT_TRUE(util::MakeDirs(home_.base(), 0700));
    const std::map<std::string, std::pair<std::string, mode_t>> before = {
        {"config.yaml", {"log_level: debug\n", 0644}},
        {"profiles.yaml", {"default_profile: w\nprofiles:\n  w:\n    provider: github\n", 0600}},
        {"projects.yaml", {"projects:\n  web:\n    repository: o/web\n", 0644}},
        {"notes.txt", {"mine\n", 0640}},
    };
    for (const auto& [name, content] : before) {
        ASSERT_TRUE(util::WriteFile(Base(name), content.first, content.second));
        // chmod sets the exact mode bits whatever the umask, so the backups can be compared
        // against them.
        ASSERT_EQ(::chmod(Base(name).c_str(), content.second), 0);
    }
    opts_ = Init();
    // SkipPrompt skips the overwrite confirmation. The "n" then declines the gitignore offer.
    opts_.SkipPrompt = true;
    auto r = Execute(newInitCmd(&opts_), {}, "n\n");
    ASSERT_TRUE(r.OK) << r.Err;
    EXPECT_THAT(r.Out, HasSubstr("Kept copies of the existing configuration:\n  " + Base("config.yaml.bak") + "\n  " +
                                 Base("profiles.yaml.bak") + "\n  " + Base("projects.yaml.bak") +
                                 "\n\nCreated configuration files:\n"));
    for (const auto& [name, content] : before) {
        SCOPED_TRACE(name);
        if (name == "notes.txt") {
            EXPECT_EQ(util::ReadFile(Base(name)).value_or(""), content.first);
            continue;
        }
        // Each backup keeps the old content and the old mode, so the profiles copy stays 0600.
        EXPECT_EQ(util::ReadFile(Base(name + ".bak")).value_or("<none>"), content.first);
        struct stat st {};
        ASSERT_EQ(::stat(Base(name + ".bak").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, content.second);
    }
    std::set<std::string> names;
    // The listing shows that only the three files and their .bak copies were added, and that
    // notes.txt is untouched.
    for (const auto& e : std::filesystem::directory_iterator(home_.base())) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"config.yaml", "config.yaml.bak", "profiles.yaml", "profiles.yaml.bak",
                                            "projects.yaml", "projects.yaml.bak", "notes.txt"}));
}

}  // namespace
}  // namespace ruvo::cli
