// The project commands as a user runs them: the built executable in real git
// working trees, answers piped to its standard input, configuration files in
// a temporary home, git's own configuration isolated.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/git_sandbox.hpp"
#include "support/process.hpp"
#include "util/file.hpp"

namespace ruvo {
namespace {

namespace fs = std::filesystem;
using testing::MountRegistered;
using testing::ProcessResult;
using testing::RunProcess;
using testing::RuvoBinary;

// The question registration prints last when the global ignore file already lists .ruvo. Prompts
// end without a line feed, so anything printed after an answer follows on the same line. Output
// that ends with this text shows that nothing ran after a declined or unanswered offer.
constexpr const char* kRulesQuestion = "Generate AI assistant rules? [Y/n]: ";
// The status line registration prints when the project's mount directory does not exist, so no
// link is made yet.
constexpr const char* kNote = "  Note: symlink will be created when daemon starts.";

// Builds the success block that both `register` and `project register` print. `status` is the
// block's last line, for example kNote or "  Symlink created.", and it always gets its own line
// feed.
std::string Registered(const std::string& name, const std::string& repo, const std::string& profile,
                       const std::string& link, const std::string& status) {
    return fmt::format("Project \"{}\" registered successfully.\n  Repository: {}\n  Profile: {}\n  Symlink: {}\n{}\n",
                       name, repo, profile, link, status);
}

// With the error_code overload, a missing path or a path that is not a symlink gives an empty
// string rather than an exception. Tests can then compare a link's target directly.
std::string ReadLink(const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

// lstat does not follow links, so a dangling symlink counts as existing. fs::exists would report
// false for it.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Each test gets a fresh GitSandbox. Its base() directory holds the tool's three YAML files,
// home() is the user's home and root() holds the test repositories. Tests rewrite the base files
// through WriteBase to set up each case.
class ProjectE2E : public ::testing::Test {
protected:
    // An empty projects.yaml is the starting state. Tests compare Projects() with "" to show that
    // a refused command wrote nothing.
    void SetUp() override {
        WriteBase("config.yaml", "");
        // One profile that is also the default profile, so registration asks no profile question
        // unless a test replaces this file.
        WriteBase("profiles.yaml", "default_profile: default\nprofiles:\n    default:\n        provider: github\n");
        WriteBase("projects.yaml", "");
        // Most tests are not about the gitignore offer.
        IgnoreGlobally();
    }

    // A failing ASSERT here returns only from this helper, not from the calling test. The test
    // then goes on and fails later on its own expectations.
    void WriteBase(const std::string& name, const std::string& text) {
        ASSERT_TRUE(util::MakeDirs(sb_.base(), 0755));
        ASSERT_TRUE(util::WriteFile(sb_.base() + "/" + name, text, 0644));
    }
    // "<missing>" keeps an absent file distinct from an empty one, which compares equal to "".
    std::string Projects() { return util::ReadFile(sb_.base() + "/projects.yaml").value_or("<missing>"); }
    // The default place git reads its per-user ignore file when XDG_CONFIG_HOME is not set.
    std::string GlobalIgnore() { return sb_.home() + "/.config/git/ignore"; }
    // With .ruvo already in the global file, registration skips its gitignore offer, so the rules
    // question comes right after the success block.
    void IgnoreGlobally() {
        ASSERT_TRUE(util::MakeDirs(sb_.home() + "/.config/git", 0755));
        ASSERT_TRUE(util::WriteFile(GlobalIgnore(), ".ruvo\n", 0644));
    }

    // Runs the built binary with `input` on its standard input and `cwd` as its working directory.
    // The sandbox environment is used, with `env` entries added or overriding it. Each run is
    // limited to 30 seconds.
    ProcessResult Ruvo(const std::vector<std::string>& args, const std::string& input, const std::string& cwd,
                       std::map<std::string, std::string> env = {}) {
        std::vector<std::string> argv = {RuvoBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto full = sb_.Env();
        for (auto& [k, v] : env) full[k] = v;
        return RunProcess(argv, input, full, std::chrono::seconds(30), cwd);
    }

    // The projects file as registration writes it for one project.
    std::string ProjectYaml(const std::string& name, const std::string& repo, const std::string& realPath,
                            const std::string& link, const std::string& profile = "default") {
        // Argument {0} appears twice, as the key under projects and as the single entry of the
        // order list.
        return fmt::format(
            "projects:\n    {0}:\n        repository: {1}\n        realPath: {2}\n        symlink: {3}\n"
            "        profiles:\n            - {4}\norder:\n    - {0}\n",
            name, repo, realPath, link, profile);
    }

    // The mount base used when config.yaml sets no mount_path, as the realPath values in these
    // tests show. The directory is never created here.
    std::string Mount() { return sb_.base() + "/.mnt"; }

    testing::GitSandbox sb_;
};

TEST_F(ProjectE2E, RegistersWithoutQuestionsFromEachRemoteForm) {
    struct Case {
        // The directory under the sandbox root that sb_.Repo creates for this case.
        const char* Dir;
        const char* URL;
        std::vector<std::string> Args;  // `ruvo` alone behaves as `ruvo register`
        const char* Subdir;
        const char* Repo;
    };
    // Every case answers "n\n" to the rules question, which is the only question left to ask.
    const Case cases[] = {
        {"widgets", "https://github.com/octo/widgets.git", {"register"}, "", "octo/widgets"},
        {"gadgets", "ssh://git@github.com/acme/gadgets", {}, "", "acme/gadgets"},
        {"tools", "git@github.com:me/tools.git", {"register"}, "/docs/api", "me/tools"},
    };
    std::string yaml = "projects:\n";
    for (const auto& c : cases) {
        const std::string repo = sb_.Repo(c.Dir, {{"origin", c.URL}});
        const std::string dir = repo + c.Subdir;
        fs::create_directories(dir);
        auto r = Ruvo(c.Args, "n\n", dir);
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Err, "");
        // The project name is the last path segment of the repository: "octo/widgets" gives
        // "widgets".
        const std::string name = fs::path(c.Repo).filename();
        EXPECT_EQ(r.Out, Registered(name, c.Repo, "default", dir + "/.ruvo", kNote) + "\n" + kRulesQuestion);
        // The default mount directory does not exist, so registration only prints the note and
        // leaves the link to the daemon.
        EXPECT_FALSE(Exists(dir + "/.ruvo")) << "no mount, no link";
    }
    // Entries under projects come out sorted by name: gadgets, tools, widgets. The order list
    // keeps the order of registration: widgets, gadgets, tools.
    EXPECT_EQ(Projects(),
              fmt::format("projects:\n"
                          "    gadgets:\n        repository: acme/gadgets\n        realPath: {0}/gadgets\n"
                          "        symlink: {1}/gadgets/.ruvo\n        profiles:\n            - default\n"
                          "    tools:\n        repository: me/tools\n        realPath: {0}/tools\n"
                          "        symlink: {1}/tools/docs/api/.ruvo\n        profiles:\n            - default\n"
                          "    widgets:\n        repository: octo/widgets\n        realPath: {0}/widgets\n"
                          "        symlink: {1}/widgets/.ruvo\n        profiles:\n            - default\n"
                          "order:\n    - widgets\n    - gadgets\n    - tools\n",
                          Mount(), sb_.root()));
}

// Of the three remotes, the local mirror path is not offered. The two GitHub remotes are numbered
// with their owner/name. The profile list is sorted by name and shows each github_user in
// parentheses, empty for home.
TEST_F(ProjectE2E, NumberedChoicesOfRemoteAndProfile) {
    const std::string repo = sb_.Repo("widgets", {{"origin", "git@github.com:octo/widgets.git"},
                                                  {"mirror", "/srv/git/widgets.git"},
                                                  {"upstream", "https://github.com/acme/widgets-up"}});
    WriteBase("profiles.yaml",
              "profiles:\n    work:\n        provider: github\n        github_user: w\n"
              "    home:\n        provider: github\n");
    const std::string remotes =
        "Select a remote:\n  1) origin (octo/widgets)\n  2) upstream (acme/widgets-up)\nEnter number: ";
    // Profiles are asked only after a valid remote choice, which is why some failing inputs stop
    // after the remote list.
    const std::string profiles = "Select a profile:\n  1) home ()\n  2) work (w)\nEnter number: ";

    struct Bad {
        const char* Input;
        const char* Err;
        bool ProfileAsked;
    };
    // Each input fails at the first question that gets a bad answer. Zero and three are out of
    // range. Spaces are trimmed before the message, so " abc " reports "abc". An empty line
    // reports an empty selection. No input at all, or a final line without its line feed, counts
    // as end of input.
    const Bad bad[] = {
        {"0\n", "invalid selection: 0", false},       {"3\n", "invalid selection: 3", false},
        {" abc \n", "invalid selection: abc", false}, {"\n", "invalid selection: ", false},
        {"", "failed to read input: EOF", false},     {"2", "failed to read input: EOF", false},  // a line must end
        {"1\n9\n", "invalid selection: 9", true},     {"1\n", "failed to read input: EOF", true},
    };
    // Each run must exit 1 and print nothing after the question it failed on.
    for (const auto& b : bad) {
        auto r = Ruvo({"register"}, b.Input, repo);
        EXPECT_EQ(r.Status, 1) << b.Input;
        EXPECT_EQ(r.Out, remotes + (b.ProfileAsked ? profiles : "")) << b.Input;
        EXPECT_EQ(r.Err, fmt::format("Error: {}\n", b.Err)) << b.Input;
    }
    // Still the empty file SetUp wrote. A failed selection never touches the projects file.
    EXPECT_EQ(Projects(), "") << "nothing written";

    // " 2 " is trimmed and picks upstream. "2" picks work and "n" declines the rules, so the
    // project is named widgets-up after the chosen remote.
    auto r = Ruvo({"register"}, " 2 \n2\nn\n", repo);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, remotes + profiles + Registered("widgets-up", "acme/widgets-up", "work", repo + "/.ruvo", kNote) +
                         "\n" + kRulesQuestion);
    EXPECT_EQ(Projects(),
              ProjectYaml("widgets-up", "acme/widgets-up", Mount() + "/widgets-up", repo + "/.ruvo", "work"));
}

// --remote-name and --profile answer the questions, and a default_profile answers the profile one.
// An unknown name is an error before any prompt, which is why Out stays empty on failure.
TEST_F(ProjectE2E, FlagsAndDefaultProfileSkipTheQuestions) {
    const std::string repo = sb_.Repo("widgets", {{"origin", "git@github.com:octo/widgets.git"},
                                                  {"mirror", "/srv/git/widgets.git"},
                                                  {"upstream", "https://github.com/acme/widgets-up"}});
    const std::string twoProfiles =
        "profiles:\n    work:\n        provider: github\n    home:\n        provider: github\n";
    struct Case {
        std::string DefaultProfile;
        std::vector<std::string> Args;
        std::string Err;  // empty: success
    };
    // "mirror" names an existing remote, but a local path is not a GitHub remote, so it is
    // reported as not found like "nosuch". A default_profile naming a missing profile gets its own
    // message.
    const Case cases[] = {
        {"", {"--remote-name", "mirror"}, "remote \"mirror\" not found"},
        {"", {"--remote-name", "nosuch"}, "remote \"nosuch\" not found"},
        {"", {"--remote-name", "upstream", "--profile", "nosuch"}, "profile \"nosuch\" not found"},
        {"gone", {"--remote-name", "upstream"}, "default profile \"gone\" not found"},
        {"home", {"--remote-name", "upstream"}, ""},
    };
    for (const auto& c : cases) {
        // The file is rewritten for each case. The default_profile line is present only when the
        // case sets one.
        WriteBase("profiles.yaml",
                  (c.DefaultProfile.empty() ? "" : "default_profile: " + c.DefaultProfile + "\n") + twoProfiles);
        std::vector<std::string> args = {"register"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        auto r = Ruvo(args, "n\n", repo);
        if (!c.Err.empty()) {
            EXPECT_EQ(r.Status, 1) << c.Err;
            EXPECT_EQ(r.Err, "Error: " + c.Err + "\n");
            EXPECT_EQ(r.Out, "");
            continue;
        }
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Out,
                  Registered("widgets-up", "acme/widgets-up", "home", repo + "/.ruvo", kNote) + "\n" + kRulesQuestion);
    }
}

// Each refusal happens before any question, so no input is given. The projects file stays as SetUp
// wrote it.
TEST_F(ProjectE2E, RefusalsLeaveTheProjectsFileAlone) {
    const std::string plain = sb_.root() + "/plain";
    fs::create_directories(plain);
    const std::string local = sb_.Repo("local", {{"origin", "/srv/git/local.git"}, {"web", "http://github.com/o/r"}});
    const std::string widgets = sb_.Repo("widgets", {{"origin", "https://github.com/octo/widgets"}});
    struct Case {
        std::string Dir;
        std::string Profiles;
        std::string Err;
    };
    const std::string profiles = "profiles:\n    default:\n        provider: github\n";
    // The third case has an empty profiles file. The fourth has a file that does not parse, and
    // only the prefix of its message is checked, since the rest comes from the YAML decoder.
    const Case cases[] = {
        {plain, profiles, "current directory is not a git repository"},
        {local, profiles, "no GitHub remote found"},
        {widgets, "", "no profiles found. Run 'ruvo init' first"},
        {widgets, "profiles: [\n", ""},  // broken file: the decoder's message follows the prefix
    };
    for (const auto& c : cases) {
        WriteBase("profiles.yaml", c.Profiles);
        auto r = Ruvo({"register"}, "", c.Dir);
        EXPECT_EQ(r.Status, 1) << c.Dir;
        if (c.Err.empty()) {
            EXPECT_TRUE(r.Err.starts_with("Error: failed to load profiles: ")) << r.Err;
        } else {
            EXPECT_EQ(r.Err, "Error: " + c.Err + "\n");
        }
        EXPECT_EQ(Projects(), "");
    }
    // Any positional argument makes `register` fail as an unknown command.
    auto r = Ruvo({"register", "extra"}, "", widgets);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "Error: unknown command \"extra\" for \"ruvo register\"\n");
}

// repo and clone are two checkouts of octo/widgets reached through different URL forms. other is a
// different repository whose project name is also "widgets".
TEST_F(ProjectE2E, ForceReplacesEarlierRegistrations) {
    const std::string repo = sb_.Repo("widgets", {{"origin", "https://github.com/octo/widgets.git"}});
    const std::string clone = sb_.Repo("clone", {{"origin", "git@github.com:octo/widgets.git"}});
    const std::string other = sb_.Repo("other", {{"origin", "git@github.com:someone/widgets.git"}});
    ASSERT_EQ(Ruvo({"register"}, "n\n", repo).Status, 0);
    const std::string first = Projects();

    struct Case {
        std::string Dir;
        std::string Err;
    };
    // Without --force, the same directory and a different repository with the same name are both
    // refused, and the file stays byte for byte as the first registration left it.
    const Case cases[] = {
        {repo, "this directory is already registered as project \"widgets\". Use --force to overwrite"},
        {other, "project \"widgets\" already exists. Use --force to overwrite"},
    };
    for (const auto& c : cases) {
        auto r = Ruvo({"register"}, "n\n", c.Dir);
        EXPECT_EQ(r.Status, 1);
        EXPECT_EQ(r.Err, "Error: " + c.Err + "\n");
        EXPECT_EQ(Projects(), first);
    }
    // Another checkout of the same repository joins the project instead.
    auto r = Ruvo({"register"}, "n\n", clone);
    // The clone joins as an extra link. Its extra_symlinks entry sits just before the profiles
    // block, which is why the expected text is cut at "        profiles:".
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Projects(), first.substr(0, first.find("        profiles:")) + "        extra_symlinks:\n            - " +
                              clone + "/.ruvo\n" + first.substr(first.find("        profiles:")));
    // Unregistering from the clone removes only its extra link and keeps the project.
    ASSERT_EQ(Ruvo({"unregister"}, "", clone).Status, 0);
    EXPECT_EQ(Projects(), first);
    // Forcing from the original directory rewrites the same single entry.
    r = Ruvo({"register", "--force"}, "n\n", repo);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Projects(), first) << "one entry, the same";
    // Forcing from the clone makes it the project's only link and drops the original one.
    r = Ruvo({"register", "--force"}, "n\n", clone);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Projects(), ProjectYaml("widgets", "octo/widgets", Mount() + "/widgets", clone + "/.ruvo"));
    // Forcing from a different repository under the same name replaces the repository as well.
    r = Ruvo({"register", "--force"}, "n\n", other);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Projects(), ProjectYaml("widgets", "someone/widgets", Mount() + "/widgets", other + "/.ruvo"));
}

// The mount directory of a project stands in for the mounted filesystem: its
// existence is what tells registration the daemon is serving the project.
TEST_F(ProjectE2E, LinkStatesUnderTheSettingsMountPath) {
    const std::string mount = sb_.root() + "/mnt";
    // The trailing slash in mount_path does not double up: realPath is mount + "/widgets".
    WriteBase("config.yaml", "mount_path: " + mount + "/\n");
    const std::string repo = sb_.Repo("widgets", {{"origin", "https://github.com/octo/widgets.git"}});
    const std::string link = repo + "/.ruvo";
    const std::string target = mount + "/widgets";
    // Creating the project's mount directory makes registration link immediately instead of
    // printing the note.
    fs::create_directories(target);
    const std::string yaml = ProjectYaml("widgets", "octo/widgets", target, link);

    // --force lets the same directory register again and again. "n\n" declines the rules each
    // time.
    auto reg = [&] { return Ruvo({"register", "--force"}, "n\n", repo); };
    auto r = reg();
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out,
              Registered("widgets", "octo/widgets", "default", link, "  Symlink created.") + "\n" + kRulesQuestion);
    EXPECT_EQ(ReadLink(link), target);
    EXPECT_EQ(Projects(), yaml);

    // The link already points at the mount directory, so it is left in place and reported as
    // already there.
    r = reg();
    EXPECT_EQ(r.Out, Registered("widgets", "octo/widgets", "default", link, "  Symlink already exists.") + "\n" +
                         kRulesQuestion);

    // A symlink with the wrong target is replaced, and the run still reports a created link.
    fs::remove(link);
    fs::create_symlink(sb_.root() + "/elsewhere", link);
    r = reg();
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_NE(r.Out.find("\n  Symlink created.\n"), std::string::npos) << r.Out;
    EXPECT_EQ(ReadLink(link), target);

    // A file or directory in the link's place is refused, with the mount
    // directory present or not (the daemon would never replace it either).
    const std::string refusal = "Error: cannot create symlink: " + link + " already exists and is not a symlink\n";
    // Reset so that the Projects() == "" checks below prove that each refusal wrote nothing.
    WriteBase("projects.yaml", "");
    for (bool mounted : {true, false}) {
        // The mount directory is removed on the second pass and stays removed for the rest of the
        // test.
        if (!mounted) fs::remove(target);
        for (bool asDir : {false, true}) {
            // remove_all clears whatever the previous iteration left, whether a file or a
            // directory tree.
            fs::remove_all(link);
            if (asDir)
                fs::create_directories(link + "/notes");
            else
                ASSERT_TRUE(util::WriteFile(link, "mine\n", 0644));
            r = reg();
            EXPECT_EQ(r.Status, 1) << mounted << asDir;
            EXPECT_EQ(r.Err, refusal);
            EXPECT_EQ(Projects(), "");
            // The user's file or directory at the link path is left with its contents intact.
            EXPECT_TRUE(asDir ? fs::is_directory(link + "/notes") : util::ReadFile(link).value_or("") == "mine\n");
        }
    }
    // Without the mount directory a stale link is left for the daemon.
    fs::remove_all(link);
    // With no mount directory, even a link pointing elsewhere is kept. Only the note is printed,
    // and the entry is still written.
    fs::create_symlink(sb_.root() + "/elsewhere", link);
    r = reg();
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, Registered("widgets", "octo/widgets", "default", link, kNote) + "\n" + kRulesQuestion);
    EXPECT_EQ(ReadLink(link), sb_.root() + "/elsewhere");
    EXPECT_EQ(Projects(), yaml);

    // `project register` takes the same base.
    const std::string gadgets = sb_.Repo("gadgets", {{"origin", "https://github.com/octo/gadgets.git"}});
    // The path is given explicitly and the command runs from the sandbox root. No rules question
    // follows, so the output ends with the success block.
    r = Ruvo({"project", "register", gadgets}, "", sb_.root());
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, Registered("gadgets", "octo/gadgets", "default", gadgets + "/.ruvo", kNote));
    EXPECT_NE(Projects().find("realPath: " + mount + "/gadgets\n"), std::string::npos) << Projects();
}

TEST_F(ProjectE2E, ProjectNameMustBeASinglePathSegment) {
    // A remote path ending in ".." would give the project name "..", which must be refused.
    const std::string dots = sb_.Repo("dots", {{"origin", "git@github.com:o/.."}});
    auto r = Ruvo({"register"}, "n\n", dots);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err,
              "Error: invalid project name \"..\": it must be a single path segment (not \".\" or \"..\", and without "
              "\"/\")\n");
    EXPECT_EQ(Projects(), "");
    // "." resolves to the same repository, so the derived name is still "..".
    r = Ruvo({"project", "register", "."}, "", dots);
    EXPECT_EQ(r.Status, 1);
    EXPECT_TRUE(r.Err.starts_with("Error: invalid project name \"..\"")) << r.Err;

    // With the mount directory present nothing may be linked either.
    const std::string mount = sb_.root() + "/mnt";
    // The mount exists and so does mount/a/b. The name "a/b" would otherwise resolve to an
    // existing directory, yet it must still be refused and no link made.
    WriteBase("config.yaml", "mount_path: " + mount + "\n");
    fs::create_directories(mount + "/a/b");
    const std::string repo = sb_.Repo("widgets", {{"origin", "https://github.com/octo/widgets.git"}});
    for (const char* name : {"a/b", ".", "..", "../widgets", "/abs"}) {
        r = Ruvo({"project", "register", repo, "--project-name", name}, "", sb_.root());
        EXPECT_EQ(r.Status, 1) << name;
        // rfind(..., 0) == 0 is a prefix test: only the start of the message is checked.
        EXPECT_EQ(r.Err.rfind("Error: invalid project name \"", 0), 0u) << r.Err;
        EXPECT_EQ(Projects(), "") << name;
        EXPECT_FALSE(Exists(repo + "/.ruvo")) << name;
    }
    // An empty name means the flag was not given.
    r = Ruvo({"project", "register", repo, "--project-name", ""}, "", sb_.root());
    // The empty flag value falls back to the repository's name, "widgets".
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Projects(), ProjectYaml("widgets", "octo/widgets", mount + "/widgets", repo + "/.ruvo"));
}

// Paths are resolved against the working directory, here the sandbox root. Errors name the path as
// given, except the git check, which reports the absolute, cleaned path.
TEST_F(ProjectE2E, ProjectRegisterNamesTheDirectoryAndNeverOverwrites) {
    const std::string repo = sb_.Repo("widgets", {{"origin", "https://github.com/octo/widgets.git"}});
    fs::create_directories(repo + "/sub");
    ASSERT_TRUE(util::WriteFile(sb_.root() + "/file", "", 0644));
    fs::create_directories(sb_.root() + "/plain");
    struct Case {
        std::vector<std::string> Args;
        std::string Err;
    };
    // Argument counts are checked first, then existence, then that the path is a directory, then
    // that it is a git working tree.
    const Case refusals[] = {
        {{"project", "register"}, "accepts 1 arg(s), received 0"},
        {{"project", "register", "a", "b"}, "accepts 1 arg(s), received 2"},
        {{"project", "register", "nosuch"}, "path \"nosuch\" does not exist"},
        {{"project", "register", "file"}, "path \"file\" is not a directory"},
        {{"project", "register", "./plain/"}, "path \"" + sb_.root() + "/plain\" is not a git repository"},
    };
    for (const auto& c : refusals) {
        auto r = Ruvo(c.Args, "", sb_.root());
        EXPECT_EQ(r.Status, 1) << c.Err;
        EXPECT_EQ(r.Err, "Error: " + c.Err + "\n");
    }

    // A relative path is made absolute and clean; no questions follow.
    auto r = Ruvo({"project", "register", "widgets/sub/../sub", "--project-name", "w-sub"}, "", sb_.root());
    // "widgets/sub/../sub" cleans to repo/sub, so the link goes into the subdirectory under the
    // explicit name w-sub.
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, Registered("w-sub", "octo/widgets", "default", repo + "/sub/.ruvo", kNote));
    const std::string yaml = Projects();

    const std::string again = sb_.Repo("again", {{"origin", "https://github.com/octo/again.git"}});
    // `project register` has no --force and refuses a second directory of an already registered
    // repository. `register` would instead add that checkout as an extra link.
    const Case conflicts[] = {
        {{"project", "register", repo + "/sub"}, "this directory is already registered"},
        {{"project", "register", repo, "--project-name", "w-main"},
         "repository \"octo/widgets\" is already registered"},
        {{"project", "register", again, "--project-name", "w-sub"}, "project \"w-sub\" already exists"},
    };
    for (const auto& c : conflicts) {
        r = Ruvo(c.Args, "", sb_.root());
        EXPECT_EQ(r.Status, 1) << c.Err;
        EXPECT_EQ(r.Err, "Error: " + c.Err + "\n");
        EXPECT_EQ(Projects(), yaml);
    }
}

// The mount directory exists from the start, so registration creates a real link that
// unregistering has to remove.
TEST_F(ProjectE2E, UnregisterRemovesOnlyTheLink) {
    const std::string mount = sb_.root() + "/mnt";
    WriteBase("config.yaml", "mount_path: " + mount + "\n");
    fs::create_directories(mount + "/widgets");
    const std::string repo = sb_.Repo("widgets", {{"origin", "https://github.com/octo/widgets.git"}});
    const std::string link = repo + "/.ruvo";
    // Printed on every successful unregistration. "Symlink removed." comes before it only when a
    // link was actually removed.
    const std::string done = "Project \"widgets\" unregistered successfully.\n  Repository: octo/widgets\n";

    // Before registration, unregistering from the directory is an error.
    auto r = Ruvo({"unregister"}, "", repo);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "Error: this directory is not registered as a project\n");

    ASSERT_EQ(Ruvo({"register"}, "n\n", repo).Status, 0);
    ASSERT_EQ(ReadLink(link), mount + "/widgets");
    r = Ruvo({"unregister"}, "", repo);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "Symlink removed.\n" + done);
    EXPECT_FALSE(Exists(link));
    EXPECT_TRUE(fs::is_directory(mount + "/widgets")) << "the mount side is not touched";
    // Removing the only project leaves an empty YAML map, "{}", not an empty file.
    EXPECT_EQ(Projects(), "{}\n");

    // A link deleted by hand: nothing to remove, still unregistered.
    ASSERT_EQ(Ruvo({"register"}, "n\n", repo).Status, 0);
    // `project unregister` takes the name and works from any directory. It prints no removal line
    // when the link is already gone.
    fs::remove(link);
    r = Ruvo({"project", "unregister", "widgets"}, "", sb_.root());
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, done);

    // A regular file or directory at the link path: refused, nothing changes.
    ASSERT_EQ(Ruvo({"register"}, "n\n", repo).Status, 0);
    // Taken after re-registering. Each refusal below must leave exactly this text.
    const std::string yaml = Projects();
    for (bool asDir : {false, true}) {
        fs::remove_all(link);
        if (asDir)
            fs::create_directories(link);
        else
            ASSERT_TRUE(util::WriteFile(link, "mine\n", 0644));
        // Both forms refuse in the same way, and neither removes the entry nor the object at the
        // link path.
        for (auto args : {std::vector<std::string>{"unregister"}, {"project", "unregister", "widgets"}}) {
            r = Ruvo(args, "", repo);
            EXPECT_EQ(r.Status, 1);
            EXPECT_EQ(r.Err, "Error: " + link + " exists but is not a symlink\n");
            EXPECT_EQ(Projects(), yaml);
            EXPECT_TRUE(Exists(link));
        }
    }

    // An unknown name fails.
    r = Ruvo({"project", "unregister", "nosuch"}, "", sb_.root());
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "Error: project \"nosuch\" not found\n");
    // With no name, the argument count check reports the error. Only the message is checked here.
    r = Ruvo({"project", "unregister"}, "", sb_.root());
    EXPECT_EQ(r.Err, "Error: accepts 1 arg(s), received 0\n");
}

// With no projects, the table still prints its header line. JSON prints an empty array, and the
// plain TSV and CSV forms print nothing.
TEST_F(ProjectE2E, ListInEveryFormat) {
    const std::string empty_table = "NAME  REPOSITORY  PROJECT_PATH  MOUNT_PATH  SYMLINK\n";
    struct Empty {
        const char* Flag;
        std::string Out;
    };
    const Empty empties[] = {{"--table", empty_table},
                             {"--json", "[]\n"},
                             {"--tsv", ""},
                             {"--tsv-with-header", "name\trepository\tproject_path\tmount_path\tsymlink\n"},
                             {"--csv", ""},
                             {"--csv-with-header", "name,repository,project_path,mount_path,symlink\n"}};
    for (const auto& e : empties) {
        auto r = Ruvo({"project", "list", e.Flag}, "", sb_.root());
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Out, e.Out) << e.Flag;
    }

    // Registered b then a; listed by name. The mount path column is the
    // directory the links point at.
    WriteBase("config.yaml", "mount_path: /m/\n");
    // No mount directories exist under /m; list reads only the files. The repository name contains
    // "&" and one link path contains ", " to exercise JSON escaping and CSV quoting.
    WriteBase("projects.yaml",
              "projects:\n"
              "    beta:\n        repository: octo/b&b\n        realPath: /m/beta\n        symlink: /src/b, c/.ruvo\n"
              "    alpha:\n        repository: octo/alpha\n        realPath: /m/alpha\n        symlink: /src/a/.ruvo\n"
              "order:\n    - beta\n    - alpha\n");
    // Each column is padded to its widest cell plus two spaces. For example, NAME is 4 wide but
    // "alpha" is 5, so the column is 7 wide.
    const std::string table =
        "NAME   REPOSITORY  PROJECT_PATH  MOUNT_PATH  SYMLINK\n"
        "alpha  octo/alpha  /m/alpha      /m/alpha    /src/a/.ruvo\n"
        "beta   octo/b&b    /m/beta       /m/beta     /src/b, c/.ruvo\n";
    const std::string json =
        "[{\"mount_path\":\"/m/alpha\",\"name\":\"alpha\",\"project_path\":\"/m/alpha\",\"repository\":"
        "\"octo/alpha\",\"symlink\":\"/src/a/.ruvo\"},{\"mount_path\":\"/m/beta\",\"name\":\"beta\","
        "\"project_path\":\"/m/beta\",\"repository\":\"octo/b\\u0026b\",\"symlink\":\"/src/b, c/.ruvo\"}]\n";
    struct Case {
        std::vector<std::string> Args;
        std::string Out;
    };
    // Bare `project` lists as a table, and the format flags are accepted on `project` itself as
    // well as on `list`.
    const Case cases[] = {
        {{"project"}, table},
        {{"project", "list"}, table},
        {{"project", "--table"}, table},
        {{"project", "list", "--json"}, json},
        {{"project", "--json"}, json},
        {{"project", "list", "--tsv"},
         "alpha\tocto/alpha\t/m/alpha\t/m/alpha\t/src/a/.ruvo\nbeta\tocto/b&b\t/m/beta\t/m/beta\t/src/b, "
         "c/.ruvo\n"},
        {{"project", "list", "--csv-with-header"},
         "name,repository,project_path,mount_path,symlink\nalpha,octo/alpha,/m/alpha,/m/alpha,/src/a/.ruvo\n"
         "beta,octo/b&b,/m/beta,/m/beta,\"/src/b, c/.ruvo\"\n"},
    };
    // In CSV only the field with a comma is quoted. TSV writes it as it is.
    for (const auto& c : cases) {
        auto r = Ruvo(c.Args, "", sb_.root());
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Out, c.Out) << fmt::format("{}", fmt::join(c.Args, " "));
    }
    // Format flags exclude one another. Only the part of the message naming the clashing flags is
    // checked.
    auto r = Ruvo({"project", "list", "--json", "--csv"}, "", sb_.root());
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("[csv json] were all set"), std::string::npos) << r.Err;
    r = Ruvo({"project", "nosuch"}, "", sb_.root());
    EXPECT_EQ(r.Err, "Error: unknown command \"nosuch\" for \"ruvo project\"\n");
}

// No daemon is started in this fixture, so every refresh after registration fails to connect.
TEST_F(ProjectE2E, RefreshWithTheDaemonStopped) {
    const std::string repo = sb_.Repo("widgets", {{"origin", "https://github.com/octo/widgets.git"}});
    auto r = Ruvo({"refresh"}, "", repo);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "Error: this directory is not registered as a project\n");
    ASSERT_EQ(Ruvo({"register"}, "n\n", repo).Status, 0);
    // The same error for the directory form and the named form. It wraps the connection error.
    const std::string stopped = "Error: daemon is not running: connect to daemon: daemon is not running\n";
    r = Ruvo({"refresh"}, "", repo);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, stopped);
    // By name, from anywhere; the name is the daemon's to check.
    for (const char* name : {"widgets", "nosuch"}) {
        // Run from "/", far from any repository. An unknown name gets the same error because the
        // name is not checked locally.
        r = Ruvo({"project", "refresh", name}, "", "/");
        EXPECT_EQ(r.Status, 1);
        EXPECT_EQ(r.Err, stopped);
    }
}

// ---- gitignore ----------------------------------------------------------

TEST_F(ProjectE2E, IgnoreOffersTheGlobalFileThenTheProjectFile) {
    // Removes the global file SetUp wrote, the whole ~/.config, and the base directory, so the
    // command runs with no configuration at all.
    fs::remove(GlobalIgnore());
    fs::remove_all(sb_.home() + "/.config");
    fs::remove_all(sb_.base());  // works before init
    const std::string repo = sb_.Repo("widgets", {{"origin", "https://github.com/octo/widgets.git"}});
    const std::string global = GlobalIgnore();
    const std::string project = repo + "/.gitignore";
    const std::string globalQ = "Add .ruvo to the global gitignore (" + global + ")? [Y/n]: ";
    const std::string projectQ = "Add .ruvo to the project .gitignore (" + project + ")? [Y/n]: ";

    // End of input: no answer is no consent.
    auto r = Ruvo({"ignore"}, "", repo);
    // No input at the first question is a failure, and the project question is never shown.
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, globalQ);
    EXPECT_EQ(r.Err, "Error: failed to read input: EOF\n");
    // Declining the global file moves on to the project file, where end of input is again a
    // failure.
    r = Ruvo({"ignore"}, "n\n", repo);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, globalQ + projectQ);
    EXPECT_EQ(r.Err, "Error: failed to read input: EOF\n");

    // Declining both prints the box.
    r = Ruvo({"ignore"}, "no\nN\n", repo);
    // "no" and "N" both decline. Declining both prints a box telling the user how to run the
    // command later. Neither file is created.
    EXPECT_EQ(r.Status, 0) << r.Err;
    ASSERT_TRUE(r.Out.starts_with(globalQ + projectQ + "\n╔")) << r.Out;
    EXPECT_NE(r.Out.find("║ Run 'ruvo ignore' to add .ruvo to gitignore at any time.     ║\n╚"), std::string::npos);
    EXPECT_TRUE(r.Out.ends_with("╝\n\n"));
    EXPECT_FALSE(Exists(global));
    EXPECT_FALSE(Exists(project));

    // Accepting the project file; its last line gets its line feed first.
    ASSERT_TRUE(util::WriteFile(project, "build/", 0644));
    // "n" declines the global file and the empty line accepts the project file. The existing
    // "build/" had no final line feed, so one is added before ".ruvo".
    r = Ruvo({"ignore"}, "n\n\n", repo);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, globalQ + projectQ + "Added .ruvo to " + project + "\n");
    EXPECT_EQ(util::ReadFile(project).value_or(""), "build/\n.ruvo\n");
    // A trailing slash on the working directory still finds the same working tree. Once .ruvo is
    // listed, the project question is replaced by a notice.
    r = Ruvo({"ignore"}, "n\n", repo + "/");
    EXPECT_EQ(r.Out, globalQ + ".ruvo is already in the project .gitignore (" + project + ").\n");

    // Outside a working tree only the global file is offered.
    r = Ruvo({"ignore"}, "n\n", sb_.root());
    // The sandbox root is not a working tree, so after "n" to the global file the command ends
    // successfully.
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, globalQ);

    // Accepting the global file creates it and its directories.
    r = Ruvo({"ignore"}, "\n", repo);
    // An empty answer accepts. The file and the ~/.config/git directories removed above are
    // created. After a global addition the project file is not offered.
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, globalQ + "Added .ruvo to " + global + "\n");
    EXPECT_EQ(util::ReadFile(global).value_or(""), ".ruvo\n");
    // Nothing is asked, so empty input is enough and the run succeeds.
    r = Ruvo({"ignore"}, "", repo);
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out, ".ruvo is already in the global gitignore (" + global + ").\n");
}

TEST_F(ProjectE2E, IgnoreFindsTheGlobalFileWhereGitReadsIt) {
    // The XDG location is used only when no file sits at the home default, so that file is removed
    // first.
    fs::remove(GlobalIgnore());
    const std::string xdg = sb_.root() + "/xdg";
    // XDG_CONFIG_HOME moves git's default file.
    auto r = Ruvo({"ignore"}, "y\n", sb_.root(), {{"XDG_CONFIG_HOME", xdg}});
    // The default file now lives under XDG_CONFIG_HOME. It is offered and created there.
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "Add .ruvo to the global gitignore (" + xdg + "/git/ignore)? [Y/n]: Added .ruvo to " + xdg +
                         "/git/ignore\n");
    const std::string ignored =
        RunProcess({"sh", "-c", "cd \"$1\" && git check-ignore -v .ruvo", "sh", sb_.Repo("probe", {})}, "",
                   {{"XDG_CONFIG_HOME", xdg}, {"HOME", sb_.home()}, {"GIT_CONFIG_NOSYSTEM", "1"}})
            .Out;
    EXPECT_EQ(ignored, xdg + "/git/ignore:1:.ruvo\t.ruvo\n") << "git itself reads the file written";

    // core.excludesfile wins, with ~/ expanded.
    sb_.Git({"config", "--global", "core.excludesfile", "~/dotfiles/ignore"});
    // A core.excludesfile in the global git config takes precedence over the XDG path. "~/" is
    // expanded against HOME. The existing "*.swp" line lacks a line feed, so one is added before
    // ".ruvo".
    ASSERT_TRUE(util::MakeDirs(sb_.home() + "/dotfiles", 0755));
    ASSERT_TRUE(util::WriteFile(sb_.home() + "/dotfiles/ignore", "*.swp", 0600));
    r = Ruvo({"ignore"}, "yes\n", sb_.root(), {{"XDG_CONFIG_HOME", xdg}});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(util::ReadFile(sb_.home() + "/dotfiles/ignore").value_or(""), "*.swp\n.ruvo\n");

    // A global file that cannot be read stops the command.
    sb_.Git({"config", "--global", "core.excludesfile", sb_.root()});
    // core.excludesfile now names a directory. Reading it fails, and the command stops before
    // asking anything.
    r = Ruvo({"ignore"}, "y\n", sb_.root());
    EXPECT_EQ(r.Status, 1);
    EXPECT_TRUE(r.Err.starts_with("Error: failed to check global gitignore: read " + sb_.root() + ": ")) << r.Err;
}

// Without a global entry, registration offers only the project .gitignore, not the global file.
// Its problems are warnings, because the registration has already succeeded.
TEST_F(ProjectE2E, RegisterOffersTheProjectGitignore) {
    fs::remove(GlobalIgnore());
    const std::string repo = sb_.Repo("widgets", {{"origin", "https://github.com/octo/widgets.git"}});
    const std::string reg = Registered("widgets", "octo/widgets", "default", repo + "/.ruvo", kNote) + "\n";
    const std::string projectQ = "Add .ruvo to the project .gitignore (" + repo + "/.gitignore)? [Y/n]: ";

    // End of input at the offer: a warning, the registration stands.
    auto r = Ruvo({"register"}, "", repo);
    // End of input at the offer is a warning, and the rules question is still printed.
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, reg + projectQ + "Warning: failed to read input: EOF\n" + kRulesQuestion);

    // "y" adds the entry and "n" declines the rules.
    r = Ruvo({"register", "--force"}, "y\nn\n", repo);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, reg + projectQ + "Added .ruvo to " + repo + "/.gitignore\n" + kRulesQuestion);
    // With the entry present, a notice replaces the offer, and "n" answers the rules question.
    r = Ruvo({"register", "--force"}, "n\n", repo);
    EXPECT_EQ(r.Out, reg + ".ruvo is already in the project .gitignore (" + repo + "/.gitignore).\n" + kRulesQuestion);

    // The global file not readable: a warning, and still the rules question.
    fs::create_directories(GlobalIgnore());
    // A directory at the global file's path cannot be read. The run warns and still ends with the
    // rules question.
    r = Ruvo({"register", "--force"}, "n\n", repo);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(r.Out.starts_with(reg + "Warning: failed to check global gitignore: read " + GlobalIgnore() + ": "))
        << r.Out;
    EXPECT_TRUE(r.Out.ends_with(kRulesQuestion));

    // Without a home for the default path: the warning ends the command.
    fs::remove_all(GlobalIgnore());
    // Unregistering lets the next plain `register` succeed without --force.
    r = Ruvo({"project", "unregister", "widgets"}, "", repo);
    ASSERT_EQ(r.Status, 0);
    // With HOME empty the global path cannot be found. The warning is the last output, so neither
    // the project offer nor the rules question follows.
    r = Ruvo({"register"}, "", repo, {{"HOME", ""}});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, reg +
                         "Warning: could not determine global gitignore path: failed to get home directory: $HOME is "
                         "not defined\n");
}

// ---- rules ---------------------------------------------------------------

TEST_F(ProjectE2E, RulesPrintsWritesAndAsksBeforeReplacing) {
    // --print writes the rules block to standard output and creates nothing. Its text is the
    // expected content of every generated file below.
    const std::string dir = sb_.Repo("widgets", {{"origin", "https://github.com/octo/widgets.git"}});
    const std::string footer = "\nFeel free to edit the generated files to customize the rules for your project.\n";
    auto print = Ruvo({"rules", "--print"}, "", dir);
    ASSERT_EQ(print.Status, 0);
    const std::string text = print.Out;
    EXPECT_TRUE(text.starts_with("<!-- ruvo:begin -->\n"));
    EXPECT_TRUE(text.ends_with("<!-- ruvo:end -->\n"));
    EXPECT_FALSE(Exists(dir + "/.claude"));

    const std::string claude = dir + "/.claude/rules/ruvo.md";
    // A named tool asks nothing when its file does not exist yet.
    auto r = Ruvo({"rules", "--tool", "claude-code"}, "", dir);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "  Created: " + claude + " (Claude Code)\n" + footer);
    EXPECT_EQ(util::ReadFile(claude).value_or(""), text);

    // A file this command made is recognised and offered for update. Yes is the default, end of
    // input means skip, and " YES " is trimmed and matched in any case.
    const std::string update = "Update ruvo rules in .claude/rules/ruvo.md? [Y/n]: ";
    struct Answer {
        const char* Input;
        const char* Line;
    };
    for (const Answer& a :
         {Answer{"\n", "Updated"}, Answer{"n\n", "Skipped"}, Answer{"", "Skipped"}, Answer{" YES \n", "Updated"}}) {
        r = Ruvo({"rules", "--tool", "claude-code"}, a.Input, dir);
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Out, update + "  " + a.Line + ": " + claude + " (Claude Code)\n" + footer) << a.Input;
    }

    // A hand-written dedicated file: overwriting defaults to no.
    const std::string cursor = dir + "/.cursor/rules/ruvo.md";
    // A dedicated file without the generated markers counts as hand-written. Yes becomes the
    // default only on the overwrite question, so an empty line skips. The file is rewritten before
    // each answer, since overwriting replaces it.
    ASSERT_TRUE(util::MakeDirs(dir + "/.cursor/rules", 0755));
    const std::string overwrite = ".cursor/rules/ruvo.md already exists. Overwrite? [y/N]: ";
    for (const Answer& a : {Answer{"\n", "Skipped"}, Answer{"", "Skipped"}, Answer{"y\n", "Overwritten"}}) {
        ASSERT_TRUE(util::WriteFile(cursor, "my rules\n", 0600));
        r = Ruvo({"rules", "--tool=cursor"}, a.Input, dir);
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Out, overwrite + "  " + a.Line + ": " + cursor + " (Cursor)\n" + footer);
        EXPECT_EQ(util::ReadFile(cursor).value_or(""), std::string(a.Line) == "Skipped" ? "my rules\n" : text);
    }

    // A shared file: appended after an empty line, then only its section
    // replaced.
    const std::string agents = dir + "/AGENTS.md";
    // "Intro" has no final line feed. The rules are appended after an empty line.
    ASSERT_TRUE(util::WriteFile(agents, "Intro", 0644));
    // Tools come from repeated and comma-separated --tool values and are handled in the order
    // given, duplicates included. The second agents-md therefore finds its own block and asks to
    // update it, and "\n" accepts.
    r = Ruvo({"rules", "--tool", "agents-md,aider", "--tool", "agents-md"}, "\n", dir);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "  Appended: " + agents + " (AGENTS.md)\n  Created: " + dir + "/CONVENTIONS.md (Aider)\n" +
                         "Update ruvo rules in AGENTS.md? [Y/n]:   Updated: " + agents + " (AGENTS.md)\n" + footer);
    EXPECT_EQ(util::ReadFile(agents).value_or(""), "Intro\n\n" + text);
    // Updating replaces only the marked section, so the text after it survives. The section here
    // is already current, so the file is unchanged.
    ASSERT_TRUE(util::WriteFile(agents, "Intro\n\n" + text + "Outro\n", 0644));
    r = Ruvo({"rules", "--tool", "agents-md"}, "y\n", dir);
    EXPECT_EQ(util::ReadFile(agents).value_or(""), "Intro\n\n" + text + "Outro\n");

    // Refusals come before any file is written.
    fs::remove(agents);
    // The unknown tool is rejected before agents-md is handled, so AGENTS.md is not created.
    r = Ruvo({"rules", "--tool", "agents-md,nosuch"}, "", dir);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err,
              "Error: unknown tool: \"nosuch\" (tool IDs: claude-code, copilot, cursor, windsurf, cline, aider, "
              "agents-md)\n");
    EXPECT_FALSE(Exists(agents));
    // --tool, --all and --print exclude one another.
    r = Ruvo({"rules", "--all", "--print"}, "", dir);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err,
              "Error: if any flags in the group [tool all print] are set none of the others can be; [all print] were "
              "all set\n");
    // A positional argument is refused. Only the exit status is checked.
    r = Ruvo({"rules", "extra"}, "", dir);
    EXPECT_EQ(r.Status, 1);
}

TEST_F(ProjectE2E, RulesToolSelection) {
    // Without --tool, --all or --print, the command shows a numbered menu of the seven tools and
    // reads one line of numbers.
    const std::string dir = sb_.Repo("widgets", {{"origin", "https://github.com/octo/widgets.git"}});
    const std::string menu =
        "Select tools to generate rules for:\n"
        "  1) Claude Code (.claude/rules/ruvo.md)\n"
        "  2) GitHub Copilot (.github/copilot-instructions.md)\n"
        "  3) Cursor (.cursor/rules/ruvo.md)\n"
        "  4) Windsurf (.windsurf/rules/ruvo.md)\n"
        "  5) Cline (.clinerules/ruvo.md)\n"
        "  6) Aider (CONVENTIONS.md)\n"
        "  7) AGENTS.md (AGENTS.md)\n"
        "Enter numbers (comma-separated) or \"all\": ";
    struct Bad {
        const char* Input;
        const char* Err;
    };
    // Any out-of-range or non-numeric entry fails the whole line. So does end of input.
    for (const Bad& b : {Bad{"8\n", "invalid selection: 8"}, Bad{"1,x\n", "invalid selection: x"},
                         Bad{"0\n", "invalid selection: 0"}, Bad{"", "failed to read input: EOF"}}) {
        auto r = Ruvo({"rules"}, b.Input, dir);
        EXPECT_EQ(r.Status, 1) << b.Input;
        EXPECT_EQ(r.Out, menu);
        EXPECT_EQ(r.Err, fmt::format("Error: {}\n", b.Err));
    }
    EXPECT_FALSE(Exists(dir + "/.claude")) << "nothing written before the selection is valid";

    // Only separators and spaces select nothing, which is a success.
    auto r = Ruvo({"rules"}, " , \n", dir);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, menu + "No tools selected.\n");

    // Spaces around entries are ignored and a repeated number is handled once, in the order first
    // given. Claude Code comes before Cursor.
    r = Ruvo({"rules"}, "1,3 , 3", dir);  // the last line may lack its line feed
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, menu + "  Created: " + dir + "/.claude/rules/ruvo.md (Claude Code)\n  Created: " + dir +
                         "/.cursor/rules/ruvo.md (Cursor)\n\nFeel free to edit the generated files to customize the "
                         "rules for your project.\n");

    // All (any case) selects the seven; questions at end of input count as no.
    r = Ruvo({"rules"}, "All\n", dir);
    // The Claude Code file already exists from the run above. Its update question meets end of
    // input and is skipped, while files not yet present are created.
    EXPECT_EQ(r.Status, 0) << r.Err;
    for (const char* line : {"  Skipped: ", "  Created: "}) {
        EXPECT_NE(r.Out.find(line), std::string::npos) << r.Out;
    }
    for (const char* path : {"/.github/copilot-instructions.md", "/.windsurf/rules/ruvo.md", "/.clinerules/ruvo.md",
                             "/CONVENTIONS.md", "/AGENTS.md"}) {
        EXPECT_NE(r.Out.find("  Created: " + dir + path), std::string::npos) << path;
    }
    EXPECT_NE(r.Out.find("  Skipped: " + dir + "/.claude/rules/ruvo.md (Claude Code)\n"), std::string::npos);
}

TEST_F(ProjectE2E, RegisterOffersTheRules) {
    // SetUp's global ignore entry means no gitignore offer, so the rules question comes straight
    // after the success block.
    const std::string repo = sb_.Repo("widgets", {{"origin", "https://github.com/octo/widgets.git"}});
    const std::string reg = Registered("widgets", "octo/widgets", "default", repo + "/.ruvo", kNote) + "\n";
    // An empty answer means yes and leads to the tool selection.
    auto r = Ruvo({"register"}, "\n1\n", repo);
    // The empty line accepts the rules, and "1" selects Claude Code.
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(r.Out.starts_with(reg + kRulesQuestion + "Select tools to generate rules for:\n")) << r.Out;
    EXPECT_TRUE(r.Out.ends_with("  Created: " + repo +
                                "/.claude/rules/ruvo.md (Claude Code)\n\nFeel free to edit "
                                "the generated files to customize the rules for your project.\n"))
        << r.Out;
    // A failed selection is a warning after a successful registration.
    r = Ruvo({"register", "--force"}, "yes\n9\n", repo);
    // The invalid selection is only a warning. The registration has already succeeded, so the exit
    // status stays 0.
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(r.Out.ends_with("Enter numbers (comma-separated) or \"all\": Warning: invalid selection: 9\n"))
        << r.Out;
    // Nothing to read: no rules.
    r = Ruvo({"register", "--force"}, "", repo);
    // End of input at the rules question means no rules and no warning.
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, reg + kRulesQuestion);
}

// ---- a person at a terminal ---------------------------------------------

// Drives `ruvo register` in a tmux pane: each answer is typed only once its
// question is on the screen, as a person would.
class Terminal {
public:
    // Each Terminal has its own tmux server at `socket`, apart from any server the user runs.
    explicit Terminal(std::string socket) : socket_(std::move(socket)) {}
    // Killing the server also ends the shell still sleeping in the pane.
    ~Terminal() { RunProcess({"tmux", "-S", socket_, "kill-server"}); }

    bool Start(const std::string& command) {
        // The session is detached with a 200×80 pane, so it needs no real terminal. `command` is
        // run by the shell tmux starts.
        return RunProcess({"tmux", "-S", socket_, "new-session", "-d", "-x", "200", "-y", "80", command}).Status == 0;
    }
    // -p prints the pane to standard output, -J joins wrapped lines, and -S -200 includes up to
    // 200 lines of history.
    std::string Screen() { return RunProcess({"tmux", "-S", socket_, "capture-pane", "-p", "-J", "-S", "-200"}).Out; }
    // Waits until `text` shows `count` times.
    bool WaitFor(const std::string& text, size_t count = 1) {
        // Polls every 50 ms for up to 400 tries, about 20 seconds, before giving up.
        for (int i = 0; i < 400; ++i) {
            const std::string screen = Screen();
            size_t n = 0;
            // Restarting the search one character after each match counts overlapping occurrences
            // as well.
            for (size_t pos = screen.find(text); pos != std::string::npos; pos = screen.find(text, pos + 1)) ++n;
            if (n >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void Type(const std::string& keys) {
        // -l sends the text literally, so a word like "Enter" is typed rather than read as a key
        // name. Enter is sent on its own, so an empty string sends only Enter.
        if (!keys.empty()) RunProcess({"tmux", "-S", socket_, "send-keys", "-l", keys});
        RunProcess({"tmux", "-S", socket_, "send-keys", "Enter"});
    }

private:
    std::string socket_;
};

TEST_F(ProjectE2E, RegisterPromptsInATerminal) {
    // Skipped where tmux is missing, since the test needs a real terminal.
    if (RunProcess({"tmux", "-V"}).Status != 0) GTEST_SKIP() << "tmux is not installed";
    fs::remove(GlobalIgnore());
    WriteBase("profiles.yaml",
              "profiles:\n    work:\n        provider: github\n        github_user: w\n"
              "    home:\n        provider: github\n        github_user: h\n");
    const std::string repo = sb_.Repo(
        "widgets", {{"origin", "git@github.com:octo/widgets.git"}, {"upstream", "https://github.com/acme/widgets-up"}});
    std::string env;
    // The sandbox variables are passed through `env` in the command, so the binary sees them
    // whatever environment the tmux server started with.
    for (const auto& [k, v] : sb_.Env()) env += k + "='" + v + "' ";
    Terminal term(sb_.root() + "/tmux.sock");
    // Printing EXIT= shows the exit status on screen. The sleep keeps the pane alive so it can
    // still be captured after the command ends.
    ASSERT_TRUE(
        term.Start("cd '" + repo + "' && env " + env + "'" + RuvoBinary() + "' register; echo \"EXIT=$?\"; sleep 60"));

    // The first "Enter number: " is the remote question. Typing 2 picks upstream.
    ASSERT_TRUE(term.WaitFor("Enter number: ")) << term.Screen();
    term.Type("2");
    // The remote prompt stays on screen, so the profile prompt is the second occurrence. " 1 "
    // picks home after trimming.
    ASSERT_TRUE(term.WaitFor("Enter number: ", 2)) << term.Screen();
    term.Type(" 1 ");
    ASSERT_TRUE(term.WaitFor(".gitignore)? [Y/n]: ")) << term.Screen();
    // The global ignore file was removed, so the project .gitignore is offered, and "n" declines
    // it.
    term.Type("n");
    ASSERT_TRUE(term.WaitFor(kRulesQuestion)) << term.Screen();
    // Only Enter is sent: an empty answer accepts the rules and leads to the tool menu.
    term.Type("");
    ASSERT_TRUE(term.WaitFor("or \"all\": ")) << term.Screen();
    // 7 selects AGENTS.md.
    term.Type("7");
    ASSERT_TRUE(term.WaitFor("EXIT=")) << term.Screen();

    // Captured after the exit line, so the whole session is on screen.
    const std::string screen = term.Screen();
    // The answers show where they were typed, as the terminal echoed them.
    for (const std::string& line : std::vector<std::string>{
             "  2) upstream (acme/widgets-up)\nEnter number: 2\n", "  1) home (h)\n  2) work (w)\nEnter number:  1 \n",
             "Project \"widgets-up\" registered successfully.\n", "(" + repo + "/.gitignore)? [Y/n]: n\n", "WARNING",
             std::string(kRulesQuestion) + "\n", "or \"all\": 7\n  Created: " + repo + "/AGENTS.md (AGENTS.md)\n",
             "EXIT=0\n"}) {
        // The screen must show each line, including the answers as the terminal echoed them and a
        // line containing "WARNING".
        EXPECT_NE(screen.find(line), std::string::npos) << line << "\n---\n" << screen;
    }
    EXPECT_FALSE(Exists(repo + "/.gitignore"));
    EXPECT_TRUE(util::ReadFile(repo + "/AGENTS.md").value_or("").starts_with("<!-- ruvo:begin -->\n"));
    EXPECT_EQ(Projects(),
              ProjectYaml("widgets-up", "acme/widgets-up", Mount() + "/widgets-up", repo + "/.ruvo", "home"));
}

// ---- with the daemon running ----------------------------------------------

class DaemonProjectE2E : public ProjectE2E {
protected:
    // Mount tests need a readable and writable /dev/fuse. The base setup runs only after the check
    // passes.
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "*** /dev/fuse is missing: mount tests skipped ***";
        ProjectE2E::SetUp();
    }
    // Ends the daemon started by StartDaemon and expects the mount under Mount() to be gone.
    void TearDown() override { EXPECT_TRUE(testing::EndDaemon(daemon_, Mount())) << "mount left behind"; }
    // Starts the daemon and waits until `dir` reaches the mount through its link.
    bool StartDaemon(const std::string& dir) {
        // The daemon's output goes to daemon.out, which the test prints when start-up fails.
        daemon_ = testing::StartProcess({RuvoBinary(), "daemon", "start"}, sb_.Env(), sb_.root() + "/daemon.out");
        for (int i = 0; i < 300; ++i) {
            // The github directory is reachable only through the link, once the daemon has both
            // made the link and is serving the mount.
            if (DIR* d = ::opendir((dir + "/.ruvo/github").c_str())) {
                ::closedir(d);
                return true;
            }
            // A zero timeout only checks whether the daemon has already exited. If it has, waiting
            // longer is pointless. The loop allows 300 tries of 50 ms, about 15 seconds.
            if (testing::WaitProcess(daemon_, std::chrono::milliseconds(0)) >= 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    pid_t daemon_ = -1;
};

TEST_F(DaemonProjectE2E, LinksIntoTheMountAndAsksTheDaemonToRefresh) {
    const std::string repo = sb_.Repo("widgets", {{"origin", "https://github.com/octo/widgets.git"}});
    const std::string link = repo + "/.ruvo";
    // Registered before the daemon runs, so the note is printed and the daemon makes the link
    // later.
    auto r = Ruvo({"register"}, "n\n", repo);
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_NE(r.Out.find(kNote), std::string::npos);
    ASSERT_TRUE(StartDaemon(repo)) << util::ReadFile(sb_.root() + "/daemon.out").value_or("");
    EXPECT_EQ(ReadLink(link), Mount() + "/widgets") << "made by the daemon";

    // While the daemon serves the project, registration links at once.
    fs::remove(link);
    // Now the project's mount directory exists, so registration links at once.
    r = Ruvo({"register", "--force"}, "n\n", repo);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out,
              Registered("widgets", "octo/widgets", "default", link, "  Symlink created.") + "\n" + kRulesQuestion);
    EXPECT_EQ(ReadLink(link), Mount() + "/widgets");
    // Listing through the link reaches the daemon's filesystem.
    EXPECT_EQ(RunProcess({"ls", link + "/github/issues/"}).Out, "closed\nopen\n");
    r = Ruvo({"register", "--force"}, "n\n", repo);
    EXPECT_NE(r.Out.find("\n  Symlink already exists.\n"), std::string::npos) << r.Out;

    // This daemon has no poller yet: its error answer is reported.
    const std::string refused = "Error: failed to refresh project: INTERNAL_ERROR: poller is not configured\n";
    r = Ruvo({"refresh"}, "", repo);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, refused);
    r = Ruvo({"project", "refresh", "widgets"}, "", "/");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, refused);

    // Unregistering removes only the link, and the mount stays registered while the daemon runs.
    r = Ruvo({"unregister"}, "", repo);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "Symlink removed.\nProject \"widgets\" unregistered successfully.\n  Repository: octo/widgets\n");
    EXPECT_TRUE(MountRegistered(Mount())) << "the mount is not touched";

    // Stopping through the command must make the daemon exit with status 0 within 30 seconds.
    EXPECT_EQ(Ruvo({"daemon", "stop"}, "", repo).Status, 0);
    EXPECT_EQ(testing::WaitProcess(daemon_, std::chrono::seconds(30)), 0);
}

// ---- completion -----------------------------------------------------------

TEST_F(ProjectE2E, CompletionKnowsTheNewCommandsAndProjectNames) {
    // The bash script is saved so that later bash runs can source it.
    auto script = Ruvo({"completion", "bash"}, "", sb_.root());
    ASSERT_EQ(script.Status, 0) << script.Err;
    ASSERT_TRUE(util::WriteFile(sb_.root() + "/ruvo.bash", script.Out, 0644));
    // Two projects written as beta then alpha, with no order list. Completion offers their names
    // sorted.
    WriteBase("projects.yaml",
              "projects:\n    beta:\n        repository: o/b\n        realPath: /m/beta\n        symlink: /b/.ruvo\n"
              "    alpha:\n        repository: o/a\n        realPath: /m/alpha\n        symlink: /a/.ruvo\n");
    // The words typed so far; the first is the program as the user named it.
    auto complete = [&](const std::string& words) {
        // Sources the script and fills COMP_WORDS with the program path as $1, followed by the
        // words typed so far. If those words are empty or end with a space, an empty word is added
        // for the new word being completed. For "project ", COMP_WORDS is (binary project '') and
        // COMP_CWORD is 2. COMPREPLY is printed space-separated.
        const std::string cmd = "source " + sb_.root() + "/ruvo.bash; COMP_WORDS=(\"$1\" " + words + "); [[ \"" +
                                words + "\" == *' ' || -z \"" + words +
                                "\" ]] && COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                                "_ruvo_complete; echo \"${COMPREPLY[*]}\"";
        return RunProcess({"bash", "-c", cmd, "bash", RuvoBinary()}, "", sb_.Env());
    };
    struct Case {
        const char* Words;
        const char* Want;
    };
    // Subcommands and project names come out sorted. Flags follow their own order, with --help
    // last.
    const Case cases[] = {
        {"pro", "profile project"},
        {"r", "refresh register rules"},
        {"un", "unregister"},
        {"ig", "ignore"},
        {"project ", "list refresh register unregister"},
        {"project list --csv", "--csv --csv-with-header"},
        {"project --js", "--json"},
        {"project register --", "--project-name --remote-name --profile --help"},
        {"project register ", ""},  // a path: bash falls back to file names
        {"register --f", "--force"},
        {"rules --", "--tool --all --print --help"},
        {"project refresh ", "alpha beta"},
        {"project unregister b", "beta"},
        {"project unregister --h", "--help"},
    };
    // Each run prints one line, so a case with no candidates expects just "\n".
    for (const auto& c : cases) {
        auto r = complete(c.Words);
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Out, std::string(c.Want) + "\n") << c.Words;
    }
    // Before the setup there are no names, and never the setup question.
    fs::remove(sb_.base() + "/config.yaml");
    EXPECT_EQ(complete("project refresh ").Out, "\n");

    // The zsh script marks the path argument of `project register` as files and the names for
    // refresh and unregister as projects.
    auto zsh = Ruvo({"completion", "zsh"}, "", sb_.root());
    EXPECT_NE(zsh.Out.find("('ruvo project register') cmds=(); flags=("), std::string::npos);
    EXPECT_NE(zsh.Out.find("args='files' ;;"), std::string::npos);
    EXPECT_NE(zsh.Out.find("args='projects' ;;"), std::string::npos);
    // The fish script gives file completion for `project register` and project names for `project
    // refresh`.
    auto fish = Ruvo({"completion", "fish"}, "", sb_.root());
    EXPECT_NE(fish.Out.find("complete -c ruvo -n 'test (__ruvo_cmdpath) = \"ruvo project register\"' -F\n"),
              std::string::npos);
    EXPECT_NE(fish.Out.find("complete -c ruvo -n 'test (__ruvo_cmdpath) = \"ruvo project refresh\"' -a "
                            "'(__ruvo_projects)'\n"),
              std::string::npos);
    // Both scripts are at least well-formed for bash's eyes where it can
    // tell: the bash one is checked for syntax.
    EXPECT_EQ(RunProcess({"bash", "-n", sb_.root() + "/ruvo.bash"}).Status, 0);
}

}  // namespace
}  // namespace ruvo
