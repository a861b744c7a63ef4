// The live daemon as a user runs it: `ruvo daemon start` in a temp home with a
// `token` profile and registered working trees, polling the sample GitHub
// server on 127.0.0.1 and serving what it stored through the real mount.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "github/issue.hpp"
#include "github/path_index.hpp"
#include "github/pull_render.hpp"
#include "github/render.hpp"
#include "ipc/client.hpp"
#include "ipc/message.hpp"
#include "store/shadow_store.hpp"
#include "support/github_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"
#include "util/json.hpp"

namespace ruvo {
namespace {

using namespace std::chrono_literals;
using testing::MountRegistered;
using testing::RunProcess;
using testing::RuvoBinary;
using testing::SampleGitHubServer;

// The names in a directory, sorted; empty when it cannot be read. Listings
// reach the daemon every time, unlike lookups of missing names.
std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    // An unreadable directory, whether missing or not yet served by the mount, leaves the list
    // empty, so a caller waiting on a count or a name just sees "not yet".
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    // readdir returns names in no set order; sorting lets tests compare a whole listing against a
    // literal vector.
    std::sort(names.begin(), names.end());
    return names;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Checks the condition every 25 ms until the limit passes, then checks once more, so a condition
// that became true during the last sleep still counts as met. With the default 15 s that is about
// 600 checks.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(25ms);
    }
    return done();
}

// Name is the project's key in projects.yaml and its directory name under both the mount and src/;
// Repository is written verbatim as the project's repository value.
struct ProjectSpec {
    std::string Name, Repository;
};

// Each test gets a fresh temporary root holding a home, the ruvo base inside it and the mount path
// inside that. It also gets its own sample GitHub server, which both GitHub URL variables point
// at.
class LiveE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // When SetUp skips, the test body does not run and daemon_ stays -1 for TearDown.
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "*** /dev/fuse is missing: mount tests skipped ***";
        home_ = root_.path() + "/home";
        base_ = home_ + "/.ruvo";
        mount_ = base_ + "/.mnt";
        // The base must exist before the config, profile and project files are written into it.
        ASSERT_TRUE(util::MakeDirs(base_, 0700));
        // The child processes get this map as their environment; RUVO_SOCKET and RUVO_MOUNT_PATH
        // are passed as empty strings.
        env_ = {{"HOME", home_},
                {"RUVO_HOME", base_},
                {"RUVO_SOCKET", ""},
                {"RUVO_MOUNT_PATH", ""},
                {"RUVO_GITHUB_API_URL", github_.URL()},
                {"RUVO_GITHUB_URL", github_.URL()}};
        // A one-minute interval means that within a test's few seconds only the poll at start and
        // explicit refreshes reach the server, unless a test writes a shorter one.
        WriteFile("config.yaml", "polling:\n    interval: 1m\n");
        WriteTokenProfile();
    }

    // TearDown also runs after a failed ASSERT, so a daemon still running or a mount still
    // attached is reported even when the test body stopped early.
    void TearDown() override { EXPECT_TRUE(testing::EndDaemon(daemon_, mount_)) << "mount left behind"; }

    void WriteFile(const std::string& name, const std::string& text) {
        // A failed ASSERT here returns only from this helper, not from the calling test.
        ASSERT_TRUE(util::WriteFile(base_ + "/" + name, text, 0600));
    }
    void WriteTokenProfile() {
        // The single profile uses token authentication with the token the sample server accepts.
        WriteFile("profiles.yaml",
                  std::string("default_profile: default\nprofiles:\n    default:\n") +
                      "        provider: github\n        credentials:\n            auth_method: token\n" +
                      "            token: " + SampleGitHubServer::kToken + "\n");
    }
    // Working trees live under src/, outside the ruvo base; each project's link to its mount
    // directory is placed inside its tree.
    std::string Tree(const std::string& name) { return root_.path() + "/src/" + name; }
    // Each project's realPath lies under the mount and its symlink lies at tree/.ruvo, so the
    // paths built by Issues() and Pulls() pass through the link into the mount. The file is
    // rewritten whole, so callers pass the complete set of projects each time; leaving one out
    // removes it.
    void WriteProjects(const std::vector<ProjectSpec>& specs) {
        std::string yaml = "projects:\n", order = "order:\n";
        for (const auto& p : specs) {
            ASSERT_TRUE(util::MakeDirs(Tree(p.Name), 0755));
            yaml += "    " + p.Name + ":\n        repository: " + p.Repository + "\n        realPath: " + mount_ + "/" +
                    p.Name + "\n        symlink: " + Tree(p.Name) + "/.ruvo\n        profiles:\n" +
                    "            - default\n";
            order += "    - " + p.Name + "\n";
        }
        WriteFile("projects.yaml", yaml + order);
    }

    void StartDaemon() {
        // The daemon runs in the background with its output captured in daemon.out, which
        // Diagnostics() prints on failure.
        daemon_ = testing::StartProcess({RuvoBinary(), "daemon", "start"}, env_, root_.path() + "/daemon.out");
        ASSERT_GT(daemon_, 0);
    }
    void StopDaemon() {
        // The stop goes through the command-line client, then the daemon process must exit with
        // status 0 within 30 s.
        auto r = Ruvo({"daemon", "stop"});
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(testing::WaitProcess(daemon_, 30s), 0) << Diagnostics();
        // With daemon_ reset, a later StartDaemon can launch a fresh process and TearDown has no
        // process left to end.
        daemon_ = -1;
    }
    testing::ProcessResult Ruvo(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {RuvoBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Every command runs with the daemon's environment, empty stdin, a 30 s limit and the temp
        // root as its working directory.
        return RunProcess(argv, "", env_, 30s, root_.path());
    }
    // A raw IPC request, as the command-line client sends it.
    Result<ipc::Message> Send(std::string_view command, std::string_view payload = "") {
        // The socket lives under the base as ruvo.sock; each request opens a new client and waits
        // at most 10 s.
        return ipc::NewClient(base_ + "/ruvo.sock")
            ->Execute(util::Context::Background().WithTimeout(10s), command, payload);
    }
    ipc::DaemonStatusPayload Status() {
        auto r = Send(ipc::kCmdDaemonStatus);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        // A failed request or an undecodable payload yields a default status, so the field checks
        // that follow fail instead of dereferencing nothing.
        if (!r) return {};
        return ipc::DaemonStatusPayload::FromJSON(r->Payload).value_or(ipc::DaemonStatusPayload{});
    }

    std::string Issues(const std::string& project, const std::string& state = "") {
        // An empty state gives the issues directory itself, which holds .index.json; "open" or
        // "closed" gives the directory of item files.
        return Tree(project) + "/.ruvo/github/issues" + (state.empty() ? "" : "/" + state);
    }
    bool Listed(const std::string& project, const std::string& state, const std::string& file) {
        return Contains(List(Issues(project, state)), file);
    }
    // The sentinel cannot equal a rendered file, so a missing file fails comparisons visibly
    // rather than matching an empty string.
    std::string Read(const std::string& path) { return util::ReadFile(path).value_or("<unreadable>"); }
    // The item file the daemon stored, rendered as the mount must serve it.
    std::string Rendered(const std::string& repo, int number) {
        // Reads the shadow store directly, beside the running daemon.
        store::ShadowStore shadow(base_ + "/shadow");
        // repo must be owner/name; the part before the first slash is the owner and the rest is
        // the repository name.
        const auto slash = repo.find('/');
        auto bytes =
            shadow.GetItem("github", repo.substr(0, slash), repo.substr(slash + 1), "issues", std::to_string(number));
        // Each failure step gives its own sentinel, so a mismatch shows whether the item was
        // missing or could not be decoded.
        if (!bytes || *bytes == nullptr) return "<not stored>";
        auto file = github::DecodeItemFile(**bytes);
        return file ? github::RenderIssueMarkdown(*file) : "<undecodable>";
    }
    // The same for a stored pull request.
    std::string RenderedPull(const std::string& repo, int number) {
        store::ShadowStore shadow(base_ + "/shadow");
        const auto slash = repo.find('/');
        auto bytes =
            shadow.GetItem("github", repo.substr(0, slash), repo.substr(slash + 1), "pulls", std::to_string(number));
        if (!bytes || *bytes == nullptr) return "<not stored>";
        auto file = github::DecodePullItemFile(**bytes);
        return file ? github::RenderPullMarkdown(*file) : "<undecodable>";
    }
    std::string Pulls(const std::string& project, const std::string& state = "") {
        // Mirrors Issues(): no state gives the pulls directory and its .index.json.
        return Tree(project) + "/.ruvo/github/pulls" + (state.empty() ? "" : "/" + state);
    }
    // Requests sent to the routes that only pull requests use.
    int64_t PullRequests() {
        using S = sample::SampleGitHub;
        // A total of zero means none of the pull-request-only routes was hit since the counts were
        // last reset.
        return github_->RequestCount(S::kGetPull) + github_->RequestCount(S::kListReviews) +
               github_->RequestCount(S::kListReviewComments) + github_->RequestCount(S::kListRepoReviewComments);
    }
    // A missing log reads as empty, so log counters start from zero.
    std::string Log() { return util::ReadFile(base_ + "/logs/daemon.log").value_or(""); }
    // Appended to failure messages: the daemon's captured output, then its log.
    std::string Diagnostics() { return Read(root_.path() + "/daemon.out") + "\n--- log\n" + Log(); }

    SampleGitHubServer github_;
    testing::TempDir root_;
    std::string home_, base_, mount_;
    std::map<std::string, std::string> env_;
    // -1 means no daemon started by this fixture is running.
    pid_t daemon_ = -1;
};

TEST_F(LiveE2E, PollsAtStartAndKeepsFilesCurrentOnRefreshAndOnTheInterval) {
    github_->AddIssue("octo", "hello",
                      {.Title = "Crash on start",
                       .Body = "needle in the stack",
                       .Labels = {"bug"},
                       .Comments = {{.User = "hubot", .Body = "Confirmed."}}});
    github_->AddIssue("octo", "hello", {.Title = "Add dark mode"});
    github_->AddIssue("octo", "hello", {.Title = "Typo", .State = "closed"});
    // Marked as a pull request, this item is number 4 and must not appear among the issue files or
    // in the issues index below.
    github_->AddIssue("octo", "hello", {.Title = "A pull request", .PullRequest = true});
    WriteProjects({{"demo", "octo/hello"}});
    StartDaemon();

    // Two open files mean the poll at start has stored them; listings reach the daemon each time,
    // so this does not see a stale cache.
    ASSERT_TRUE(WaitUntil([&] { return List(Issues("demo", "open")).size() == 2; })) << Diagnostics();
    EXPECT_EQ(List(Issues("demo", "open")), (std::vector<std::string>{"1.md", "2.md"}));
    EXPECT_EQ(List(Issues("demo", "closed")), std::vector<std::string>{"3.md"});
    // Each served file must equal, byte for byte, the stored item rendered here: numbers 1 and 2
    // under open, 3 under closed.
    for (const auto& [state, n] : {std::pair{"open", 1}, {"open", 2}, {"closed", 3}}) {
        EXPECT_EQ(Read(Issues("demo", state) + "/" + std::to_string(n) + ".md"), Rendered("octo/hello", n)) << n;
    }
    EXPECT_NE(Read(Issues("demo", "open") + "/1.md").find("Confirmed."), std::string::npos);
    // The index at the issues root lists numbers 1, 2 and 3 whatever their state, and not the pull
    // request's 4.
    auto index = util::ParseJSON(Read(Issues("demo") + "/.index.json"));
    ASSERT_TRUE(index.has_value());
    std::set<int64_t> numbers;
    for (const auto& e : *index) numbers.insert(e.at("number").get<int64_t>());
    EXPECT_EQ(numbers, (std::set<int64_t>{1, 2, 3}));

    // Title, a new comment and a close, brought in by `project refresh`.
    ASSERT_TRUE(github_->EditIssue("octo", "hello", 1, {.Title = std::string("Crash on start, fixed title")}));
    ASSERT_TRUE(github_->AddComment("octo", "hello", 1, {.Body = "A second comment."}).has_value());
    ASSERT_TRUE(github_->CloseIssue("octo", "hello", 2));
    // The reads below follow the command with no wait, so they rely on the refresh finishing its
    // poll before the command returns.
    auto refresh = Ruvo({"project", "refresh", "demo"});
    ASSERT_EQ(refresh.Status, 0) << refresh.Err;
    const std::string one = Read(Issues("demo", "open") + "/1.md");
    EXPECT_EQ(one, Rendered("octo/hello", 1));
    EXPECT_NE(one.find("title: Crash on start, fixed title\n"), std::string::npos) << one;
    EXPECT_NE(one.find("A second comment."), std::string::npos) << one;
    // Issue 2, closed on the server, has moved from open to closed.
    EXPECT_EQ(List(Issues("demo", "open")), std::vector<std::string>{"1.md"});
    EXPECT_EQ(List(Issues("demo", "closed")), (std::vector<std::string>{"2.md", "3.md"}));
    EXPECT_EQ(Status().PollingError, "");
    // Stopped so that the next start reads the one-second interval.
    StopDaemon();

    // The interval: a short one in config.yaml.
    WriteFile("config.yaml", "polling:\n    interval: 1s\n");
    // Counts "polling completed" lines in the log. The log keeps earlier runs' lines across
    // restarts, so a count taken before the start serves as the baseline.
    const auto polls = [&] {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find("msg=\"polling completed\""); at != std::string::npos;
             at = log.find("msg=\"polling completed\"", at + 1)) {
            ++n;
        }
        return n;
    };
    const size_t before = polls();
    StartDaemon();
    // After the cycle at start, so that only a later cycle can bring the edit.
    ASSERT_TRUE(WaitUntil([&] { return polls() > before; })) << Diagnostics();
    // No refresh follows this edit; only a timed cycle can bring it into the file.
    ASSERT_TRUE(github_->EditIssue("octo", "hello", 1, {.Title = std::string("Changed between cycles")}));
    EXPECT_TRUE(WaitUntil([&] {
        return Read(Issues("demo", "open") + "/1.md").find("Changed between cycles") != std::string::npos;
    })) << Diagnostics();
    StopDaemon();
}

TEST_F(LiveE2E, EditsOfProjectsYamlChangeTheRunningDaemon) {
    github_->AddIssue("octo", "hello", {.Title = "Hello issue"});
    github_->AddIssue("octo", "world", {.Title = "World issue"});
    WriteProjects({{"demo", "octo/hello"}});
    StartDaemon();
    ASSERT_TRUE(WaitUntil([&] { return Listed("demo", "open", "1.md"); })) << Diagnostics();

    // Added: its directory, its link and its issues appear.
    WriteProjects({{"demo", "octo/hello"}, {"world", "octo/world"}});
    // The daemon is not restarted; it must notice the rewritten projects.yaml on its own.
    ASSERT_TRUE(WaitUntil([&] { return Listed("world", "open", "1.md"); })) << Diagnostics();
    // The new project also appears as a directory at the mount root.
    EXPECT_TRUE(Contains(List(mount_), "world"));
    EXPECT_NE(Read(Issues("world", "open") + "/1.md").find("World issue"), std::string::npos);

    // Removed: its directory and its poll target go, its link stays.
    WriteProjects({{"demo", "octo/hello"}});
    ASSERT_TRUE(WaitUntil([&] { return !Contains(List(mount_), "world") && Contains(List(mount_), "demo"); }))
        << Diagnostics();
    // lstat, not stat: the link in the working tree remains while its target under the mount is
    // gone, so following it would fail.
    struct stat st {};
    EXPECT_EQ(::lstat((Tree("world") + "/.ruvo").c_str(), &st), 0);
    // A refresh of the removed project must fail, since it is no longer a poll target.
    auto gone = Ruvo({"project", "refresh", "world"});
    EXPECT_NE(gone.Status, 0);

    // A malformed edit keeps the old tree and poller.
    WriteFile("projects.yaml",
              "projects:\n    broken:\n        repository: nowhere\n        profiles:\n"
              "            - default\n");
    // The broken project's repository has no slash, and it gives no realPath or symlink.
    ASSERT_TRUE(WaitUntil([&] { return Log().find("failed to reload config") != std::string::npos; })) << Diagnostics();
    // The project name is quoted inside a quoted log value, so its quotes appear escaped in the
    // log text.
    EXPECT_NE(Log().find("build project mappings: project \\\"broken\\\""), std::string::npos) << Log();
    // The mount still shows only the project from the last good file.
    EXPECT_EQ(List(mount_), std::vector<std::string>{"demo"});
    ASSERT_TRUE(github_->EditIssue("octo", "hello", 1, {.Title = std::string("Still polled")}));
    // The old poller still answers refreshes and fetches the new title.
    auto refresh = Ruvo({"project", "refresh", "demo"});
    EXPECT_EQ(refresh.Status, 0) << refresh.Err;
    EXPECT_NE(Read(Issues("demo", "open") + "/1.md").find("Still polled"), std::string::npos);
    StopDaemon();
}

// A garbled edit of the token's base64 form: every command refuses the file
// and names it, and the running daemon keeps the configuration it had.
TEST_F(LiveE2E, ATokenThatIsNotBase64IsRefusedAndTheDaemonKeepsServing) {
    github_->AddIssue("octo", "hello", {.Title = "Hello issue"});
    WriteProjects({{"demo", "octo/hello"}});
    StartDaemon();
    ASSERT_TRUE(WaitUntil([&] { return Listed("demo", "open", "1.md"); })) << Diagnostics();

    // The input the fuzz target found: two bytes outside the alphabet.
    WriteFile("profiles.yaml",
              "default_profile: default\nprofiles:\n    default:\n        provider: github\n"
              "        credentials:\n            auth_method: token\n            token: !!binary dG\xcb\x8d"
              "6Q==\n");
    const std::string refused =
        "profiles file " + base_ + "/profiles.yaml, line 7: cannot decode !!binary into string: invalid base64";
    ASSERT_TRUE(WaitUntil([&] { return Log().find("failed to reload config") != std::string::npos; })) << Diagnostics();
    EXPECT_NE(Log().find("reload profiles: " + refused), std::string::npos) << Log();

    // Still running, still mounted, still polling with the token it had.
    EXPECT_EQ(::kill(daemon_, 0), 0);
    EXPECT_EQ(Status().ProjectCount, 1);
    EXPECT_EQ(List(mount_), std::vector<std::string>{"demo"});
    ASSERT_TRUE(github_->EditIssue("octo", "hello", 1, {.Title = std::string("Polled after the bad edit")}));
    auto refresh = Ruvo({"project", "refresh", "demo"});
    EXPECT_EQ(refresh.Status, 0) << refresh.Err;
    EXPECT_NE(Read(Issues("demo", "open") + "/1.md").find("Polled after the bad edit"), std::string::npos);

    auto list = Ruvo({"profile", "list"});
    EXPECT_EQ(list.Status, 1) << list.Err;
    // The command-line client loads the file itself, so it fails with exit status 1 and this exact
    // message on stderr.
    EXPECT_EQ(list.Err, "Error: failed to load profiles: " + refused + "\n");
    auto doctor = Ruvo({"doctor"});
    // doctor may exit nonzero for the bad file; the check accepts any status below 128.
    EXPECT_LT(doctor.Status, 128) << doctor.Err;
    EXPECT_NE(doctor.Out.find("failed to load: " + refused), std::string::npos) << doctor.Out;

    // Mended, the file is taken up again.
    const auto reloads = [&] {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find("FUSE tree updated"); at != std::string::npos;
             at = log.find("FUSE tree updated", at + 1)) {
            ++n;
        }
        return n;
    };
    const size_t before = reloads();
    WriteTokenProfile();
    ASSERT_TRUE(WaitUntil([&] { return reloads() > before; })) << Diagnostics();
    // Once the profile is restored, the client can load it again.
    EXPECT_EQ(Ruvo({"profile", "list"}).Status, 0);
    StopDaemon();
}

TEST_F(LiveE2E, PauseSurvivesAReloadAndUnusableCredentialsStopPollingButNotTheMount) {
    github_->AddIssue("octo", "hello", {.Title = "Hello issue"});
    // A one-second interval means a poller that kept running would send requests within the 1.2 s
    // waits below.
    WriteFile("config.yaml", "polling:\n    interval: 1s\n");
    WriteProjects({{"demo", "octo/hello"}});
    StartDaemon();
    ASSERT_TRUE(WaitUntil([&] { return Listed("demo", "open", "1.md"); })) << Diagnostics();

    ASSERT_TRUE(Send(ipc::kCmdDaemonPause).has_value());
    // The reload rebuilds the poller while the daemon is paused.
    ASSERT_TRUE(Send(ipc::kCmdConfigReload).has_value());
    // Reset after the reload returns, so only requests sent during the wait are counted.
    github_->ResetCounts();
    std::this_thread::sleep_for(1200ms);  // longer than the interval
    EXPECT_EQ(github_->TotalRequests(), 0) << "a reloaded poller of a paused daemon stays paused";
    EXPECT_TRUE(Status().Paused);
    ASSERT_TRUE(Send(ipc::kCmdDaemonResume).has_value());
    // Resuming must bring back requests to the server.
    EXPECT_TRUE(WaitUntil([&] { return github_->TotalRequests() > 0; })) << Diagnostics();

    // One of two projects cannot get a token: nothing is polled at all, the
    // status says why, and the mount keeps serving what is stored.
    WriteFile("profiles.yaml", std::string("default_profile: default\nprofiles:\n    default:\n") +
                                   "        provider: github\n        credentials:\n            auth_method: token\n" +
                                   "            token: " + SampleGitHubServer::kToken + "\n" +
                                   "    broken:\n        provider: github\n        credentials:\n" +
                                   "            auth_method: env\n            env_var: RUVO_E2E_UNSET_TOKEN\n");
    // The second project uses that profile; the first keeps its link and mount path.
    WriteFile("projects.yaml", "projects:\n    demo:\n        repository: octo/hello\n        realPath: " + mount_ +
                                   "/demo\n        symlink: " + Tree("demo") +
                                   "/.ruvo\n        profiles:\n            - default\n"
                                   "    other:\n        repository: octo/other\n        profiles:\n"
                                   "            - broken\norder:\n    - demo\n    - other\n");
    // The reload itself succeeds; only polling is left unconfigured.
    auto reload = Send(ipc::kCmdConfigReload);
    ASSERT_TRUE(reload.has_value()) << reload.error().message();
    const std::string why = Status().PollingError;
    EXPECT_NE(why.find("project \"other\""), std::string::npos) << why;
    // The error names the failing project but must never contain the token string.
    EXPECT_EQ(why.find(SampleGitHubServer::kToken), std::string::npos);
    EXPECT_NE(Log().find("failed to initialize app for polling"), std::string::npos);
    // The refresh is refused for every project, including the one whose credentials work.
    auto refresh = Send(ipc::kCmdProjectRefresh, ipc::ProjectNamePayload{"demo"}.ToJSON());
    ASSERT_FALSE(refresh.has_value());
    EXPECT_NE(refresh.error().message().find("poller is not configured"), std::string::npos);
    github_->ResetCounts();
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(github_->TotalRequests(), 0);
    // The mount still serves what was stored before polling stopped.
    EXPECT_NE(Read(Issues("demo", "open") + "/1.md").find("Hello issue"), std::string::npos);
    StopDaemon();

    // The same at start-up.
    StartDaemon();
    ASSERT_TRUE(WaitUntil([&] { return Listed("demo", "open", "1.md"); })) << Diagnostics();
    EXPECT_NE(Status().PollingError.find("project \"other\""), std::string::npos);
    // The counts were last reset before the wait above, so zero covers the whole new start-up too.
    EXPECT_EQ(github_->TotalRequests(), 0);
    StopDaemon();
}

// A crash in the middle of the first poll of a large repository: after a
// restart the store and the index agree, the sync resumes at the page it
// reached (stored pages are not read again), and the mark never passes what
// was stored.
TEST_F(LiveE2E, KilledInTheMiddleOfAFirstPollRecoversConsistently) {
    // Every fourth issue is closed, giving 250 closed and 750 open, and every third has one
    // comment. Issue i is updated i seconds after the shared creation time, so update order
    // follows number order.
    constexpr int kIssues = 1000;
    for (int i = 1; i <= kIssues; ++i) {
        sample::SampleIssue issue{.Title = "Issue " + std::to_string(i), .State = i % 4 == 0 ? "closed" : "open"};
        issue.CreatedAt = *util::ParseRFC3339("2026-01-01T00:00:00Z");
        issue.UpdatedAt = issue.CreatedAt.Add(std::chrono::seconds(i));
        if (i % 3 == 0) issue.Comments = {{.Body = "comment on " + std::to_string(i)}};
        github_->AddIssue("octo", "big", std::move(issue));
    }
    // A page of 100 issues per request: slow enough to stop the daemon
    // part-way.
    github_->SetLatency(150ms);
    WriteProjects({{"big", "octo/big"}});
    StartDaemon();

    const auto storedIds = [&] {
        // A new store object for each call, reading what the running daemon has written so far.
        store::ShadowStore shadow(base_ + "/shadow");
        auto ids = shadow.ListItems("github", "octo", "big", "issues");
        return ids ? *ids : std::vector<std::string>{};
    };
    // At least 150 stored means the poll has passed its first page.
    ASSERT_TRUE(WaitUntil([&] { return storedIds().size() >= 150; }, 60s)) << Diagnostics();
    // SIGKILL gives the daemon no chance to run any shutdown code.
    ASSERT_EQ(::kill(daemon_, SIGKILL), 0);
    testing::WaitProcess(daemon_, 10s);
    daemon_ = -1;
    // The dead process leaves its FUSE mount attached; a lazy unmount detaches it so the next
    // start can mount again.
    RunProcess({"fusermount", "-u", "-z", mount_});

    const auto before = storedIds();
    // If every item was already stored, the kill proves nothing about resuming.
    ASSERT_LT(before.size(), static_cast<size_t>(kIssues)) << "the poll ended before the kill";
    store::ProviderMetaStore metas(base_ + "/shadow");
    auto mark = metas.Get("github", "octo", "big");
    ASSERT_TRUE(mark.has_value());
    const util::Time base = *util::ParseRFC3339("2026-01-01T00:00:00Z");
    // For example, with 230 items stored the mark may be at most 230 seconds past the base time.
    EXPECT_LE(mark->LatestIssueUpdatedAt, base.Add(std::chrono::seconds(before.size())))
        << "the mark never passes what was stored";
    EXPECT_TRUE(mark->FirstFetchIncomplete);

    // Counts are reset so that Requests() below holds only the second run's traffic.
    github_->SetLatency(0ms);
    github_->ResetCounts();
    StartDaemon();
    // Done once the open and closed files together number 1000.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return List(Issues("big", "open")).size() + List(Issues("big", "closed")).size() ==
                   static_cast<size_t>(kIssues);
        },
        60s))
        << Diagnostics();
    StopDaemon();

    // The sync resumed at the mark: no single-issue request, no issue list
    // of the pages stored before the crash, no comments fetched again.
    int issuePages = 0;
    for (const auto& r : github_->Requests()) {
        EXPECT_NE(r.Route, sample::SampleGitHub::kGetIssue) << r.Path;
        EXPECT_NE(r.Route, sample::SampleGitHub::kListComments) << r.Path;
        if (r.Route == sample::SampleGitHub::kListIssues && r.Query.find("direction=asc") != std::string::npos)
            ++issuePages;
    }
    // With 230 stored before the kill the bound is 770 / 100 + 2 = 9 pages, so the run cannot have
    // listed the stored pages again.
    EXPECT_LE(issuePages, static_cast<int>((kIssues - before.size()) / 100 + 2));

    // Every item parses and the index holds exactly the stored items, each
    // under its state; the mark is the newest stored update.
    store::ShadowStore shadow(base_ + "/shadow");
    auto ids = shadow.ListItems("github", "octo", "big", "issues");
    ASSERT_TRUE(ids.has_value());
    ASSERT_EQ(ids->size(), static_cast<size_t>(kIssues));
    auto indexText = util::ReadFile(github::PathIndexFile(base_ + "/shadow", "github", "octo", "big"));
    ASSERT_TRUE(indexText.has_value());
    auto index = github::PathIndex::ParseFile(*indexText);
    ASSERT_TRUE(index.has_value());
    std::map<std::string, std::string> stateOf;
    // The index maps a key to a list of ids; a failed emplace means an id appears twice, under one
    // key or under two.
    for (const auto& [key, list] : *index) {
        for (const auto& id : list) EXPECT_TRUE(stateOf.emplace(id, key).second) << id << " listed twice";
    }
    EXPECT_EQ(stateOf.size(), ids->size());
    // Starts from a default Time and keeps the largest UpdatedAt among the stored items.
    util::Time newest;
    for (const auto& id : *ids) {
        auto bytes = shadow.GetItem("github", "octo", "big", "issues", id);
        ASSERT_TRUE(bytes.has_value() && *bytes != nullptr) << id;
        auto file = github::DecodeItemFile(**bytes);
        ASSERT_TRUE(file.has_value()) << id;
        // The key is "issues/" plus the item's stored state, for example "issues/closed" for issue
        // 4.
        EXPECT_EQ(stateOf[id], "issues/" + file->State) << id;
        if (file->UpdatedAt > newest) newest = file->UpdatedAt;
    }
    auto after = metas.Get("github", "octo", "big");
    ASSERT_TRUE(after.has_value());
    // After the full sync the mark must equal the newest stored update, not merely stay below it.
    EXPECT_EQ(after->LatestIssueUpdatedAt, newest);
}

// A pull request with a description, two verdicts, conversation comments
// and two threads on two files (one resolved) is served under pulls/ as it
// is stored; merging it moves it to closed/, a new review comment arrives
// with the next poll, and each changed pull request costs its own answer and
// its reviews, an unchanged one nothing. issues/ does not change.
TEST_F(LiveE2E, PullRequestsAreServedWithReviewsAndThreads) {
    // The literals are valid, so the parsed result is dereferenced without a check.
    const auto at = [](const char* t) { return *util::ParseRFC3339(t); };
    // The plain issue comes first, so it takes number 1.
    github_->AddIssue("octo", "hello", {.Title = "Crash on start", .CreatedAt = at("2024-01-01T00:00:00Z")});
    sample::SampleIssue pr{.Title = "Retry on 502",
                           .Body = "Retries a request that got 502.",
                           .User = "alice",
                           .Labels = {"enhancement"},
                           .PullRequest = true,
                           .Head = "retry-502",
                           .RequestedReviewers = {"dave"},
                           .CreatedAt = at("2024-01-02T00:00:00Z"),
                           .UpdatedAt = at("2024-01-03T00:00:00Z")};
    pr.Comments = {{.User = "carol", .Body = "Does this cover 503?", .CreatedAt = at("2024-01-02T01:00:00Z")},
                   {.User = "alice", .Body = "It does now.", .CreatedAt = at("2024-01-02T05:00:00Z")}};
    // Two reviews by one user: changes requested first, then an approval four hours later.
    pr.Reviews = {
        {.User = "bob",
         .State = "CHANGES_REQUESTED",
         .Body = "Please add a limit.",
         .SubmittedAt = at("2024-01-02T02:00:00Z")},
        {.User = "bob", .State = "APPROVED", .Body = "Looks good.", .SubmittedAt = at("2024-01-02T06:00:00Z")}};
    // The first review comment has id 501 and is resolved, the second replies to it, forming one
    // thread, and the third starts a thread on another file.
    pr.ReviewComments = {
        {.ID = 501,
         .User = "bob",
         .Body = "No limit on the retries?",
         .Path = "src/http.cpp",
         .Line = 42,
         .DiffHunk = "@@ -40,2 +40,4 @@\n   auto r = Send();\n+  while (r.status == 502)",
         .Resolved = true,
         .CreatedAt = at("2024-01-02T02:00:00Z")},
        {.InReplyTo = 501, .User = "alice", .Body = "Three at most now.", .CreatedAt = at("2024-01-02T04:00:00Z")},
        {.User = "bob",
         .Body = "Say 502 in the docs.",
         .Path = "README.md",
         .Line = 3,
         .DiffHunk = "@@ -1 +1,2 @@\n+Retries 502.",
         .CreatedAt = at("2024-01-02T02:00:00Z")}};
    // The sample server picks the number; the file name is built from the number it returns.
    const int64_t number = github_->AddIssue("octo", "hello", pr);
    const std::string file = std::to_string(number) + ".md";
    WriteProjects({{"demo", "octo/hello"}});
    StartDaemon();

    ASSERT_TRUE(WaitUntil([&] { return Contains(List(Pulls("demo", "open")), file); })) << Diagnostics();
    // The pull request must not appear among the issue files.
    EXPECT_EQ(List(Issues("demo", "open")), std::vector<std::string>{"1.md"});
    // The github directory holds exactly the issues and pulls directories.
    EXPECT_EQ(List(Tree("demo") + "/.ruvo/github"), (std::vector<std::string>{"issues", "pulls"}));
    const std::string text = Read(Pulls("demo", "open") + "/" + file);
    // The served file equals the stored item rendered here, byte for byte.
    EXPECT_EQ(text, RenderedPull("octo/hello", number));
    EXPECT_EQ(Read(Pulls("demo") + "/" + file), text) << "the state-free path reads the same file";
    // Each header fragment must appear somewhere in the file; their relative order is not checked
    // here.
    for (const char* want :
         {"title: Retry on 502\nstate: open\ndraft: false\nmerged: false\nauthor: alice\n",
          "base: main\nhead: retry-502\n", "requested_reviewers:\n  - dave\n", "\nRetries a request that got 502.\n"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
    // The conversation in time order, verdicts named.
    std::vector<size_t> order;
    for (const char* line :
         {"### @carol (2024-01-02T01:00:00Z)\n\nDoes this cover 503?",
          "### @bob reviewed: requested changes (2024-01-02T02:00:00Z)\n\nPlease add a limit.",
          "### @alice (2024-01-02T05:00:00Z)\n\nIt does now.",
          "### @bob reviewed: approved (2024-01-02T06:00:00Z)\n\nLooks good.", "## Review threads\n\n### README.md\n\n",
          "#### Line 3\n\n```diff\n@@ -1 +1,2 @@\n+Retries 502.\n```\n\n**@bob** (2024-01-02T02:00:00Z):\n\nSay 502",
          "### src/http.cpp\n\n#### Line 42 (resolved)\n\n```diff\n@@ -40,2 +40,4 @@\n",
          "**@bob** (2024-01-02T02:00:00Z):\n\nNo limit on the retries?\n\n**@alice** (2024-01-02T04:00:00Z):\n\n"
          "Three at most now.\n\n"}) {
        order.push_back(text.find(line));
        EXPECT_NE(order.back(), std::string::npos) << line << "\n" << text;
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << text;
    // The pulls index in open holds the one pull request, with both reviews and all three review
    // comments, the reply included.
    auto index = util::ParseJSON(Read(Pulls("demo", "open") + "/.index.json"));
    ASSERT_TRUE(index.has_value() && index->size() == 1u);
    EXPECT_EQ((*index)[0].at("number"), number);
    EXPECT_EQ((*index)[0].at("reviews").size(), 2u);
    EXPECT_EQ((*index)[0].at("review_comments").size(), 3u);
    // The issues index holds only issue 1.
    auto issuesIndex = util::ParseJSON(Read(Issues("demo") + "/.index.json"));
    ASSERT_TRUE(issuesIndex.has_value() && issuesIndex->size() == 1u);
    EXPECT_EQ((*issuesIndex)[0].at("number"), 1);

    // Merged: closed, with merged: true, for one detail and one reviews request.
    github_->ResetCounts();
    ASSERT_TRUE(github_->MergePull("octo", "hello", number));
    auto refresh = Ruvo({"project", "refresh", "demo"});
    ASSERT_EQ(refresh.Status, 0) << refresh.Err;
    // The wait covers the listing reaching the moved file.
    ASSERT_TRUE(WaitUntil([&] { return Contains(List(Pulls("demo", "closed")), file); })) << Diagnostics();
    EXPECT_FALSE(Contains(List(Pulls("demo", "open")), file));
    const std::string merged = Read(Pulls("demo", "closed") + "/" + file);
    EXPECT_NE(merged.find("state: closed\ndraft: false\nmerged: true\n"), std::string::npos) << merged;
    EXPECT_NE(merged.find("\nmerged_at: "), std::string::npos) << merged;
    using S = sample::SampleGitHub;
    // The merged pull request costs one detail request and one reviews request.
    EXPECT_EQ(github_->RequestCount(S::kGetPull), 1);
    EXPECT_EQ(github_->RequestCount(S::kListReviews), 1);
    EXPECT_EQ(github_->RequestCount(S::kListReviewComments), 0) << "the listing gave every review comment";
    // Conversation comments are not fetched again.
    EXPECT_EQ(github_->RequestCount(S::kListComments), 0);

    // A new review comment appears after the next poll.
    ASSERT_TRUE(github_->AddReviewComment("octo", "hello", number, {.InReplyTo = 501, .User = "bob", .Body = "Thanks!"})
                    .has_value());
    refresh = Ruvo({"project", "refresh", "demo"});
    ASSERT_EQ(refresh.Status, 0) << refresh.Err;
    // The new comment follows the earlier reply in the same thread.
    EXPECT_NE(Read(Pulls("demo", "closed") + "/" + file).find("Three at most now.\n\n**@bob** ("), std::string::npos);
    EXPECT_NE(Read(Pulls("demo", "closed") + "/" + file).find("Thanks!"), std::string::npos);

    // Nothing changed: no pull request is asked for.
    github_->ResetCounts();
    refresh = Ruvo({"project", "refresh", "demo"});
    ASSERT_EQ(refresh.Status, 0) << refresh.Err;
    EXPECT_EQ(github_->RequestCount(S::kGetPull) + github_->RequestCount(S::kListReviews), 0);
    // issues/ stays as it was through all three refreshes.
    EXPECT_EQ(List(Issues("demo", "open")), std::vector<std::string>{"1.md"});
}

// With polling.pulls off no pull-request request is sent and no pulls/
// directory is served; the issues are polled as before.
TEST_F(LiveE2E, PullsOffSendsNoPullRequestRequestAndServesNoPullsDirectory) {
    // Pull requests are switched off in config.yaml before the daemon starts.
    WriteFile("config.yaml", "polling:\n    interval: 1m\n    pulls: false\n");
    github_->AddIssue("octo", "hello", {.Title = "Crash on start"});
    // This pull request has reviews, review comments and conversation comments, so any
    // pull-request request would be visible in the counts.
    github_->AddIssue("octo", "hello",
                      {.Title = "A pull request",
                       .PullRequest = true,
                       .Reviews = {{.State = "APPROVED"}},
                       .ReviewComments = {{.Body = "on the diff", .Path = "a.c", .Line = 1}},
                       .Comments = {{.Body = "conversation"}}});
    WriteProjects({{"demo", "octo/hello"}});
    StartDaemon();
    ASSERT_TRUE(WaitUntil([&] { return Listed("demo", "open", "1.md"); })) << Diagnostics();
    // An explicit refresh adds a second poll before the counts are read.
    auto refresh = Ruvo({"project", "refresh", "demo"});
    ASSERT_EQ(refresh.Status, 0) << refresh.Err;
    // The counts were never reset, so zero covers the poll at start and the refresh.
    EXPECT_EQ(PullRequests(), 0);
    // Only the issues directory is served under github.
    EXPECT_EQ(List(Tree("demo") + "/.ruvo/github"), std::vector<std::string>{"issues"});
    // The pull request is not served among the issue files either.
    EXPECT_EQ(List(Issues("demo", "open")), std::vector<std::string>{"1.md"});
}

}  // namespace
}  // namespace ruvo
