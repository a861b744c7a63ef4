// `ruvo daemon start|stop|status` as a user runs them: a temp home with
// configuration files written here, a shadow store seeded with item files,
// a real git working tree, the real FUSE mount.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "github/issue.hpp"
#include "store/shadow_store.hpp"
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

// Keeps only the permission bits. A path that cannot be stat'ed gives 0, which fails any
// comparison with 0700 or 0600.
mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class DaemonE2E : public ::testing::Test {
protected:
    // The layout is home/.ruvo as the base, base/.mnt as the mount, and a git working tree at
    // src/demo as the project whose .ruvo link the daemon makes.
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "*** /dev/fuse is missing: mount tests skipped ***";
        home_ = root_.path() + "/home";
        base_ = home_ + "/.ruvo";
        mount_ = base_ + "/.mnt";
        project_ = root_.path() + "/src/demo";
        ASSERT_TRUE(util::MakeDirs(project_, 0755));
        ASSERT_EQ(RunProcess({"git", "init", "-q", project_}).Status, 0);
        env_ = {{"HOME", home_}, {"RUVO_HOME", base_}, {"RUVO_SOCKET", ""}, {"RUVO_MOUNT_PATH", ""}};
        WriteConfig("");
        WriteFile("profiles.yaml", "default_profile: default\nprofiles:\n    default:\n        provider: github\n");
        WriteProjects({{"demo", "octocat/hello", "default"}});
        Seed();
    }

    // EndDaemon looks for a mount at mount_, so tests that mount elsewhere repoint mount_ and a
    // test that never mounts clears it.
    void TearDown() override { EXPECT_TRUE(testing::EndDaemon(daemon_, mount_)) << "mount left behind"; }

    // The base directory is created 0700 and every file 0600.
    void WriteFile(const std::string& name, const std::string& text) {
        ASSERT_TRUE(util::MakeDirs(base_, 0700));
        ASSERT_TRUE(util::WriteFile(base_ + "/" + name, text, 0600));
    }
    void WriteConfig(const std::string& text) { WriteFile("config.yaml", text); }

    struct ProjectSpec {
        std::string Name, Repository, Profile;
    };
    // realPath is built from mount_ at the time of the call, so mount_ must already hold the path
    // the projects should point through. For demo this gives base/.mnt/demo and a link at
    // src/demo/.ruvo. The order list repeats the specs in the same sequence.
    void WriteProjects(const std::vector<ProjectSpec>& specs) {
        std::string yaml = "projects:\n";
        std::string order = "order:\n";
        for (const auto& p : specs) {
            yaml += "    " + p.Name + ":\n        repository: " + p.Repository + "\n        realPath: " + mount_ + "/" +
                    p.Name + "\n        symlink: " + root_.path() + "/src/" + p.Name + "/.ruvo\n        profiles:\n" +
                    "            - " + p.Profile + "\n";
            order += "    - " + p.Name + "\n";
        }
        WriteFile("projects.yaml", yaml + order);
    }

    // Three issues of octocat/hello: two open, one closed.
    void Seed() {
        // Item files are written straight into the shadow store before any daemon starts. Each
        // issue gets one comment with ID 100 plus its number. The day of the creation date is
        // built from the issue number, which only works for single-digit numbers. Issue 1's body
        // holds the word the grep check looks for.
        store::ShadowStore shadow(base_ + "/shadow");
        struct Spec {
            int Number;
            const char* Title;
            const char* State;
            const char* Body;
        };
        const Spec specs[] = {{1, "Crash on start", "open", "The app crashes with a needle in the stack."},
                              {2, "Add dark mode", "open", "Please add a dark theme."},
                              {3, "Typo in README", "closed", "Fixed in #4."}};
        for (const auto& s : specs) {
            github::Issue issue;
            issue.Number = s.Number;
            issue.Title = s.Title;
            issue.State = s.State;
            issue.Body = s.Body;
            issue.Author = "octocat";
            issue.Labels = {"bug"};
            issue.CreatedAt = *util::ParseRFC3339("2026-01-0" + std::to_string(s.Number) + "T10:00:00Z");
            issue.UpdatedAt = issue.CreatedAt;
            github::Comment c;
            c.ID = 100 + s.Number;
            c.Author = "hubot";
            c.Body = "Confirmed.";
            c.CreatedAt = issue.CreatedAt;
            c.UpdatedAt = issue.CreatedAt;
            auto file = github::NewGitHubIssueItemFile(issue, {c}, "");
            ASSERT_TRUE(shadow.SetItem("github", "octocat", "hello", "issues", std::to_string(s.Number),
                                       github::EncodeItemFile(file, 2)));
        }
    }

    testing::ProcessResult Ruvo(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {RuvoBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Runs with the fixture's environment and a 30 second timeout, passing project_ as the
        // directory to run in.
        return RunProcess(argv, "", env_, 30s, project_);
    }

    void StartDaemon() {
        // The daemon runs in the background with its output in daemon.out, and its pid is kept for
        // the teardown and for WaitProcess.
        daemon_ = testing::StartProcess({RuvoBinary(), "daemon", "start"}, env_, root_.path() + "/daemon.out");
        ASSERT_GT(daemon_, 0);
    }

    // Waits until the project's link reaches the mounted issues.
    bool WaitForIssues() {
        // Polls for up to 300 × 50 ms = 15 s. A WaitProcess result of 0 or more means the daemon
        // has already exited, and then waiting longer is pointless.
        const std::string open_dir = project_ + "/.ruvo/github/issues/open";
        for (int i = 0; i < 300; ++i) {
            // Opening the directory reaches the daemon (attributes may be cached).
            if (DIR* dir = ::opendir(open_dir.c_str())) {
                ::closedir(dir);
                return true;
            }
            if (testing::WaitProcess(daemon_, 0ms) >= 0) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    bool WaitForStatus() {
        // Polls for up to 200 × 50 ms = 10 s, until status output begins "Status: running".
        for (int i = 0; i < 200; ++i) {
            if (Ruvo({"daemon", "status"}).Out.starts_with("Status: running")) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // An unreadable or missing log reads as empty, so searches in it simply find nothing.
    std::string DaemonLog() { return util::ReadFile(base_ + "/logs/daemon.log").value_or(""); }

    // Waits until the daemon's log holds `line`: the daemon writes some lines
    // only once the step they name has finished.
    bool WaitForLog(const std::string& line) {
        // Polls for up to 200 × 25 ms = 5 s.
        for (int i = 0; i < 200; ++i) {
            if (DaemonLog().find(line) != std::string::npos) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

    testing::TempDir root_;
    std::string home_, base_, mount_, project_;
    std::map<std::string, std::string> env_;
    pid_t daemon_ = -1;
};

TEST_F(DaemonE2E, ServesStoredIssuesThroughTheLinkAndStopsInOrder) {
    StartDaemon();
    ASSERT_TRUE(WaitForIssues()) << util::ReadFile(root_.path() + "/daemon.out").value_or("") << DaemonLog();

    // The buffer is zero-filled and readlink is given one byte less than its size, so the link
    // text is always NUL-terminated.
    char target[4096] = {};
    ASSERT_GT(::readlink((project_ + "/.ruvo").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), mount_ + "/demo");

    auto ls = RunProcess({"ls", project_ + "/.ruvo/github/issues/open"});
    // ls sorts its output, so the two open issues come out in number order.
    EXPECT_EQ(ls.Out, "1.md\n2.md\n");
    EXPECT_EQ(RunProcess({"ls", project_ + "/.ruvo/github/issues/closed"}).Out, "3.md\n");
    auto cat = RunProcess({"cat", project_ + "/.ruvo/github/issues/open/1.md"});
    EXPECT_EQ(cat.Status, 0);
    EXPECT_EQ(cat.Out.rfind("---\n", 0), 0u) << cat.Out;
    EXPECT_NE(cat.Out.find("Crash on start"), std::string::npos) << cat.Out;
    auto grep = RunProcess({"grep", "-rl", "needle", project_ + "/.ruvo/"});
    // Only issue 1 contains the word, so a recursive grep through the link must list exactly that
    // one file.
    EXPECT_EQ(grep.Out, project_ + "/.ruvo/github/issues/open/1.md\n") << grep.Err;
    auto index = RunProcess({"cat", project_ + "/.ruvo/github/issues/.index.json"});
    auto parsed = util::ParseJSON(index.Out);
    ASSERT_TRUE(parsed) << index.Out;
    EXPECT_EQ(parsed->size(), 3u);

    auto status = Ruvo({"daemon", "status"});
    EXPECT_EQ(status.Status, 0) << status.Err;
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < status.Out.size();) {
        const size_t nl = status.Out.find('\n', pos);
        lines.push_back(status.Out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // Six lines are expected: status, uptime, projects, subscribers, cache, and the
    // failing-projects summary.
    ASSERT_EQ(lines.size(), 6u) << status.Out;
    EXPECT_EQ(lines[0], "Status: running");
    EXPECT_EQ(lines[1].rfind("Uptime: ", 0), 0u);
    EXPECT_EQ(lines[2], "Projects: 1");
    EXPECT_EQ(lines[3], "Subscribers: 0");
    EXPECT_EQ(lines[4].rfind("Cache: 1 loaded projects, ", 0), 0u) << lines[4];
    EXPECT_NE(lines[4].find(" / 2.0 GB limit"), std::string::npos) << lines[4];
    // The profile has no credentials, so polling is off: the project fails.
    EXPECT_EQ(lines[5], "Projects: 1 (1 failing)");

    auto stop = Ruvo({"daemon", "stop"});
    EXPECT_EQ(stop.Status, 0) << stop.Err;
    EXPECT_EQ(stop.Out, "Daemon stopped.\n");
    EXPECT_EQ(testing::WaitProcess(daemon_, 30s), 0);
    EXPECT_FALSE(MountRegistered(mount_));
    // Stopping writes the path index back into the store, next to the repository's items.
    EXPECT_TRUE(util::ReadFile(base_ + "/shadow/github/octocat/hello/.path-index.json")) << "index persisted";

    EXPECT_EQ(Mode(base_ + "/logs"), 0700u);
    EXPECT_EQ(Mode(base_ + "/logs/daemon.log"), 0600u);
    const std::string log = DaemonLog();
    EXPECT_NE(log.find("msg=\"daemon started\""), std::string::npos) << log;
    EXPECT_NE(log.find("component=daemon"), std::string::npos) << log;
    EXPECT_NE(log.find("msg=\"daemon stopped gracefully\""), std::string::npos) << log;
}

// At every level of the store, from the root down to the issues directory, the test adds a
// dangling link named like an item file for id "9" and a link that points at itself. The mount
// must still list exactly the three seeded issues.
TEST_F(DaemonE2E, StrayLinksInTheStoreDoNotEmptyTheMount) {
    const std::string shadow = base_ + "/shadow";
    for (const std::string& d : {shadow, shadow + "/github/octocat", shadow + "/github/octocat/hello",
                                 shadow + "/github/octocat/hello/issues"}) {
        // EncodeID plus ".json" gives the link the name a stored item would have.
        ASSERT_EQ(::symlink((d + "/gone").c_str(), (d + "/" + store::EncodeID("9") + ".json").c_str()), 0) << d;
        ASSERT_EQ(::symlink("loop", (d + "/loop").c_str()), 0) << d;
    }
    StartDaemon();
    ASSERT_TRUE(WaitForIssues()) << util::ReadFile(root_.path() + "/daemon.out").value_or("") << DaemonLog();

    EXPECT_EQ(RunProcess({"ls", project_ + "/.ruvo/github/issues/open"}).Out, "1.md\n2.md\n");
    EXPECT_EQ(RunProcess({"ls", project_ + "/.ruvo/github/issues/closed"}).Out, "3.md\n");
    auto index = util::ParseJSON(RunProcess({"cat", project_ + "/.ruvo/github/issues/.index.json"}).Out);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), 3u);
    EXPECT_EQ(Ruvo({"daemon", "stop"}).Status, 0);
    EXPECT_EQ(testing::WaitProcess(daemon_, 30s), 0);
}

// A second start fails with exit 1 while the first daemon keeps its mount and keeps serving.
// SIGTERM must then end it with status 0 and remove the mount.
TEST_F(DaemonE2E, SecondStartIsRefusedAndSigtermStopsCleanly) {
    StartDaemon();
    ASSERT_TRUE(WaitForIssues()) << DaemonLog();
    auto second = Ruvo({"daemon", "start"});
    EXPECT_EQ(second.Status, 1);
    EXPECT_EQ(second.Err, "Error: daemon is already running\n");
    EXPECT_TRUE(MountRegistered(mount_)) << "the running daemon is undisturbed";
    EXPECT_EQ(RunProcess({"cat", project_ + "/.ruvo/github/issues/closed/3.md"}).Status, 0);

    ::kill(daemon_, SIGTERM);
    EXPECT_EQ(testing::WaitProcess(daemon_, 30s), 0);
    EXPECT_FALSE(MountRegistered(mount_));
}

// SIGKILL gives no chance to unmount, so the mount stays in the table while nothing serves it. The
// next start must clear it and mount again.
TEST_F(DaemonE2E, KilledDaemonLeavesStaleMountThatTheNextStartReplaces) {
    StartDaemon();
    ASSERT_TRUE(WaitForIssues()) << DaemonLog();
    ::kill(daemon_, SIGKILL);
    testing::WaitProcess(daemon_, 10s);
    // Attributes stay cached in the kernel, but opening a directory needs the
    // dead daemon: the stale mount answers ENOTCONN.
    DIR* dir = ::opendir((mount_ + "/demo").c_str());
    // errno is read at once, before closedir or anything else can change it.
    const int err = dir == nullptr ? errno : 0;
    if (dir != nullptr) ::closedir(dir);
    EXPECT_EQ(err, ENOTCONN);
    EXPECT_TRUE(MountRegistered(mount_)) << "the stale mount is still in the table";

    StartDaemon();
    ASSERT_TRUE(WaitForIssues()) << DaemonLog();
    EXPECT_EQ(RunProcess({"cat", project_ + "/.ruvo/github/issues/open/2.md"}).Status, 0);
    EXPECT_EQ(Ruvo({"daemon", "stop"}).Status, 0);
    EXPECT_EQ(testing::WaitProcess(daemon_, 30s), 0);
}

// A regular file as mount_path cannot be mounted on. Each of the first two foreground starts exits
// 1 with a "mount FUSE" error. The third start, run in the background, keeps going without a
// mount.
TEST_F(DaemonE2E, UnmountablePathFailsTwiceThenRunsWithoutMount) {
    const std::string blocker = root_.path() + "/not-a-dir";
    ASSERT_TRUE(util::WriteFile(blocker, "x", 0644));
    WriteConfig("mount_path: " + blocker + "\n");
    for (int i = 0; i < 2; ++i) {
        auto r = Ruvo({"daemon", "start"});
        EXPECT_EQ(r.Status, 1);
        EXPECT_EQ(r.Err.rfind("Error: mount FUSE: ", 0), 0u) << r.Err;
    }
    StartDaemon();
    ASSERT_TRUE(WaitForStatus()) << DaemonLog();
    // The third failure is logged and the daemon carries on without a mount.
    bool logged = false;
    for (int i = 0; i < 100 && !logged; ++i) {
        logged = DaemonLog().find("FUSE mount failed repeatedly, continuing without a mount") != std::string::npos;
        if (!logged) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(logged) << DaemonLog();
    EXPECT_EQ(Ruvo({"daemon", "status"}).Out.rfind("Status: running\n", 0), 0u);
    EXPECT_EQ(Ruvo({"daemon", "stop"}).Status, 0);
    EXPECT_EQ(testing::WaitProcess(daemon_, 30s), 0);
    // Cleared so the teardown does not look for a mount at the blocking file.
    mount_.clear();
}

// The link directory for ghost exists, so only its unknown profile decides the outcome. The
// project is left out of the mount, which lists demo alone. A malformed repository, in contrast,
// makes the next start fail before anything is mounted.
TEST_F(DaemonE2E, MissingProfileIsSkippedAndMalformedRepositoryStopsStart) {
    ASSERT_TRUE(util::MakeDirs(root_.path() + "/src/ghost", 0755));
    WriteProjects({{"demo", "octocat/hello", "default"}, {"ghost", "octocat/ghost", "missing"}});
    StartDaemon();
    ASSERT_TRUE(WaitForIssues()) << DaemonLog();
    EXPECT_EQ(RunProcess({"ls", mount_}).Out, "demo\n");
    EXPECT_EQ(Ruvo({"daemon", "stop"}).Status, 0);
    EXPECT_EQ(testing::WaitProcess(daemon_, 30s), 0);

    WriteProjects({{"bad", "acme", "default"}});
    auto r = Ruvo({"daemon", "start"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "Error: failed to build project mappings: project \"bad\": invalid repository format: \"acme\"\n");
    EXPECT_FALSE(MountRegistered(mount_));
}

// SIGTERM while the start-up is stuck (here opening a log file that is a FIFO
// nobody reads) ends the process promptly instead of staying pending.
TEST_F(DaemonE2E, SigtermDuringAStuckStartUpEndsIt) {
    // Opening a FIFO for writing blocks until a reader opens it. Nothing here reads it, so
    // start-up hangs while opening the log.
    const std::string fifo = root_.path() + "/log.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    WriteConfig("log_file: " + fifo + "\n");
    StartDaemon();
    // Wait until the daemon blocks in the open of the FIFO.
    const std::string wchan = "/proc/" + std::to_string(daemon_) + "/wchan";
    // Polls /proc for up to 200 × 10 ms = 2 s, until the kernel reports the process waiting in the
    // FIFO open. This makes the SIGTERM land during the stuck open and not before it.
    for (int i = 0; i < 200 && util::ReadFile(wchan).value_or("") != "wait_for_partner"; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ::kill(daemon_, SIGTERM);
    // Exit status 1 and no socket file left behind: the stuck start-up was abandoned without
    // mounting or leaving its socket.
    EXPECT_EQ(testing::WaitProcess(daemon_, 15s), 1);
    EXPECT_FALSE(MountRegistered(mount_));
    EXPECT_FALSE(std::filesystem::exists(base_ + "/ruvo.sock"));
}

// A daemon that runs out of file descriptors (80 idle clients against a limit
// of 64) keeps serving: accepting backs off, the failure is logged without
// flooding the log, and once the clients have gone the daemon answers again.
TEST_F(DaemonE2E, RunningOutOfDescriptorsDoesNotEndTheDaemon) {
    // prlimit caps the daemon's descriptor limit at 64 before it starts, so the 80 connections
    // below exhaust it.
    daemon_ = testing::StartProcess({"prlimit", "--nofile=64", RuvoBinary(), "daemon", "start"}, env_,
                                    root_.path() + "/daemon.out");
    ASSERT_GT(daemon_, 0);
    ASSERT_TRUE(WaitForIssues()) << DaemonLog();
    const std::string sock = base_ + "/ruvo.sock";
    std::vector<int> clients;
    for (int i = 0; i < 80; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
        clients.push_back(fd);
    }
    const std::string limited =
        "level=WARN msg=\"accept connection\" component=ipc error=\"Too many open files\" retry_in=100ms";
    bool logged = false;
    for (int i = 0; i < 200 && !logged; ++i) {
        logged = DaemonLog().find(limited) != std::string::npos;
        if (!logged) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(logged) << DaemonLog();
    // Several back-off periods pass; the daemon must still be running, and the warning count below
    // shows whether it logged once per period or once per failed accept.
    std::this_thread::sleep_for(500ms);  // several back-off periods
    EXPECT_LT(testing::WaitProcess(daemon_, 0ms), 0) << "the daemon ended";
    for (int fd : clients) ::close(fd);

    EXPECT_TRUE(WaitForStatus()) << DaemonLog();
    size_t records = 0;
    const std::string log = DaemonLog();
    // Counts every occurrence by resuming the search one character past the last match.
    for (size_t pos = log.find(limited); pos != std::string::npos; pos = log.find(limited, pos + 1)) ++records;
    // At most 2 records are allowed; more would mean the failure is logged more often than once
    // per interval.
    EXPECT_LE(records, 2u) << "the failure is logged at most once per interval";
    EXPECT_EQ(Ruvo({"daemon", "stop"}).Status, 0);
    EXPECT_EQ(testing::WaitProcess(daemon_, 30s), 0);
}

// A mount_path that is a symbolic link: the daemon mounts at the link's
// target (where the kernel shows the mount), serves through the link, and
// after a kill -9 the next start finds the dead mount at the target, clears
// it and mounts again.
TEST_F(DaemonE2E, ALinkedMountPathIsMountedAtItsTarget) {
    const std::string target = root_.path() + "/target";
    const std::string link = root_.path() + "/mlink";
    ASSERT_TRUE(util::MakeDirs(target, 0755));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    WriteConfig("mount_path: " + link + "\n");
    // WriteProjects builds realPath from mount_, so for now mount_ holds the link, and the
    // projects point through the link, not at the target.
    mount_ = link;
    WriteProjects({{"demo", "octocat/hello", "default"}});
    mount_ = target;  // where the kernel shows the mount, and where the teardown looks

    StartDaemon();
    ASSERT_TRUE(WaitForIssues()) << util::ReadFile(root_.path() + "/daemon.out").value_or("") << DaemonLog();
    EXPECT_TRUE(MountRegistered(target));
    EXPECT_NE(DaemonLog().find("msg=\"the mount path leads elsewhere, mounting at its target\" component=fuse path=" +
                               link + " target=" + target),
              std::string::npos)
        << DaemonLog();
    EXPECT_EQ(RunProcess({"ls", link + "/demo/github/issues/open"}).Out, "1.md\n2.md\n");

    ::kill(daemon_, SIGKILL);
    testing::WaitProcess(daemon_, 10s);
    // After the kill the dead mount is registered at the target, not at the link, which is why
    // mount_ was repointed.
    EXPECT_TRUE(MountRegistered(target)) << "the dead mount is still in the table";
    StartDaemon();
    ASSERT_TRUE(WaitForIssues()) << util::ReadFile(root_.path() + "/daemon.out").value_or("") << DaemonLog();
    EXPECT_EQ(RunProcess({"cat", project_ + "/.ruvo/github/issues/closed/3.md"}).Status, 0);
    auto stop = Ruvo({"daemon", "stop"});
    EXPECT_EQ(stop.Status, 0) << stop.Err;
    EXPECT_EQ(testing::WaitProcess(daemon_, 30s), 0);
    EXPECT_FALSE(MountRegistered(target));
    // After a clean stop the link opens normally, so the earlier dead mount at its target was
    // cleared.
    DIR* dir = ::opendir(link.c_str());
    EXPECT_NE(dir, nullptr) << "a dead mount at the target: " << std::strerror(errno);
    if (dir != nullptr) ::closedir(dir);
}

// After three failed starts the daemon runs without a mount; once the mount
// point is usable, a configuration reload mounts it, and that mount counts
// like any other: the attempts record is reset and the links are made.
TEST_F(DaemonE2E, AReloadMountsAfterFailedStartsAndResetsTheRecord) {
    // The mount path starts out as a regular file, so the first two starts fail, and the third
    // runs degraded, logging the repeated-failure message.
    const std::string blocker = root_.path() + "/not-a-dir";
    ASSERT_TRUE(util::WriteFile(blocker, "x", 0644));
    WriteConfig("mount_path: " + blocker + "\n");
    mount_ = blocker;
    WriteProjects({{"demo", "octocat/hello", "default"}});
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Ruvo({"daemon", "start"}).Status, 1);
    StartDaemon();
    ASSERT_TRUE(WaitForStatus()) << DaemonLog();
    bool degraded = false;
    for (int i = 0; i < 100 && !degraded; ++i) {
        degraded = DaemonLog().find("FUSE mount failed repeatedly, continuing without a mount") != std::string::npos;
        if (!degraded) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(degraded) << DaemonLog();

    // Removing the blocking file frees the path for the reload to mount on. The old .ruvo link is
    // removed so that finding it again proves the reload made the links.
    ASSERT_EQ(::unlink(blocker.c_str()), 0);
    ::unlink((project_ + "/.ruvo").c_str());
    WriteProjects({{"demo", "octocat/hello", "default"}});  // the watcher reloads
    ASSERT_TRUE(WaitForIssues()) << DaemonLog();
    EXPECT_TRUE(MountRegistered(blocker));
    // The line is written once the mount is recorded and the links are made.
    ASSERT_TRUE(WaitForLog("msg=\"FUSE mounted by a configuration reload\"")) << DaemonLog();
    // After the mount from the reload, the attempts record shows zero consecutive failures and no
    // longer has a last_reason key.
    auto record = util::ParseJSON(util::ReadFile(base_ + "/mount-attempts.json").value_or(""));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["consecutive_failures"], 0) << record->dump();
    EXPECT_EQ((*record).contains("last_reason"), false) << record->dump();

    EXPECT_EQ(Ruvo({"daemon", "stop"}).Status, 0);
    EXPECT_EQ(testing::WaitProcess(daemon_, 30s), 0);
}

// A reload with a shell inside the mount (its working directory there) swaps
// the tree in place: no unmount, no EBUSY, the new project is there at once,
// even for a name the kernel had cached as missing, and the shell's
// directory still works. Stopping with the shell still inside detaches the
// mount, and `daemon stop` says so.
TEST_F(DaemonE2E, AReloadWithAReaderInsideTheMountKeepsTheMount) {
    StartDaemon();
    ASSERT_TRUE(WaitForIssues()) << DaemonLog();
    const std::string inside = mount_ + "/demo/github";
    // The shell changes into the mount and then replaces itself with sleep, so the process keeps
    // its working directory inside the mount and holds the mount busy.
    const pid_t shell =
        testing::StartProcess({"sh", "-c", "cd " + inside + " && exec sleep 120"}, {}, root_.path() + "/shell.out");
    ASSERT_GT(shell, 0);
    // The destructor kills and reaps the shell even when an ASSERT leaves the test early.
    struct Reaper {
        pid_t PID;
        ~Reaper() {
            ::kill(PID, SIGKILL);
            testing::WaitProcess(PID, 5s);
        }
    } reaper{shell};
    const std::string cwd = "/proc/" + std::to_string(shell) + "/cwd";
    // Reads the shell's working directory from /proc, or returns an empty string when the read
    // fails.
    auto cwdOf = [&] {
        char buf[4096] = {};
        const ssize_t n = ::readlink(cwd.c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    for (int i = 0; i < 200 && cwdOf() != inside; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(cwdOf(), inside);

    struct stat st {};
    // This failed lookup makes the kernel cache "other" as missing, so seeing it later shows the
    // reload cleared that cached miss.
    ASSERT_NE(::stat((mount_ + "/other").c_str(), &st), 0) << "not there yet: the kernel caches the miss";
    ASSERT_TRUE(util::MakeDirs(root_.path() + "/src/other", 0755));
    WriteProjects({{"demo", "octocat/hello", "default"}, {"other", "octocat/other", "default"}});
    std::string listing;
    // Polls for up to 300 × 50 ms = 15 s, until the reload shows both projects.
    for (int i = 0; i < 300 && listing != "demo\nother\n"; ++i) {
        listing = RunProcess({"ls", mount_}).Out;
        if (listing != "demo\nother\n") std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(listing, "demo\nother\n") << DaemonLog();
    // The listing shows the new tree as soon as it is swapped in; the kernel
    // is told to forget its cached names just after, and the log says when.
    ASSERT_TRUE(WaitForLog("msg=\"FUSE tree updated\" projects=2")) << DaemonLog();
    EXPECT_EQ(::stat((mount_ + "/other").c_str(), &st), 0) << "the reload made the kernel forget the miss";
    EXPECT_EQ(RunProcess({"ls", cwd + "/issues/open"}).Out, "1.md\n2.md\n") << "the shell's directory still works";
    EXPECT_EQ(RunProcess({"ls", project_ + "/.ruvo/github/issues/closed"}).Out, "3.md\n");
    std::string log = DaemonLog();
    EXPECT_NE(log.find("msg=\"FUSE tree updated\" projects=2"), std::string::npos) << log;
    // None of these messages may appear: the reload must have swapped the tree in place without
    // any unmount or remount attempt.
    for (const char* absent : {"FUSE unmounted", "OS-level umount also failed", "failed to remount FUSE",
                               "failed to mount FUSE", "host.Unmount() failed"}) {
        EXPECT_EQ(log.find(absent), std::string::npos) << absent << "\n" << log;
    }

    auto stop = Ruvo({"daemon", "stop"});
    // With the shell still inside, the stop prints its usual line but exits 1, reports the detach
    // on standard error, and the daemon itself also exits 1. The mount is still gone from the
    // table afterwards.
    EXPECT_EQ(stop.Status, 1);
    EXPECT_EQ(stop.Out, "Daemon stopped.\n");
    EXPECT_EQ(stop.Err, "Error: the mount at " + mount_ + " was busy and has been detached\n");
    EXPECT_EQ(testing::WaitProcess(daemon_, 30s), 1);
    EXPECT_FALSE(MountRegistered(mount_));
}

// With no daemon, status still succeeds and reports stopped, while stop exits 1 because it cannot
// connect to the socket.
TEST_F(DaemonE2E, CommandsWithoutADaemon) {
    auto status = Ruvo({"daemon", "status"});
    EXPECT_EQ(status.Status, 0);
    EXPECT_EQ(status.Out, "Status: stopped\n");
    auto stop = Ruvo({"daemon", "stop"});
    EXPECT_EQ(stop.Status, 1);
    EXPECT_EQ(stop.Err.rfind("Error: daemon is not running: connect to daemon: ", 0), 0u) << stop.Err;
}

}  // namespace
}  // namespace ruvo
