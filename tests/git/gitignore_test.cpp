/*
 * Tests the helpers for the global gitignore. getGlobalGitignorePath finds the excludes file git
 * itself would read. containsRuvoEntry looks for a line that ignores .ruvo, and addRuvoToGitignore
 * appends that line only when it is missing. Each test builds a GitSandbox for its home and root
 * directories and for running git config --global. ScopedEnv changes HOME or XDG_CONFIG_HOME for
 * one block, so each step of the lookup order can be checked in turn.
 */
#include "git/gitignore.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/git_sandbox.hpp"
#include "util/file.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::GitSandbox;
using ruvo::testing::ScopedEnv;

// Returns only the permission bits, or 0 when stat fails, so a missing path compares unequal to
// any real mode.
mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(GlobalGitignorePath, FollowsGitsOwnLookup) {
    GitSandbox sandbox;
    const std::string home = sandbox.home();
    auto p = getGlobalGitignorePath();
    ASSERT_TRUE(p) << p.error().message();
    // With nothing configured, the file sits under the home directory's .config.
    EXPECT_EQ(*p, home + "/.config/git/ignore");
    {
        // git reads $XDG_CONFIG_HOME/git/ignore when the variable is set.
        ScopedEnv xdg("XDG_CONFIG_HOME", sandbox.root() + "/xdg");
        EXPECT_EQ(getGlobalGitignorePath().value_or(""), sandbox.root() + "/xdg/git/ignore");
        // An empty XDG_CONFIG_HOME counts as unset and falls back to the home directory.
        ScopedEnv empty("XDG_CONFIG_HOME", "");
        EXPECT_EQ(getGlobalGitignorePath().value_or(""), home + "/.config/git/ignore");
    }

    // An explicit setting wins, with ~/ expanded.
    sandbox.Git({"config", "--global", "core.excludesfile", "~/dotfiles/gitignore"});
    // A leading "~/" in core.excludesfile expands to the sandbox home.
    EXPECT_EQ(getGlobalGitignorePath().value_or(""), home + "/dotfiles/gitignore");
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", sandbox.root() + "/xdg");
        // The explicit setting beats XDG_CONFIG_HOME.
        EXPECT_EQ(getGlobalGitignorePath().value_or(""), home + "/dotfiles/gitignore");
    }
    sandbox.Git({"config", "--global", "core.excludesfile", "/etc/shared ignore"});
    // A path with a space comes back verbatim, not split or quoted.
    EXPECT_EQ(getGlobalGitignorePath().value_or(""), "/etc/shared ignore");

    // Without ~/.gitconfig, git's global file is the XDG one.
    std::filesystem::remove(home + "/.gitconfig");
    ASSERT_TRUE(util::MakeDirs(sandbox.root() + "/xdg/git", 0755));
    ASSERT_TRUE(util::WriteFile(sandbox.root() + "/xdg/git/config", "[core]\n\texcludesfile = /x/ignore\n", 0644));
    ScopedEnv xdg("XDG_CONFIG_HOME", sandbox.root() + "/xdg");
    EXPECT_EQ(getGlobalGitignorePath().value_or(""), "/x/ignore");
}

TEST(GlobalGitignorePath, NoHomeIsAnError) {
    GitSandbox sandbox;
    // std::nullopt removes HOME for this scope rather than setting it empty.
    ScopedEnv home("HOME", std::nullopt);
    auto p = getGlobalGitignorePath();
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with("failed to get home directory: ")) << p.error().message();
}

TEST(ContainsRuvoEntry, OnlyTheExactEntryCounts) {
    GitSandbox sandbox;
    const std::string path = sandbox.root() + "/ignore";
    struct Case {
        const char* Text;
        bool Want;
    };
    // An entry counts after trimming surrounding spaces, tabs and a trailing CR, with or without a
    // trailing slash or final newline. A later negation does not cancel it. Wildcards, a leading
    // slash, comments and subpaths do not count, and an empty file holds no entry.
    const Case cases[] = {
        {".ruvo\n", true},
        {"build/\n  .ruvo/  \n", true},
        {"*.log\n\t.ruvo\r\n", true},
        {".ruvo\n!.ruvo\n", true},
        {".ruvo", true},
        {".ruvo*\n", false},
        {"*ruvo\n", false},
        {"/.ruvo\n", false},
        {"# .ruvo\n", false},
        {".ruvo/issues\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(util::WriteFile(path, c.Text, 0644));
        auto got = containsRuvoEntry(path);
        ASSERT_TRUE(got) << c.Text;
        EXPECT_EQ(*got, c.Want) << Quote(c.Text);
    }
    // A missing file reads as "no entry", not an error. value_or(true) would turn an error into a
    // failed check.
    EXPECT_EQ(containsRuvoEntry(sandbox.root() + "/missing").value_or(true), false);
    auto dir = containsRuvoEntry(sandbox.root());
    // Reading a directory is an error rather than "no entry".
    EXPECT_FALSE(dir) << "a directory cannot be read";
}

TEST(AddRuvoToGitignore, AppendsOnceAndKeepsTheFile) {
    GitSandbox sandbox;
    // Missing file and directories.
    const std::string fresh = sandbox.home() + "/.config/git/ignore";
    // Creates the missing parent directories as 0755 and the new file as 0644.
    ASSERT_TRUE(addRuvoToGitignore(fresh));
    EXPECT_EQ(util::ReadFile(fresh).value_or(""), ".ruvo\n");
    EXPECT_EQ(Mode(fresh), 0644u);
    EXPECT_EQ(Mode(sandbox.home() + "/.config/git"), 0755u);

    struct Case {
        const char* Before;
        const char* After;
    };
    // A newline is added first when the file does not end in one. A file that already has the
    // entry in any accepted form stays byte-for-byte the same.
    const Case cases[] = {
        {"build/", "build/\n.ruvo\n"},
        {"build/\n", "build/\n.ruvo\n"},
        {"", ".ruvo\n"},
        {"build/\n .ruvo/ \n", "build/\n .ruvo/ \n"},  // already there: untouched
    };
    const std::string path = sandbox.root() + "/.gitignore";
    for (const auto& c : cases) {
        ASSERT_TRUE(util::WriteFile(path, c.Before, 0600));
        // Forces 0600 at the start of each case, so the mode check proves the append did not
        // replace the file with a new mode.
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        ASSERT_TRUE(addRuvoToGitignore(path)) << c.Before;
        EXPECT_EQ(util::ReadFile(path).value_or(""), c.After) << Quote(c.Before);
        EXPECT_EQ(Mode(path), 0600u) << "the file keeps its mode";
    }

    // A global file kept elsewhere behind a link stays a link.
    const std::string real = sandbox.root() + "/dotfiles-ignore";
    ASSERT_TRUE(util::WriteFile(real, "*.swp\n", 0644));
    const std::string link = sandbox.root() + "/linked-ignore";
    std::filesystem::create_symlink(real, link);
    // The append goes through the link to its target; the link itself is not replaced by a regular
    // file.
    ASSERT_TRUE(addRuvoToGitignore(link));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(util::ReadFile(real).value_or(""), "*.swp\n.ruvo\n");

    // A directory that cannot be made (its parent is a dangling link).
    std::filesystem::create_symlink(sandbox.root() + "/nowhere/deeper", sandbox.root() + "/dangling");
    // The parent is a link to a path that does not exist, so creating the git directory under it
    // fails. The error names that directory.
    auto blocked = addRuvoToGitignore(sandbox.root() + "/dangling/git/ignore");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(
        blocked.error().message().starts_with("failed to create directory " + sandbox.root() + "/dangling/git: "))
        << blocked.error().message();
    // A path through a file cannot even be checked.
    ASSERT_TRUE(util::WriteFile(sandbox.root() + "/blocker", "", 0644));
    // A regular file used as a directory component fails before anything is written.
    EXPECT_FALSE(addRuvoToGitignore(sandbox.root() + "/blocker/ignore"));
}

}  // namespace
}  // namespace ruvo::git
