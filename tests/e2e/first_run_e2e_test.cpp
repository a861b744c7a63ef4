// A new user's first run and daily use, driven as a user drives them: the
// built executable in a temp home, prompts answered through a terminal
// (a pty), the sample GitHub server on 127.0.0.1, a fake systemctl first on
// PATH, real git working trees and worktrees, and the real FUSE mount of a
// daemon started with `daemon start --detach`.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/github_server.hpp"
#include "support/keyring.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::MountRegistered;
using ::testing::Not;
using testing::RunProcess;
using testing::RuvoBinary;

constexpr const char* kToken = testing::SampleGitHubServer::kToken;

// Returns the permission bits, including setuid, setgid and sticky (07777 mask), so a regular file
// with st_mode 0100600 gives 0600. A path that cannot be stat'ed gives 0, so a missing file fails
// an expected 0600 rather than passing by accident.
mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names a directory lists.
std::set<std::string> List(const std::string& dir) {
    // Includes "." and ".." as well. A directory that cannot be opened, such as a mount that is
    // not up yet, yields an empty set rather than an error, so callers can simply poll.
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

// Each test gets a fresh temp root holding bin/, state/, home/ and later the clones, plus its own
// sample GitHub server. env_ is the whole environment every ruvo, git and shell child sees, and
// daemonPid_ links a detached daemon to TearDown.
class FirstRunE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Needed only to find the fake systemctl script in the source tree.
        const char* src = std::getenv("RUVO_SOURCE_DIR");
        ASSERT_NE(src, nullptr) << "RUVO_SOURCE_DIR is not set";
        // This bin/ goes first on PATH in env_ below, so the copied fake systemctl shadows the
        // real one. The keyring test also drops an xdg-open stub here.
        ASSERT_TRUE(util::MakeDirs(root_ / "bin", 0755));
        std::filesystem::copy_file(std::string(src) + "/tests/support/fake-systemctl", root_ / "bin/systemctl");
        // Passed to the fake as FAKE_SYSTEMCTL_STATE. Tests create state/reload-fails in it to
        // make loading the service fail.
        ASSERT_TRUE(util::MakeDirs(root_ / "state", 0755));
        home_ = root_ / "home";
        // These are the default locations under HOME that the tests expect ruvo to use, since
        // RUVO_HOME and RUVO_MOUNT_PATH get empty values below.
        base_ = home_ + "/.ruvo";
        mount_ = base_ + "/.mnt";
        ASSERT_TRUE(util::MakeDirs(home_, 0755));
        // An empty DBUS_SESSION_BUS_ADDRESS keeps every test off any session keyring except the
        // keyring test, which overwrites it. The GIT_CONFIG_* pair keeps git from reading the
        // host's configuration. XDG_CONFIG_HOME fixes the global gitignore path the init prompt
        // names. In the PATH entry, `/` binds before `+`, giving "<root>/bin:" followed by the
        // caller's PATH, or /usr/bin:/bin when PATH is unset.
        env_ = {{"HOME", home_},
                {"RUVO_HOME", ""},
                {"RUVO_SOCKET", ""},
                {"RUVO_MOUNT_PATH", ""},
                {"DBUS_SESSION_BUS_ADDRESS", ""},
                {"RUVO_GITHUB_API_URL", github_.URL()},
                {"RUVO_GITHUB_URL", github_.URL()},
                {"RUVO_OAUTH_CLIENT_ID", ""},
                {"XDG_CONFIG_HOME", home_ + "/.config"},
                {"XDG_RUNTIME_DIR", root_ / "run"},
                {"GIT_CONFIG_NOSYSTEM", "1"},
                {"GIT_CONFIG_GLOBAL", home_ + "/.gitconfig"},
                {"FAKE_SYSTEMCTL_STATE", root_ / "state"},
                {"TERM", "dumb"},
                {"PATH", root_ / "bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
        // The tests expect these to become numbers 1 to 4 in order: 1 and 2 open, 3 closed, and 4
        // a pull request. Every body contains "needle", so the grep in the first test must hit all
        // four.
        github_->AddIssue("octocat", "hello", {.Title = "Crash on start", .Body = "A needle in the stack."});
        github_->AddIssue("octocat", "hello", {.Title = "Add dark mode", .Body = "Please, a needle-free theme."});
        const int64_t closed =
            github_->AddIssue("octocat", "hello", {.Title = "Typo in README", .Body = "Found a needle here."});
        ASSERT_TRUE(github_->CloseIssue("octocat", "hello", closed));
        // PullRequest makes number 4 appear under pulls/, not issues/.
        github_->AddIssue("octocat", "hello", {.Title = "A pull request", .Body = "needle", .PullRequest = true});
    }

    void TearDown() override {
        // A detached daemon is no child of ours: stop it as a user would,
        // and make sure of it.
        if (daemonPid_ > 0) {
            Ruvo({"daemon", "stop"});
            // Polls kill(pid, 0), which only tests that the pid exists, up to 300 × 50 ms = 15 s.
            // After that it falls back to SIGKILL.
            for (int i = 0; i < 300 && ::kill(daemonPid_, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
            if (::kill(daemonPid_, 0) == 0) ::kill(daemonPid_, SIGKILL);
        }
        // Lazy-unmounts anything still mounted, so a daemon that died or was killed does not leave
        // a FUSE mount on the temp root before it is deleted.
        if (MountRegistered(mount_)) RunProcess({"fusermount", "-u", "-z", mount_});
    }

    // Runs the built binary non-interactively with env_ as it stands at the call, so variables a
    // test adds later (WORK_TOKEN) are seen. `input` is piped to stdin, the timeout is 60 s, and
    // an empty cwd means the temp home.
    testing::ProcessResult Ruvo(const std::vector<std::string>& args, const std::string& input = "",
                                const std::string& cwd = "") {
        std::vector<std::string> argv = {RuvoBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, input, env_, 60s, cwd.empty() ? home_ : cwd);
    }

    // Like Ruvo, but attached to a pseudo-terminal: each step pairs an expected prompt with the
    // keys to type, and the whole run is limited to 90 s.
    testing::PtyResult Pty(const std::vector<std::string>& args, const std::string& cwd,
                           const std::vector<testing::PtyStep>& steps) {
        std::vector<std::string> argv = {RuvoBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::RunInPty(argv, env_, cwd, steps, 90s);
    }

    // Uses EXPECT rather than ASSERT, so a failing git command records a failure and the test goes
    // on. Returns git's stdout.
    std::string Git(const std::vector<std::string>& args, const std::string& cwd) {
        std::vector<std::string> argv = {"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = RunProcess(argv, "", env_, 30s, cwd);
        EXPECT_EQ(r.Status, 0) << r.Err;
        return r.Out;
    }

    // A working tree of octocat/hello with one commit (worktrees need one).
    std::string Clone(const std::string& name) {
        const std::string dir = root_ / name;
        EXPECT_TRUE(util::MakeDirs(dir, 0755));
        Git({"init", "-q", "-b", "main"}, dir);
        // The origin URL is only recorded, never fetched. It is what the tests expect ruvo to map
        // to octocat/hello on the sample server.
        Git({"remote", "add", "origin", "https://github.com/octocat/hello.git"}, dir);
        // The identity is passed inline because the temp home's global git config is empty. The
        // empty commit gives `worktree add` a HEAD to check out.
        Git({"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "init"},
            dir);
        return dir;
    }

    // `daemon start --detach`: returns once the tree is mounted.
    void StartDetached() {
        auto r = Ruvo({"daemon", "start", "--detach"});
        // On failure it prints the daemon log as well, since the daemon's own reason is written
        // there.
        ASSERT_EQ(r.Status, 0) << r.Out << r.Err << util::ReadFile(base_ + "/logs/daemon.log").value_or("");
        std::smatch m;
        // The pid is taken from "(pid N)" in stdout. It is the only handle TearDown has on a
        // process that is not our child.
        ASSERT_TRUE(std::regex_search(r.Out, m, std::regex(R"(\(pid (\d+)\))"))) << r.Out;
        daemonPid_ = std::stoi(m[1]);
        EXPECT_THAT(r.Out, HasSubstr("  Mount: " + mount_ + "\n  Log: " + base_ + "/logs/daemon.log\n"));
        // Returned only after start-up: the mount is there already.
        EXPECT_TRUE(MountRegistered(mount_));
    }

    // Waits (on listings, never on a lookup of a missing name) until the
    // tree lists `names` in the open directory.
    bool WaitForOpen(const std::string& tree, const std::set<std::string>& names,
                     const std::string& service = "issues") {
        // 1800 × 50 ms = 90 s.
        for (int i = 0; i < 1800; ++i) {  // 90 s: generous on a loaded machine
            auto listed = List(tree + "/.ruvo/github/" + service + "/open");
            if (std::includes(listed.begin(), listed.end(), names.begin(), names.end())) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    testing::TempDir root_;
    testing::SampleGitHubServer github_;
    std::string home_, base_, mount_;
    std::map<std::string, std::string> env_;
    // A value of -1 means no detached daemon was started, so TearDown neither stops nor kills
    // anything.
    pid_t daemonPid_ = -1;
};

// From nothing to readable issues: init with a token typed at the terminal,
// `ruvo` in a tree, `daemon start --detach`, read through .ruvo, and the
// rules text's own commands run as written.
TEST_F(FirstRunE2E, NewUserFromNothingToReadableIssues) {
    // No user bus here: the service cannot be loaded.
    ASSERT_TRUE(util::WriteFile(root_ / "state/reload-fails", "", 0644));

    // Typed keys end in \r as at a real terminal. The second step presses Enter alone to take the
    // default Y.
    auto init = Pty({"init", "--with-token"}, home_,
                    {{"Paste your GitHub token (input is hidden): ", std::string(kToken) + "\r"},
                     {"Add .ruvo to the global gitignore (" + home_ + "/.config/git/ignore)? [Y/n]: ", "\r"}});
    ASSERT_EQ(init.Status, 0) << init.Transcript;
    EXPECT_EQ(init.Unmatched, "") << init.Transcript;
    // The token prompt hides input, so the typed token must not come back in the pty transcript.
    EXPECT_THAT(init.Transcript, Not(HasSubstr(kToken))) << "the token was echoed";
    EXPECT_THAT(init.Transcript, HasSubstr("Token accepted.\r\nGitHub user: octocat\r\n"));
    // Caused by state/reload-fails above: init still succeeds, but it ends by pointing to the
    // detached start instead.
    EXPECT_THAT(init.Transcript, HasSubstr("Warning: failed to register service: "));
    EXPECT_THAT(init.Transcript, EndsWith("ruvo is set up, but its daemon is not running. Start it in the background "
                                          "with:\r\n  ruvo daemon start --detach\r\nthen run 'ruvo register' in a git "
                                          "repository to get started.\r\n"));
    // The failed install left nothing behind.
    EXPECT_FALSE(std::filesystem::exists(home_ + "/.config/systemd/user/ruvo.service"));
    // The file holds the token, so only the owner may read it.
    EXPECT_EQ(Mode(base_ + "/profiles.yaml"), 0600u);
    const std::string profiles = util::ReadFile(base_ + "/profiles.yaml").value_or("");
    EXPECT_THAT(profiles, HasSubstr("auth_method: token\n"));
    EXPECT_THAT(profiles, HasSubstr("github_user: octocat\n"));

    const std::string tree = Clone("hello");
    // A bare `ruvo` with no arguments, run inside the tree, registers it. "n" declines the rules
    // prompt.
    auto reg = Pty({}, tree, {{"Generate AI assistant rules? [Y/n]: ", "n\r"}});
    ASSERT_EQ(reg.Status, 0) << reg.Transcript;
    EXPECT_THAT(reg.Transcript, HasSubstr("Project \"hello\" registered successfully.\r\n"));

    StartDetached();
    ASSERT_TRUE(WaitForOpen(tree, {"1.md", "2.md"})) << util::ReadFile(base_ + "/logs/daemon.log").value_or("");
    // Number 4 is a pull request, so it appears under pulls/ and is waited for separately.
    ASSERT_TRUE(WaitForOpen(tree, {"4.md"}, "pulls")) << util::ReadFile(base_ + "/logs/daemon.log").value_or("");

    // The rules text's commands, as written there, with their placeholders
    // filled in.
    auto rules = Ruvo({"rules", "--print"});
    ASSERT_EQ(rules.Status, 0);
    // These exact strings must appear in backticks in the rules text. They are then run through sh
    // after filling the placeholder, so the rules and the mount cannot drift apart.
    const std::string readCmd = "cat .ruvo/github/issues/{number}.md";
    const std::string searchCmd = "grep -r PATTERN .ruvo/";
    ASSERT_THAT(rules.Out, HasSubstr("`" + readCmd + "`"));
    ASSERT_THAT(rules.Out, HasSubstr("`" + searchCmd + "`"));
    ASSERT_THAT(rules.Out, HasSubstr("Pull requests live under `pulls/`"));
    // Runs in the tree so the relative .ruvo/ paths go through the project's symlink into the
    // mount.
    auto sh = [&](const std::string& command) { return RunProcess({"sh", "-c", command}, "", env_, 30s, tree); };

    for (const auto& [number, title] :
         std::map<std::string, std::string>{{"1", "Crash on start"}, {"3", "Typo in README"}}) {
        // The number-only path works for closed issue 3 as well as open issue 1: the path carries
        // no state.
        auto r = sh(std::regex_replace(readCmd, std::regex("\\{number\\}"), number));
        EXPECT_EQ(r.Status, 0) << number << r.Err;
        EXPECT_THAT(r.Out, HasSubstr("title: " + title + "\n")) << number;
    }
    auto pr = sh(std::regex_replace(readCmd, std::regex("\\{number\\}"), "4"));
    // Number 4 exists only under pulls/, so issues/4.md is not found and cat fails.
    EXPECT_NE(pr.Status, 0) << "a pull request has no issue file";

    // The search finds each issue and pull request once: no state-free twin,
    // no index.
    auto found = sh(std::regex_replace(searchCmd, std::regex("PATTERN"), "-l needle"));
    EXPECT_EQ(found.Status, 0) << found.Err;
    std::vector<std::string> files;
    std::istringstream lines(found.Out);
    for (std::string line; std::getline(lines, line);) files.push_back(line);
    std::sort(files.begin(), files.end());
    // The state-free issues/{number}.md paths readable above do not show up here, so recursive
    // search reports each item once.
    EXPECT_EQ(files, (std::vector<std::string>{".ruvo/github/issues/closed/3.md", ".ruvo/github/issues/open/1.md",
                                               ".ruvo/github/issues/open/2.md", ".ruvo/github/pulls/open/4.md"}));
}

// Token profiles by command: standard input, a variable, a command; each
// checked with GitHub before anything is written.
TEST_F(FirstRunE2E, TokenProfilesByCommand) {
    // Without a client ID, help and the error lead to the token path.
    auto help = Ruvo({"init", "--help"});
    // RUVO_OAUTH_CLIENT_ID is empty in env_, so the help text and plain `init` both lead to the
    // --with-token path.
    EXPECT_THAT(help.Out, HasSubstr("Initialize ruvo by setting up configuration files and authenticating with "
                                    "GitHub.\n\nWith a personal access token"));
    auto noID = Ruvo({"init"});
    EXPECT_EQ(noID.Status, 1);
    EXPECT_THAT(noID.Err, HasSubstr("ruvo init --with-token"));
    // Failing for lack of a client ID writes no configuration.
    EXPECT_FALSE(std::filesystem::exists(base_ + "/config.yaml"));

    // A token GitHub refuses writes nothing and is never shown.
    auto bad = Ruvo({"init", "--with-token"}, "ghp_notatoken\n");
    EXPECT_EQ(bad.Status, 1);
    // The sample server answers an unknown token with 401, and stderr must be exactly this single
    // line, without the token.
    EXPECT_EQ(bad.Err, "Error: failed to verify token: GitHub API returned status 401\n");
    EXPECT_THAT(bad.Out + bad.Err, Not(HasSubstr("ghp_notatoken")));
    EXPECT_FALSE(std::filesystem::exists(base_ + "/profiles.yaml"));

    // Piped: the token, then the answer to the gitignore question.
    auto init = Ruvo({"init", "--with-token"}, std::string(kToken) + "\nn\n");
    ASSERT_EQ(init.Status, 0) << init.Err;
    EXPECT_THAT(init.Out, Not(HasSubstr(kToken)));
    // Without reload-fails the fake systemctl accepts the unit, so this run installs and starts
    // the service.
    EXPECT_THAT(init.Out, EndsWith("Service installed successfully.\nService started.\n\nruvo is ready to use! The "
                                   "daemon runs as a user service, now and at every login.\nRun 'ruvo register' in a "
                                   "git repository to get started.\n"));

    // A second account. With no --name, profiles created from this token are named after its user,
    // monalisa.
    github_->AddToken("ghp_worktoken", "monalisa");
    env_["WORK_TOKEN"] = "ghp_worktoken";
    struct Case {
        std::vector<std::string> Args;
        std::string Input, Status, Message;
    };
    // Status is kept as a string to print cleanly in the failure message. The fourth case repeats
    // the first without --name and collides on "monalisa". The last case gives two token sources
    // at once, and only the "Error: " prefix is pinned for it.
    const Case cases[] = {
        {{"profile", "add", "--token-env", "WORK_TOKEN"}, "", "0", "Profile \"monalisa\" added successfully.\n"},
        {{"profile", "add", "--name", "cmd", "--token-command", "printf '%s' \"$WORK_TOKEN\""},
         "",
         "0",
         "Profile \"cmd\" added successfully.\n"},
        {{"profile", "add", "--name", "piped", "--with-token"},
         "ghp_worktoken",
         "0",
         "Profile \"piped\" added successfully.\n"},
        {{"profile", "add", "--token-env", "WORK_TOKEN"},
         "",
         "1",
         "Error: profile \"monalisa\" already exists. Use --name to choose another name\n"},
        {{"profile", "add", "--name", "x", "--token-env", "NO_SUCH_VARIABLE"},
         "",
         "1",
         "Error: environment variable NO_SUCH_VARIABLE is not set or empty\n"},
        {{"profile", "add", "--name", "x", "--with-token"}, "\n", "1", "Error: no token given on standard input\n"},
        {{"profile", "add", "--name", "x", "--with-token", "--token-env", "WORK_TOKEN"}, "", "1", "Error: "},
    };
    for (const auto& c : cases) {
        auto r = Ruvo(c.Args, c.Input);
        EXPECT_EQ(std::to_string(r.Status), c.Status) << c.Args.back() << r.Err;
        // Success messages go to stdout and errors to stderr, so the stream checked depends on the
        // expected status.
        EXPECT_THAT(c.Status == "0" ? r.Out : r.Err, HasSubstr(c.Message)) << c.Args.back();
    }
    auto list = Ruvo({"profile", "list", "--csv"});
    // Rows are sorted by profile name. The columns hold the name, "github", the GitHub user, the
    // token source, and a * on the profile made by init only.
    EXPECT_EQ(list.Out,
              "cmd,github,monalisa,token_command,\nmonalisa,github,monalisa,env,\noctocat,github,octocat,token,*\n"
              "piped,github,monalisa,token,\n");
    const std::string profiles = util::ReadFile(base_ + "/profiles.yaml").value_or("");
    EXPECT_THAT(profiles, HasSubstr("env_var: WORK_TOKEN\n"));
    EXPECT_THAT(profiles, HasSubstr("WORK_TOKEN"));
    // A token from stdin is stored in the file itself, unlike the env and command profiles, which
    // store how to get the token.
    EXPECT_THAT(profiles, HasSubstr("token: ghp_worktoken\n"));  // the piped one, in the owner-only file
    EXPECT_EQ(Mode(base_ + "/profiles.yaml"), 0600u);
}

// Worktrees share one project; commands work from any subdirectory;
// unregistering a tree removes only its link.
TEST_F(FirstRunE2E, WorktreesShareOneProjectFromAnySubdirectory) {
    ASSERT_EQ(Ruvo({"init", "--with-token"}, std::string(kToken) + "\nn\n").Status, 0);
    const std::string main = Clone("hello");
    const std::string wt = root_ / "hello-wt";
    // A linked worktree of the main clone, sharing its origin remote and so the same repository.
    Git({"worktree", "add", "-q", wt}, main);
    // A nested directory so later commands can be run below the worktree root.
    ASSERT_TRUE(util::MakeDirs(wt + "/docs/api", 0755));

    // Two "n" lines answer whatever yes/no prompts registration asks.
    ASSERT_EQ(Ruvo({"register"}, "n\nn\n", main).Status, 0);
    // The bare command in a second tree of the same repository links it to the existing project
    // instead of making another.
    auto second = Ruvo({}, "n\nn\n", wt);
    ASSERT_EQ(second.Status, 0) << second.Err;
    EXPECT_THAT(second.Out, HasSubstr("Working tree linked to project \"hello\", which already mirrors this "
                                      "repository.\n  Repository: octocat/hello\n  Symlink: " +
                                      wt + "/.ruvo\n"));
    const std::string projects = util::ReadFile(base_ + "/projects.yaml").value_or("");
    // The worktree's link is recorded as an extra symlink of the one project.
    EXPECT_THAT(projects, HasSubstr("extra_symlinks:\n            - " + wt + "/.ruvo\n"));
    // A trailing slash on the directory still matches the registered worktree.
    auto again = Ruvo({"register"}, "n\nn\n", wt + "/");
    EXPECT_THAT(again.Err, HasSubstr("this directory is already registered as project \"hello\""));

    // One project; MOUNT_PATH is where the links point.
    auto list = Ruvo({"project", "list", "--tsv"});
    // One project row. The mount path under mount_ appears twice, and the last column is the main
    // tree's link only.
    EXPECT_EQ(list.Out, "hello\toctocat/hello\t" + mount_ + "/hello\t" + mount_ + "/hello\t" + main + "/.ruvo\n");

    StartDetached();
    for (const auto& tree : {main, wt}) {
        ASSERT_TRUE(WaitForOpen(tree, {"1.md"})) << tree;
        // Reading through each tree's .ruvo shows the same mounted project.
        EXPECT_THAT(util::ReadFile(tree + "/.ruvo/github/issues/1.md").value_or(""), HasSubstr("Crash on start"));
    }
    // From a subdirectory of the worktree.
    auto refresh = Ruvo({"refresh"}, "", wt + "/docs/api");
    EXPECT_EQ(refresh.Status, 0) << refresh.Err;
    EXPECT_THAT(refresh.Out, HasSubstr("Project \"hello\" refreshed"));

    auto unreg = Ruvo({"unregister"}, "", wt + "/docs");
    ASSERT_EQ(unreg.Status, 0) << unreg.Err;
    EXPECT_EQ(unreg.Out,
              "Symlink removed.\nWorking tree unregistered from project \"hello\".\n  Repository: octocat/hello\n"
              "  The project stays registered for its other 1 working tree(s).\n");
    struct stat st {};
    // lstat examines the link itself, not its target: the worktree's link is gone while the main
    // tree's link remains.
    EXPECT_NE(::lstat((wt + "/.ruvo").c_str(), &st), 0);
    EXPECT_EQ(::lstat((main + "/.ruvo").c_str(), &st), 0);
    // With its only extra link removed, the extra_symlinks key disappears from projects.yaml
    // altogether.
    EXPECT_THAT(util::ReadFile(base_ + "/projects.yaml").value_or(""), Not(HasSubstr("extra_symlinks")));
    EXPECT_EQ(Ruvo({"refresh"}, "", wt).Err, "Error: this directory is not registered as a project\n");

    // The last tree takes the project with it.
    unreg = Ruvo({"unregister"}, "", main);
    ASSERT_EQ(unreg.Status, 0) << unreg.Err;
    EXPECT_EQ(unreg.Out,
              "Symlink removed.\nProject \"hello\" unregistered successfully.\n  Repository: "
              "octocat/hello\n");
    EXPECT_EQ(Ruvo({"project", "list", "--tsv"}).Out, "");
}

// `daemon start --detach` fails with the daemon's own error, and refuses a
// second daemon.
TEST_F(FirstRunE2E, DetachedStartReportsFailures) {
    ASSERT_EQ(Ruvo({"init", "--with-token"}, std::string(kToken) + "\nn\n").Status, 0);
    // The daemon cannot start on a mount point that is a file.
    ASSERT_TRUE(util::WriteFile(base_ + "/config.yaml", "mount_path: " + root_ / "file\n", 0644));
    ASSERT_TRUE(util::WriteFile(root_ / "file", "", 0644));
    auto r = Ruvo({"daemon", "start", "--detach"});
    EXPECT_EQ(r.Status, 1);
    // The detached start reports the daemon's failure and where its log is, rather than only a
    // status.
    EXPECT_THAT(r.Err, HasSubstr("Error: daemon failed to start: "));
    EXPECT_THAT(r.Err, HasSubstr("(log: " + base_ + "/logs/daemon.log)"));

    // Replacing the whole file drops mount_path, so the default mount_ that StartDetached checks
    // applies again.
    ASSERT_TRUE(util::WriteFile(base_ + "/config.yaml", "log_level: info\n", 0644));
    StartDetached();
    // The daemon from StartDetached is still running, so a second start is refused with exactly
    // this message.
    r = Ruvo({"daemon", "start", "--detach"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "Error: daemon is already running\n");
}

// Mended faults: a service install the manager cannot load leaves nothing;
// settings errors name the file and line in words.
TEST_F(FirstRunE2E, ServiceInstallThatFailsRemovesWhatItWrote) {
    // Makes the fake systemctl fail, as if no user service manager could load the unit.
    ASSERT_TRUE(util::WriteFile(root_ / "state/reload-fails", "", 0644));
    auto r = Ruvo({"service", "install"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_THAT(r.Err, HasSubstr("daemon-reload"));
    EXPECT_FALSE(std::filesystem::exists(home_ + "/.config/systemd/user/ruvo.service"));
    // is_symlink is used because the enablement would be a link in default.target.wants.
    EXPECT_FALSE(std::filesystem::is_symlink(home_ + "/.config/systemd/user/default.target.wants/ruvo.service"));
    EXPECT_EQ(Ruvo({"service", "status"}).Out, "Status: not installed\n");
    // The retry the hint suggests works.
    std::filesystem::remove(root_ / "state/reload-fails");
    r = Ruvo({"service", "install"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "Service installed successfully.\nService started.\n");
}

TEST_F(FirstRunE2E, SettingsErrorsNameFileAndLine) {
    ASSERT_EQ(Ruvo({"init", "--with-token"}, std::string(kToken) + "\nn\n").Status, 0);
    const std::string file = base_ + "/config.yaml";
    struct Case {
        std::string YAML, Message;
    };
    const Case cases[] = {
        {"log_level: info\ncache_ttl: 5x\n",
         "settings file " + file +
             ", line 2: cache_ttl: \"5x\" is not a span of time: write a number with a unit, such as 30s, 5m, 2h or "
             "7d"},
        {"memory_limit: lots\n", "settings file " + file +
                                     ", line 1: memory_limit: \"lots\" is not a size: write a whole number of bytes, "
                                     "or one with the unit KB, MB or GB, such as 512MB or 2GB"},
        {"log_level: info\n\nlog_max_size: [x\n", "settings file " + file + ", line "},
        {"polling:\n    interval: soon\n", "settings file " + file + ", line 2: polling: \"soon\" is not a span"},
        {"log_level: loud\n", "settings file " + file +
                                  ", line 1: log_level: invalid log_level \"loud\": must be one of debug, info, warn, "
                                  "error"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, so no case sees an earlier one's settings.
        ASSERT_TRUE(util::WriteFile(file, c.YAML, 0644));
        auto r = Ruvo({"config"});
        EXPECT_EQ(r.Status, 1) << c.YAML;
        EXPECT_THAT(r.Err, HasSubstr("Error: failed to load config: " + c.Message)) << c.YAML;
    }
    // An unclosed flow sequence makes profiles.yaml fail to parse, and the error must name that
    // file.
    ASSERT_TRUE(util::WriteFile(base_ + "/profiles.yaml", "profiles:\n    a: [\n", 0600));
    auto r = Ruvo({"profile", "list"});
    EXPECT_THAT(r.Err, HasSubstr("Error: failed to load profiles: profiles file " + base_ + "/profiles.yaml, line "));
}

// Completion offers the tool IDs after --tool and the profile and project
// names where they go; `rules --help` lists the IDs.
TEST_F(FirstRunE2E, HelpAndCompletionKnowToolsProjectsAndProfiles) {
    ASSERT_EQ(Ruvo({"init", "--with-token"}, std::string(kToken) + "\nn\n").Status, 0);
    const std::string main = Clone("hello");
    ASSERT_EQ(Ruvo({"register"}, "n\nn\n", main).Status, 0);

    auto help = Ruvo({"rules", "--help"});
    EXPECT_THAT(help.Out, HasSubstr("Tool IDs for --tool:\n  claude-code  Claude Code (.claude/rules/ruvo.md)\n"));
    EXPECT_THAT(help.Out, HasSubstr("  agents-md    AGENTS.md (AGENTS.md)\n"));
    // Unknown IDs are rejected with the full list, in the same order completion offers them.
    EXPECT_THAT(Ruvo({"rules", "--tool", "foo"}).Err,
                HasSubstr("unknown tool: \"foo\" (tool IDs: claude-code, copilot, cursor, windsurf, cline, aider, "
                          "agents-md)"));

    const std::string script = root_ / "complete.bash";
    ASSERT_TRUE(util::WriteFile(script, Ruvo({"completion", "bash"}).Out, 0644));
    // Fills COMP_WORDS and COMP_CWORD the way bash would for a Tab press, calls the generated
    // _ruvo_complete, and prints COMPREPLY joined by spaces. Example: "bin rules --tool cl" with
    // index 3 completes "cl" to "claude-code cline".
    auto complete = [&](const std::string& words, int cword) {
        const std::string cmd = "source " + script + "; COMP_WORDS=(" + words +
                                "); COMP_CWORD=" + std::to_string(cword) + "; _ruvo_complete; echo \"${COMPREPLY[*]}\"";
        return RunProcess({"bash", "-c", cmd}, "", env_, 30s, main).Out;
    };
    const std::string bin = RuvoBinary();
    EXPECT_EQ(complete(bin + " rules --tool ''", 3), "claude-code copilot cursor windsurf cline aider agents-md\n");
    EXPECT_EQ(complete(bin + " rules --tool cl", 3), "claude-code cline\n");
    // Profile names come from profiles.yaml, where init made only octocat. Project names come from
    // the registration above.
    EXPECT_EQ(complete(bin + " register --profile ''", 3), "octocat\n");
    EXPECT_EQ(complete(bin + " profile remove ''", 3), "octocat\n");
    EXPECT_EQ(complete(bin + " project refresh ''", 3), "hello\n");
}

// A Secret Service without a default collection: the device-flow token goes
// to the file store, decided before the user authorises.
TEST_F(FirstRunE2E, KeyringWithoutDefaultCollectionFallsBackToFiles) {
    testing::PrivateKeyring keyring(true, /*withLoginCollection=*/false);
    // Skips rather than fails where the keyring daemons are not installed.
    if (!keyring.ok()) GTEST_SKIP() << "*** no dbus-daemon/gnome-keyring-daemon: keyring test skipped ***";
    for (const auto& [k, v] : keyring.env()) {
        // HOME stays the fixture's, so files still land under base_.
        if (k != "HOME") env_[k] = v;
    }
    // A stub xdg-open on PATH, so any browser launch during the device flow does nothing.
    ASSERT_TRUE(util::WriteFile(root_ / "bin/xdg-open", "#!/bin/sh\nexit 0\n", 0755));
    // A client ID set and no --with-token: init takes the device-flow path.
    env_["RUVO_OAUTH_CLIENT_ID"] = "Iv1.testclient";
    auto r = Ruvo({"init"}, "n\n");
    ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_THAT(r.Out, HasSubstr("Authentication successful!"));
    // With no default collection, the token is written to the file store under .secrets, readable
    // by its owner only.
    EXPECT_EQ(Mode(base_ + "/.secrets/github/octocat"), 0600u);
    EXPECT_THAT(util::ReadFile(base_ + "/.secrets/github/octocat").value_or(""), HasSubstr("access_token"));
}

}  // namespace
}  // namespace ruvo
