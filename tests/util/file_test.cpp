#include "util/file.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ruvo::util {
namespace {

TEST(File, AtomicWriteReplacesContentWithModeAndLeavesNoTemporaries) {
    testing::TempDir dir;
    const std::string path = dir / "a/b/file.yaml";
    ASSERT_TRUE(MakeDirs(DirName(path), 0700));
    ASSERT_TRUE(WriteFileAtomic(path, "one", 0600));
    ASSERT_TRUE(WriteFileAtomic(path, "two", 0644));
    EXPECT_EQ(*ReadFile(path), "two");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(DirName(path))) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(File, ErrorsNameTheOperationAndMatchNotExist) {
    testing::TempDir dir;
    auto missing = ReadFile(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(ErrNotExist));
    EXPECT_EQ(missing.error().message(), "open " + (dir / "missing") + ": No such file or directory");
    // A directory where a file is expected fails without matching ErrNotExist.
    auto isdir = ReadFile(dir.path());
    ASSERT_FALSE(isdir);
    EXPECT_FALSE(isdir.error().Is(ErrNotExist));
    // Writing under a regular file fails and leaves the file alone.
    ASSERT_TRUE(WriteFile(dir / "f", "keep", 0644));
    EXPECT_FALSE(WriteFileAtomic(dir / "f/child", "x", 0644));
    EXPECT_FALSE(MakeDirs(dir / "f/sub", 0755));
    EXPECT_EQ(*ReadFile(dir / "f"), "keep");
}

TEST(File, CleanAndJoinPaths) {
    EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
    EXPECT_EQ(CleanPath("a/../.."), "..");
    EXPECT_EQ(CleanPath("/.."), "/");
    EXPECT_EQ(CleanPath(""), ".");
    EXPECT_EQ(JoinPath("/home/u", "x//y/"), "/home/u/x/y");
    EXPECT_EQ(DirName("/a/b"), "/a");
    EXPECT_EQ(DirName("b"), ".");
}

}  // namespace
}  // namespace ruvo::util
