// What a user meets when the sync is in trouble, driven as a user would: the
// built executable, a temp home, the real mount, and the sample GitHub server
// made to fail in each way a poll can (404, 401, rate limit, unreachable, slow
// beyond the command line's 10 seconds). Each class shows in `refresh`'s exit
// status and message, the `ruvo status` row, doctor's WARN line and guide, and
// the hidden `github/.sync.json`.
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/client.hpp"
#include "ipc/message.hpp"
#include "support/github_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"
#include "util/json.hpp"

namespace ruvo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RunProcess;
using testing::RuvoBinary;
using testing::SampleGitHubServer;
using ::testing::StartsWith;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(25ms);
    }
    return done();
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct ProjectSpec {
    std::string Name, Repository, Profile = "default";
};

class SyncStatusE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "*** /dev/fuse is missing: mount tests skipped ***";
        home_ = root_.path() + "/home";
        base_ = home_ + "/.ruvo";
        mount_ = base_ + "/.mnt";
        ASSERT_TRUE(util::MakeDirs(base_, 0700));
        UseAPI(github_.URL());
        WriteFile("config.yaml", "polling:\n    interval: 1h\n");
        WriteFile("profiles.yaml",
                  std::string("default_profile: default\nprofiles:\n") +
                      "    default:\n        provider: github\n        credentials:\n            auth_method: token\n" +
                      "            token: " + SampleGitHubServer::kToken + "\n" +
                      "    stale:\n        provider: github\n        credentials:\n            auth_method: token\n" +
                      "            token: gho_stale00000000000000000000000000000\n");
        github_->AddIssue("octo", "hello", {.Title = "Crash on start"});
        github_->AddIssue("octo", "hello", {.Title = "Typo", .State = "closed"});
        github_->AddIssue("octo", "private", {.Title = "Secret"});
    }

    void TearDown() override {
        if (!base_.empty()) {
            // A daemon `daemon restart` started is no child of ours.
            if (Ruvo({"daemon", "status"}).Out.starts_with("Status: running")) (void)Ruvo({"daemon", "stop"});
            WaitUntil([&] { return !testing::MountRegistered(mount_) && !Answers(); }, 30s);
        }
        EXPECT_TRUE(testing::EndDaemon(daemon_, mount_)) << "mount left behind";
    }

    void UseAPI(const std::string& url) {
        env_ = {{"HOME", home_},         {"RUVO_HOME", base_},         {"RUVO_SOCKET", ""},
                {"RUVO_MOUNT_PATH", ""}, {"RUVO_GITHUB_API_URL", url}, {"RUVO_GITHUB_URL", url}};
    }
    void WriteFile(const std::string& name, const std::string& text) {
        ASSERT_TRUE(util::WriteFile(base_ + "/" + name, text, 0600));
    }
    std::string Tree(const std::string& name) { return root_.path() + "/src/" + name; }
    void WriteProjects(const std::vector<ProjectSpec>& specs) {
        std::string yaml = "projects:\n", order = "order:\n";
        for (const auto& p : specs) {
            ASSERT_TRUE(util::MakeDirs(Tree(p.Name), 0755));
            yaml += "    " + p.Name + ":\n        repository: " + p.Repository + "\n        realPath: " + mount_ + "/" +
                    p.Name + "\n        symlink: " + Tree(p.Name) + "/.ruvo\n        profiles:\n            - " +
                    p.Profile + "\n";
            order += "    - " + p.Name + "\n";
        }
        WriteFile("projects.yaml", yaml + order);
    }

    void StartDaemon() {
        daemon_ = testing::StartProcess({RuvoBinary(), "daemon", "start"}, env_, root_.path() + "/daemon.out");
        ASSERT_GT(daemon_, 0);
    }
    testing::ProcessResult Ruvo(const std::vector<std::string>& args, const std::string& cwd = "") {
        std::vector<std::string> argv = {RuvoBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, "", env_, 60s, cwd.empty() ? root_.path() : cwd);
    }
    bool Answers() {
        return ipc::NewClient(base_ + "/ruvo.sock")
            ->Execute(util::Context::Background().WithTimeout(2s), ipc::kCmdDaemonStatus, "")
            .has_value();
    }
    std::vector<ipc::ProjectSyncStatus> Sync() {
        auto r = ipc::NewClient(base_ + "/ruvo.sock")
                     ->Execute(util::Context::Background().WithTimeout(5s), ipc::kCmdDaemonStatus, "");
        if (!r) return {};
        auto st = ipc::DaemonStatusPayload::FromJSON(r->Payload);
        return st && st->Projects ? *st->Projects : std::vector<ipc::ProjectSyncStatus>{};
    }
    std::optional<ipc::ProjectSyncStatus> SyncOf(const std::string& name) {
        for (auto& p : Sync()) {
            if (p.Project == name) return p;
        }
        return std::nullopt;
    }
    // Waits until every named project has finished a poll.
    bool WaitPolled(const std::vector<std::string>& names) {
        return WaitUntil([&] {
            for (const auto& n : names) {
                auto s = SyncOf(n);
                if (!s || s->LastResult.empty() || s->State == "polling") return false;
            }
            return true;
        });
    }
    // The `ruvo status --csv` row of a project.
    std::string StatusRow(const std::string& name) {
        const std::string out = Ruvo({"status", "--csv"}).Out;
        for (size_t pos = 0; pos < out.size();) {
            const size_t nl = out.find('\n', pos);
            const std::string line = out.substr(pos, nl - pos);
            if (line.starts_with(name + ",")) return line;
            pos = nl == std::string::npos ? out.size() : nl + 1;
        }
        return "<no row>";
    }
    // Doctor's "NAME | DETAIL | GUIDE" of the WARN line called `name`.
    std::string DoctorWarn(const std::string& name) {
        auto r = Ruvo({"doctor", "--json"});
        auto rows = util::ParseJSON(r.Out);
        if (!rows) return "<no report: " + r.Out + r.Err + ">";
        for (const auto& row : *rows) {
            if (row["STATUS"] == "WARN" && row["NAME"] == name)
                return row["DETAIL"].get<std::string>() + " | " + row["GUIDE"].get<std::string>();
        }
        return "<no line " + name + ">";
    }
    // The project's hidden sync file, parsed; null when it cannot be read.
    nlohmann::json SyncFile(const std::string& project, const std::string& dir = "github") {
        auto text = util::ReadFile(Tree(project) + "/.ruvo/" + dir + "/.sync.json");
        if (!text) return nullptr;
        auto j = util::ParseJSON(*text);
        return j ? *j : nullptr;
    }
    std::vector<std::string> ListAll(const std::string& dir) {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Diagnostics() {
        return util::ReadFile(root_.path() + "/daemon.out").value_or("") + "\n--- log\n" +
               util::ReadFile(base_ + "/logs/daemon.log").value_or("");
    }

    SampleGitHubServer github_;
    testing::TempDir root_;
    std::string home_, base_, mount_;
    std::map<std::string, std::string> env_;
    pid_t daemon_ = -1;
};

// Not found (404), unauthorised (401) and an exhausted rate limit, side by
// side with a project that syncs.
TEST_F(SyncStatusE2E, FailedPollsSurfaceEverywhere) {
    WriteProjects({{"hello", "octo/hello"}, {"missing", "acme/does-not-exist"}, {"locked", "octo/private", "stale"}});
    StartDaemon();
    ASSERT_TRUE(WaitPolled({"hello", "missing", "locked"})) << Diagnostics();

    struct Case {
        std::string Project, Repository, Kind, Message, Guide;
        std::string Dir;  // the provider directory: the profile's
    };
    const Case cases[] = {
        {"missing", "acme/does-not-exist", "not_found", "repository acme/does-not-exist not found on GitHub (404)",
         "Check the repository of project \"missing\" (acme/does-not-exist) in projects.yaml", "github"},
        {"locked", "octo/private", "unauthorized", "GitHub refused the credentials for octo/private (401)",
         "Re-authorise profile \"stale\"", "github-stale"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Project);
        // `refresh` in the project's tree, and `project refresh` by name.
        using Call = std::pair<std::vector<std::string>, std::string>;
        for (const auto& [args, cwd] :
             {Call{{"refresh"}, Tree(c.Project)}, Call{{"project", "refresh", c.Project}, ""}}) {
            auto r = Ruvo(args, cwd);
            EXPECT_EQ(r.Status, 1);
            EXPECT_EQ(r.Out, "");
            EXPECT_EQ(r.Err, "Error: failed to refresh project \"" + c.Project + "\": " + c.Message + "\n");
        }
        EXPECT_THAT(StatusRow(c.Project), StartsWith(c.Project + "," + c.Repository + ",failing,0,0,"));
        EXPECT_THAT(Ruvo({"status", "--csv"}).Out, HasSubstr("," + c.Message + "\n"));
        EXPECT_THAT(DoctorWarn("project \"" + c.Project + "\" sync"), StartsWith(c.Message + " | " + c.Guide));
        auto file = SyncFile(c.Project, c.Dir);
        ASSERT_TRUE(file.is_object()) << Diagnostics();
        EXPECT_EQ(file["state"], "failing");
        EXPECT_EQ(file["error_kind"], c.Kind);
        EXPECT_EQ(file["last_error"], c.Message);
        EXPECT_EQ(file["first_sync"], true);
        // Looked up by name only: no listing shows it.
        const auto names = ListAll(Tree(c.Project) + "/.ruvo/" + c.Dir);
        EXPECT_FALSE(names.empty());
        EXPECT_EQ(std::count(names.begin(), names.end(), ".sync.json"), 0);
    }

    // The project that syncs: success says how many issues changed.
    github_->AddIssue("octo", "hello", {.Title = "New one"});
    auto ok = Ruvo({"project", "refresh", "hello"});
    EXPECT_EQ(ok.Status, 0) << ok.Err;
    EXPECT_EQ(ok.Out, "Project \"hello\" refreshed successfully.\n  Issues changed: 1 (1 new)\n");
    EXPECT_EQ(ok.Err, "");
    EXPECT_THAT(StatusRow("hello"), StartsWith("hello,octo/hello,idle,2,1,"));
    auto status = Ruvo({"status"});
    EXPECT_EQ(status.Status, 1) << "two projects fail";
    EXPECT_EQ(status.Err, "");
    EXPECT_THAT(Ruvo({"daemon", "status"}).Out, HasSubstr("\nProjects: 3 (2 failing)\n"));

    // The rate limit runs out: refused until the reset, shown as local HH:MM.
    const int64_t reset = util::Time::Now().UnixSeconds() + 7200;
    github_->SetRateLimit({.Limit = 5000, .Remaining = 0, .Reset = reset});
    const std::string until = util::FormatRFC3339(util::Time::FromUnix(reset).Local()).substr(11, 5);
    const std::string limited = "GitHub rate limit exhausted until " + until;
    auto r = Ruvo({"project", "refresh", "hello"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "Error: failed to refresh project \"hello\": " + limited + "\n");
    EXPECT_THAT(StatusRow("hello"), StartsWith("hello,octo/hello,failing,2,1,"));
    EXPECT_THAT(StatusRow("hello"), HasSubstr(",0," + limited)) << "no requests left";
    EXPECT_THAT(DoctorWarn("project \"hello\" sync"),
                StartsWith(limited + " | Polling resumes on its own once GitHub's rate limit resets"));
    auto file = SyncFile("hello");
    ASSERT_TRUE(file.is_object()) << Diagnostics();
    EXPECT_EQ(file["error_kind"], "rate_limited");
    EXPECT_EQ(file["rate_remaining"], 0);
    EXPECT_EQ(file["open"], 2);
    EXPECT_EQ(file["first_sync"], false);
}

TEST_F(SyncStatusE2E, UnreachableGitHub) {
    UseAPI("http://127.0.0.1:" + std::to_string(ClosedPort()));
    WriteProjects({{"hello", "octo/hello"}});
    StartDaemon();
    ASSERT_TRUE(WaitPolled({"hello"})) << Diagnostics();

    auto r = Ruvo({"refresh"}, Tree("hello"));
    EXPECT_EQ(r.Status, 1);
    EXPECT_THAT(r.Err,
                StartsWith("Error: failed to refresh project \"hello\": GitHub unreachable: GET http://127.0.0.1:"));
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << "one plain line: " << r.Err;
    EXPECT_THAT(StatusRow("hello"), StartsWith("hello,octo/hello,failing,0,0,"));
    EXPECT_THAT(DoctorWarn("project \"hello\" sync"),
                HasSubstr(" | Check the network connection, and RUVO_GITHUB_API_URL if it is set"));
    // The profile's own check says the same, not "verify the credentials".
    EXPECT_THAT(DoctorWarn("profile \"default\" API"),
                HasSubstr(" | Check the network connection, and RUVO_GITHUB_API_URL if it is set."));
    auto file = SyncFile("hello");
    ASSERT_TRUE(file.is_object()) << Diagnostics();
    EXPECT_EQ(file["error_kind"], "unreachable");
}

// A poll longer than the command line's 10 seconds: the refresh waits for
// it. Ctrl-C leaves the daemon's poll running and says so.
TEST_F(SyncStatusE2E, SlowPollsAreWaitedForAndCtrlCLeavesThemRunning) {
    WriteProjects({{"hello", "octo/hello"}});
    StartDaemon();
    ASSERT_TRUE(WaitPolled({"hello"})) << Diagnostics();

    // Interrupted: the poll goes on in the daemon.
    github_->AddIssue("octo", "hello", {.Title = "Slow one"});
    github_->SetLatency(1500ms);
    const std::string out = root_.path() + "/refresh.out";
    const pid_t refresh = testing::StartProcess({RuvoBinary(), "project", "refresh", "hello"}, env_, out);
    ASSERT_TRUE(WaitUntil([&] {
        auto s = SyncOf("hello");
        return s && s->State == "polling";
    }));
    ::kill(refresh, SIGINT);
    EXPECT_EQ(testing::WaitProcess(refresh, 10s), 1);
    EXPECT_EQ(util::ReadFile(out).value_or(""),
              "Error: refresh of project \"hello\" interrupted; the daemon goes on polling it in the background "
              "('ruvo status' shows how it ends)\n");
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto s = SyncOf("hello");
            return s && s->State == "idle" && s->Open == 2;
        },
        60s))
        << Diagnostics();

    // Beyond 10 seconds, waited for; on a terminal (a pty here) with the
    // progress on the way. Two pages of the issue listing, each with its
    // comment page, at 4 s a request.
    for (int i = 0; i < 150; ++i) github_->AddIssue("octo", "hello", {.Title = "Another " + std::to_string(i)});
    github_->SetLatency(4000ms);
    const auto started = std::chrono::steady_clock::now();
    auto r = RunProcess({"script", "-qec", RuvoBinary() + " project refresh hello", "/dev/null"}, "", env_, 90s,
                        root_.path());
    const auto took = std::chrono::steady_clock::now() - started;
    github_->SetLatency(0ms);
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_THAT(r.Out, HasSubstr("\rRefreshing \"hello\"")) << r.Out;
    EXPECT_THAT(r.Out, HasSubstr(" issues stored")) << r.Out;
    EXPECT_THAT(r.Out, HasSubstr("Project \"hello\" refreshed successfully.\r\n  Issues changed: 150 (150 new)\r\n"))
        << r.Out;
    // Informative: how long the poll took (the latency makes it > 10 s).
    std::cout << "slow refresh took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// `daemon restart`: a stopped daemon is started, a running one replaced.
TEST_F(SyncStatusE2E, DaemonRestart) {
    WriteProjects({{"hello", "octo/hello"}});
    auto started = Ruvo({"daemon", "restart"});
    EXPECT_EQ(started.Status, 0) << started.Err;
    EXPECT_EQ(started.Out, "Daemon started.\n");
    EXPECT_TRUE(Answers());
    auto restarted = Ruvo({"daemon", "restart"});
    EXPECT_EQ(restarted.Status, 0) << restarted.Err;
    EXPECT_EQ(restarted.Out, "Daemon restarted.\n");
    EXPECT_TRUE(Answers());
    ASSERT_TRUE(WaitPolled({"hello"})) << Diagnostics();
    EXPECT_TRUE(
        WaitUntil([&] { return util::ReadFile(Tree("hello") + "/.ruvo/github/issues/open/1.md").has_value(); }));
}

}  // namespace
}  // namespace ruvo
