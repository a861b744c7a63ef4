/*
 * Tests the file helpers against a real temporary directory, whose / operator yields a path usable
 * as a string. Atomic writes must replace the content, take the mode from the call and leave no
 * temporaries. By default they follow symbolic links to the target; with LinkHandling::Replace
 * they replace the link itself and can report which step failed. Error messages must name the
 * system call, and the right ones must match ErrNotExist. The tests also cover StatKind and
 * LstatKind and lexical path cleaning.
 */
#include "util/file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ruvo::util {
namespace {

TEST(File, AtomicWriteReplacesContentWithModeAndLeavesNoTemporaries) {
    testing::TempDir dir;
    const std::string path = dir / "a/b/file.yaml";
    // MakeDirs also creates the missing parent a, and the 0700 check below shows that the mode
    // applies to created parents too.
    ASSERT_TRUE(MakeDirs(DirName(path), 0700));
    ASSERT_TRUE(WriteFileAtomic(path, "one", 0600));
    // The second write's 0644 wins over the 0600 of the file it replaces, so the mode comes from
    // the call and is not carried over from the old file.
    ASSERT_TRUE(WriteFileAtomic(path, "two", 0644));
    EXPECT_EQ(*ReadFile(path), "two");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Only the target may remain in the directory; a temporary left by either write would make the
    // count 2 or more.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(DirName(path))) ++entries;
    EXPECT_EQ(entries, 1);
}

// A settings file kept elsewhere and linked in (dotfiles): saving replaces
// the file the link points at and keeps the link.
TEST(File, AtomicWriteThroughLinksReplacesTheTarget) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    ASSERT_TRUE(MakeDirs(dir / "home", 0755));
    ASSERT_TRUE(MakeDirs(dir / "dotfiles/ruvo", 0755));
    ASSERT_TRUE(WriteFile(dir / "dotfiles/ruvo/config.yaml", "old", 0644));
    struct Case {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Links;  // link -> target, made in order
        std::string Target;                                      // the file that must change
    };
    // Links are made in order so that a chain's later link can point at an earlier one. The
    // dangling case points at a file that does not exist yet, which the write must create at the
    // link's target.
    const Case cases[] = {
        {"relative", {{"home/a.yaml", "../dotfiles/ruvo/config.yaml"}}, "dotfiles/ruvo/config.yaml"},
        {"absolute", {{"home/b.yaml", dir / "dotfiles/ruvo/config.yaml"}}, "dotfiles/ruvo/config.yaml"},
        {"chain",
         {{"dotfiles/ruvo/hop.yaml", "config.yaml"}, {"home/c.yaml", "../dotfiles/ruvo/hop.yaml"}},
         "dotfiles/ruvo/config.yaml"},
        {"dangling", {{"home/d.yaml", "../dotfiles/ruvo/new.yaml"}}, "dotfiles/ruvo/new.yaml"},
    };
    for (const auto& c : cases) {
        // A relative target is resolved from the link's own directory, so home/a.yaml reaches
        // dotfiles through ../.
        for (const auto& [link, target] : c.Links) fs::create_symlink(target, dir / link);
        const std::string path = dir / c.Links.back().first;
        ASSERT_TRUE(WriteFileAtomic(path, c.Name, 0600)) << c.Name;
        for (const auto& [link, _] : c.Links) EXPECT_TRUE(fs::is_symlink(dir / link)) << c.Name << " " << link;
        EXPECT_EQ(*ReadFile(dir / c.Target), c.Name);
        // The 0600 requested here must land on the file behind the links, which is what fs::status
        // reports since it follows them.
        EXPECT_EQ(fs::status(dir / c.Target).permissions(), fs::perms::owner_read | fs::perms::owner_write) << c.Name;
    }
    // Every name under the whole tree is searched for .tmp-, so a temporary left in either home or
    // dotfiles fails the test.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
    // A loop of links is an error and leaves the links alone.
    fs::create_symlink("loop2.yaml", dir / "home/loop1.yaml");
    fs::create_symlink("loop1.yaml", dir / "home/loop2.yaml");
    auto loop = WriteFileAtomic(dir / "home/loop1.yaml", "x", 0644);
    ASSERT_FALSE(loop);
    // The message carries the system's text for a link loop, so resolution gives up instead of
    // following the loop forever.
    EXPECT_NE(loop.error().message().find("Too many levels of symbolic links"), std::string::npos)
        << loop.error().message();
    EXPECT_TRUE(fs::is_symlink(dir / "home/loop1.yaml"));
}

// Files in a directory the program owns: a link there is replaced, not
// followed out; the failed step is reported for callers that name it.
TEST(File, AtomicWriteOptionsReplaceLinksAndReportTheFailedStep) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    ASSERT_TRUE(MakeDirs(dir / "store", 0755));
    ASSERT_TRUE(WriteFile(dir / "outside", "keep", 0644));
    // One link points at a real file outside store and one points nowhere; with Replace both must
    // become plain files while outside keeps its content.
    fs::create_symlink(dir / "outside", dir / "store/item.json");
    fs::create_symlink("nowhere", dir / "store/dangling.json");
    // After the first durability round the links are already plain files, so the second round
    // checks replacing a regular file.
    for (const auto durability : {Durability::Synced, Durability::Unsynced}) {
        for (const char* name : {"item.json", "dangling.json"}) {
            const std::string path = dir / (std::string("store/") + name);
            ASSERT_TRUE(WriteFileAtomic(path, name, 0644, {.Durability = durability, .Links = LinkHandling::Replace}));
            EXPECT_FALSE(fs::is_symlink(path)) << name;
            EXPECT_EQ(*ReadFile(path), name);
            EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, static_cast<fs::perms>(0644)) << name;
        }
    }
    EXPECT_EQ(*ReadFile(dir / "outside"), "keep");
    // Replacing the dangling link must not create the file it pointed at.
    EXPECT_FALSE(fs::exists(dir / "store/nowhere"));

    struct Case {
        const char* Name;
        std::string Path;
        AtomicWriteStep Want;
        bool NotExist;
    };
    // blocked.json is a directory with an entry inside, so the temporary is written fine but the
    // final rename over it fails.
    fs::create_directories(dir / "store/blocked.json/inside");
    const Case cases[] = {
        {"missing directory", dir / "gone/item.json", AtomicWriteStep::CreateTemp, true},
        {"directory in the way", dir / "store/blocked.json", AtomicWriteStep::Rename, false},
    };
    for (const auto& c : cases) {
        // step starts at a value neither case expects, so the check below proves that
        // WriteFileAtomic stored the failed step.
        AtomicWriteStep step = AtomicWriteStep::SyncDir;
        auto st = WriteFileAtomic(
            c.Path, "x", 0644, {.Durability = Durability::Synced, .Links = LinkHandling::Replace, .FailedStep = &step});
        ASSERT_FALSE(st) << c.Name;
        EXPECT_EQ(step, c.Want) << c.Name;
        // Only the missing parent directory matches ErrNotExist; the rename failure is a different
        // error.
        EXPECT_EQ(st.error().Is(ErrNotExist), c.NotExist) << c.Name << ": " << st.error().message();
    }
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

TEST(File, ErrorsNameTheOperationAndMatchNotExist) {
    testing::TempDir dir;
    auto missing = ReadFile(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(ErrNotExist));
    // The message takes the form "op path: system text", with the path exactly as given.
    EXPECT_EQ(missing.error().message(), "open " + (dir / "missing") + ": No such file or directory");
    // A directory where a file is expected fails without matching ErrNotExist.
    auto isdir = ReadFile(dir.path());
    ASSERT_FALSE(isdir);
    EXPECT_FALSE(isdir.error().Is(ErrNotExist));
    // Writing under a regular file fails and leaves the file alone.
    ASSERT_TRUE(WriteFile(dir / "f", "keep", 0644));
    // Both the atomic write and MakeDirs fail when a path component is a regular file, and neither
    // touches that file.
    EXPECT_FALSE(WriteFileAtomic(dir / "f/child", "x", 0644));
    EXPECT_FALSE(MakeDirs(dir / "f/sub", 0755));
    EXPECT_EQ(*ReadFile(dir / "f"), "keep");
}

// Links and kinds as the `.ruvo` link checks see them: a dangling link is
// missing to stat but a link to lstat; a target near the longest a link
// may hold comes back whole.
TEST(File, LinkHelpersTellKindsAndKeepLongTargets) {
    testing::TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "file", "x", 0644));
    ASSERT_TRUE(MakeDirs(dir / "dir", 0755));
    // The target is 9 + 4000 = 4009 bytes and is compared in full below, so ReadLink must not cut
    // it short.
    const std::string longTarget = "/nowhere/" + std::string(4000, 'a');
    ASSERT_TRUE(MakeSymlink(dir / "dir", dir / "to-dir"));
    ASSERT_TRUE(MakeSymlink(longTarget, dir / "dangling"));
    struct Case {
        std::string Name;
        FileKind Stat;
        FileKind Lstat;
    };
    // A regular file reports Other rather than a kind of its own. Only to-dir and dangling differ
    // between the two calls, because StatKind follows the link and LstatKind sees the link itself.
    for (const auto& c : std::vector<Case>{{"file", FileKind::Other, FileKind::Other},
                                           {"dir", FileKind::Directory, FileKind::Directory},
                                           {"to-dir", FileKind::Directory, FileKind::Symlink},
                                           {"dangling", FileKind::Missing, FileKind::Symlink},
                                           {"missing", FileKind::Missing, FileKind::Missing}}) {
        EXPECT_EQ(*StatKind(dir / c.Name), c.Stat) << c.Name;
        EXPECT_EQ(*LstatKind(dir / c.Name), c.Lstat) << c.Name;
    }
    EXPECT_EQ(*ReadLink(dir / "to-dir"), dir / "dir");
    EXPECT_EQ(*ReadLink(dir / "dangling"), longTarget);

    auto notLink = ReadLink(dir / "file");
    ASSERT_FALSE(notLink);
    EXPECT_EQ(notLink.error().message(), "readlink " + (dir / "file") + ": Invalid argument");
    auto taken = MakeSymlink(dir / "dir", dir / "file");
    ASSERT_FALSE(taken);
    // The message lists the target before the link path, the order of symlink's arguments.
    EXPECT_EQ(taken.error().message(), "symlink " + (dir / "dir") + " " + (dir / "file") + ": File exists");
    auto under = StatKind(dir / "file/child");
    ASSERT_FALSE(under);
    EXPECT_EQ(under.error().message(), "stat " + (dir / "file/child") + ": Not a directory");

    ASSERT_TRUE(RemoveFile(dir / "dangling"));
    EXPECT_EQ(*LstatKind(dir / "dangling"), FileKind::Missing);
    // A second removal fails with ErrNotExist, so RemoveFile does not treat absence as success.
    auto gone = RemoveFile(dir / "dangling");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(ErrNotExist));
    EXPECT_EQ(*ReadFile(dir / "file"), "x") << "a failed link leaves the file alone";
}

TEST(File, CleanAndJoinPaths) {
    // Cleaning is purely lexical: /a//b/./c/../d/ collapses the doubled slash, drops ., lets ..
    // cancel c and drops the trailing slash, giving /a/b/d.
    EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
    // A relative path keeps the .. that nothing can cancel, while .. at the root stays at the
    // root, and an empty path becomes the current directory.
    EXPECT_EQ(CleanPath("a/../.."), "..");
    EXPECT_EQ(CleanPath("/.."), "/");
    EXPECT_EQ(CleanPath(""), ".");
    // JoinPath cleans the joined result, so the doubled and trailing slashes in the tail vanish.
    EXPECT_EQ(JoinPath("/home/u", "x//y/"), "/home/u/x/y");
    EXPECT_EQ(DirName("/a/b"), "/a");
    EXPECT_EQ(DirName("b"), ".");
}

}  // namespace
}  // namespace ruvo::util
