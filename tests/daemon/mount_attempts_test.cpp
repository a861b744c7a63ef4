/*
 * Tests the mount-attempt record kept as JSON: the number of consecutive mount failures, when and
 * why the last one happened, and when an unfinished attempt started. Each FileMountAttempts stands
 * for one daemon process. Begin marks an attempt as started and counts an earlier attempt that
 * never ended as a failure. Failed adds one and records the reason, and Succeeded resets the
 * record to all zeros. The tests check the exact file format and permissions, check that damaged
 * content reads as zero, and check that failed writes leave the old file and no temporary file
 * behind.
 */
#include "daemon/mount_attempts.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/json.hpp"

namespace ruvo::daemon {
namespace {

namespace fs = std::filesystem;

class MountAttemptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ruvo-ma-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // The path is the given directory plus "mount-attempts.json"; the directory does not exist
        // yet.
        path_ = MountAttemptsPath(dir_ + "/home");
    }
    void TearDown() override {
        ::chmod(dir_.c_str(), 0700);
        fs::remove_all(dir_);
    }
    std::string ReadRaw() {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    MountAttemptRecord Read() {
        auto r = ReadMountAttempts(path_);
        EXPECT_TRUE(r.has_value());
        // On a read error the failure is recorded, but an empty record is returned so the test can
        // go on.
        return r ? *r : MountAttemptRecord{};
    }
    std::string dir_, path_;
};

TEST_F(MountAttemptsTest, BeginOnMissingFileWritesAnAttemptInProgress) {
    EXPECT_EQ(path_, dir_ + "/home/mount-attempts.json");
    FileMountAttempts a(path_);
    const auto before = util::Time::Now();
    auto c = a.Begin();
    // Begin returns the failure count from before this attempt: 0 when there is no file.
    EXPECT_EQ(c.Count, 0);
    EXPECT_TRUE(c.Status.has_value());
    auto raw = ReadRaw();
    // A zero time is written as 0001-01-01T00:00:00Z, and last_reason is left out while it is
    // empty. The file has two-space indentation and no trailing newline.
    EXPECT_TRUE(
        raw.starts_with("{\n  \"consecutive_failures\": 0,\n  \"last_failure_at\": \"0001-01-01T00:00:00Z\",\n"
                        "  \"attempt_started_at\": \""))
        << raw;
    EXPECT_EQ(raw.find("last_reason"), std::string::npos);
    EXPECT_EQ(raw.back(), '}');
    auto rec = Read();
    EXPECT_GE(rec.AttemptStartedAt, before.Add(-std::chrono::seconds(1)));
    EXPECT_TRUE(rec.LastFailureAt.IsZero());
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir_ + "/home").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(MountAttemptsTest, CountingAcrossProcesses) {
    // An attempt that never reported its end counts as a failure.
    auto first = FileMountAttempts(path_).Begin();
    const auto started = Read().AttemptStartedAt;
    // The second Begin finds attempt_started_at still set and counts that attempt as a failure.
    // Its start time becomes LastFailureAt exactly, which is why Identical is used.
    auto second = FileMountAttempts(path_).Begin();
    EXPECT_EQ(first.Count, 0);
    EXPECT_EQ(second.Count, 1);
    auto rec = Read();
    EXPECT_EQ(rec.LastReason, "the daemon exited during the mount attempt");
    EXPECT_TRUE(rec.LastFailureAt.Identical(started));

    // Three processes whose mounts fail: 1, 2, 3.
    ASSERT_TRUE(FileMountAttempts(path_).Succeeded().has_value());
    // Each pass is a fresh process. For want = 2, Begin returns 1 and Failed returns 2. Failed
    // also clears the start time, so the next Begin does not count the attempt again.
    for (int want = 1; want <= 3; ++want) {
        FileMountAttempts a(path_);  // a new process each time
        EXPECT_EQ(a.Begin().Count, want - 1);
        auto f = a.Failed("FUSE mount was not established");
        EXPECT_EQ(f.Count, want);
        EXPECT_TRUE(f.Status.has_value());
        rec = Read();
        EXPECT_TRUE(rec.AttemptStartedAt.IsZero());
        EXPECT_EQ(rec.LastReason, "FUSE mount was not established");
        EXPECT_FALSE(rec.LastFailureAt.IsZero());
    }

    ASSERT_TRUE(FileMountAttempts(path_).Succeeded().has_value());
    // Success brings back the all-zero record, written with both times at zero.
    EXPECT_EQ(Read(), MountAttemptRecord{});
    EXPECT_EQ(ReadRaw(),
              "{\n  \"consecutive_failures\": 0,\n  \"last_failure_at\": \"0001-01-01T00:00:00Z\",\n"
              "  \"attempt_started_at\": \"0001-01-01T00:00:00Z\"\n}");
}

TEST_F(MountAttemptsTest, DamagedFileReadsAsZero) {
    fs::create_directories(dir_ + "/home");
    // Each damaged content, whether not JSON, not an object, or a field of the wrong type, reads
    // as the zero record, and Begin counts from 0. An empty path, by contrast, is an error.
    for (const char* content : {"garbage", "[1]", R"({"consecutive_failures":"x"})", R"({"last_failure_at":"soon"})"}) {
        { std::ofstream(path_) << content; }
        EXPECT_EQ(Read(), MountAttemptRecord{}) << content;
        EXPECT_EQ(FileMountAttempts(path_).Begin().Count, 0) << content;
    }
    EXPECT_EQ(ReadMountAttempts("").error().message(), "mount attempts path is empty");
    EXPECT_EQ(FileMountAttempts("").Succeeded().error().message(), "mount attempts path is empty");
}

TEST_F(MountAttemptsTest, UnwritableDirectoryKeepsTheOldFile) {
    FileMountAttempts a(path_);
    ASSERT_TRUE(a.Failed("one").Status.has_value());
    const std::string old = ReadRaw();
    const std::string home = dir_ + "/home";
    // A read-only bind mount of the directory (root ignores permission bits).
    const std::string mount = "mount --bind " + home + " " + home + " && mount -o remount,bind,ro " + home;
    // Making the mount needs privileges, so the test is skipped where the command fails.
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot make a read-only mount here";
    // Begin still returns the count it read (1, from the failure above), but its Status carries
    // the write error. The mount is undone right away so the later checks and TearDown can change
    // the directory.
    auto c = a.Begin();
    std::system(("umount " + home).c_str());
    EXPECT_EQ(c.Count, 1);
    ASSERT_FALSE(c.Status.has_value());
    EXPECT_TRUE(c.Status.error().message().starts_with("failed to create temporary file in " + home + ": "))
        << c.Status.error().message();
    EXPECT_EQ(ReadRaw(), old);
    // Only the record file remains, so no temporary file was left behind.
    for (const auto& e : fs::directory_iterator(home)) EXPECT_EQ(e.path().filename(), "mount-attempts.json");

    // A path that cannot be replaced (a directory is in the way): the write
    // fails and no temporary file is left.
    const std::string blocked = dir_ + "/blocked/mount-attempts.json";
    // A directory at the target path makes the final replace fail after the temporary file was
    // written; the loop below shows that file was removed.
    fs::create_directories(blocked + "/inside");
    auto w = WriteMountAttempts(blocked, MountAttemptRecord{});
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().message().starts_with("failed to replace " + blocked + ": ")) << w.error().message();
    for (const auto& e : fs::directory_iterator(dir_ + "/blocked"))
        EXPECT_EQ(e.path().filename(), "mount-attempts.json");
}

}  // namespace
}  // namespace ruvo::daemon
