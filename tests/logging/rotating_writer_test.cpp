/*
 * Tests RotatingWriter inside a fresh temporary directory per test, placing the log two
 * directories deep so Open must create the missing parents. The tests pin down when a write
 * rotates: existing size, including bytes already on disk, plus the new record is compared with
 * the limit before writing. A file exactly at the limit is kept, an oversized record goes whole
 * into an empty file, and a limit of zero disables rotation. They also cover permissions, closing,
 * a failed rotation and concurrent writers.
 */
#include "logging/rotating_writer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ruvo::logging {
namespace {

namespace fs = std::filesystem;

class RotatingWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place and creates a directory only the owner can use.
        // TearDown removes it with everything inside.
        char tmpl[] = "/tmp/ruvo-log-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/logs/deep/daemon.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // When opening fails, this records a non-fatal failure and returns nullptr, so each test
    // follows the call with ASSERT_TRUE.
    std::shared_ptr<RotatingWriter> Open(int64_t max_size, int backups) {
        auto w = RotatingWriter::Open(path_, max_size, backups);
        EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message());
        return w ? *w : nullptr;
    }
    static std::string Read(const std::string& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // n counts the line feed: Record('a', 50) is 49 letters plus '\n', 50 bytes in all. n must be
    // at least 1.
    static std::string Record(char c, size_t n) { return std::string(n - 1, c) + "\n"; }

    std::string dir_, path_;
};

TEST_F(RotatingWriterTest, CreatesOwnerOnlyDirectoryAndFile) {
    auto w = Open(0, 3);
    ASSERT_TRUE(w);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/logs/deep").c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits from st_mode and keeps only the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(RotatingWriter::Open("", 1, 1).error().message(), "log file path is empty");
}

TEST_F(RotatingWriterTest, RotatesAtTheLimitAndKeepsTheBackupCount) {
    auto w = Open(100, 3);
    ASSERT_TRUE(w);
    // Two 50-byte records fill the file exactly; the third rotates first.
    ASSERT_TRUE(w->Write(Record('a', 50)).has_value());
    ASSERT_TRUE(w->Write(Record('b', 50)).has_value());
    EXPECT_FALSE(fs::exists(path_ + ".1"));
    ASSERT_TRUE(w->Write(Record('c', 50)).has_value());
    EXPECT_EQ(Read(path_ + ".1"), Record('a', 50) + Record('b', 50));
    EXPECT_EQ(Read(path_), Record('c', 50));

    // From here each 60-byte write meets a non-empty file, and any existing content plus 60
    // exceeds 100. So all thirteen writes d..p rotate, and each file ends up holding one record:
    // current p, .1 o, .2 n, .3 m, with older records dropped past .3.
    for (char c = 'd'; c <= 'p'; ++c) ASSERT_TRUE(w->Write(Record(c, 60)).has_value());
    EXPECT_TRUE(fs::exists(path_ + ".1"));
    EXPECT_TRUE(fs::exists(path_ + ".2"));
    EXPECT_TRUE(fs::exists(path_ + ".3"));
    EXPECT_FALSE(fs::exists(path_ + ".4"));
    // Newest first: the current file holds the last record, .1 the one before.
    EXPECT_EQ(Read(path_), Record('p', 60));
    EXPECT_EQ(Read(path_ + ".1"), Record('o', 60));
    EXPECT_EQ(Read(path_ + ".3"), Record('m', 60));
    for (const auto& p : {path_, path_ + ".1", path_ + ".2", path_ + ".3"}) EXPECT_LE(fs::file_size(p), 100u);
}

TEST_F(RotatingWriterTest, NoBackupsDeletesTheOldFile) {
    auto w = Open(100, 0);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write(Record('a', 80)).has_value());
    ASSERT_TRUE(w->Write(Record('b', 80)).has_value());
    // 80 + 80 exceeds 100, and with zero backups the rotated content is discarded.
    EXPECT_EQ(Read(path_), Record('b', 80));
    EXPECT_FALSE(fs::exists(path_ + ".1"));
}

TEST_F(RotatingWriterTest, ZeroLimitNeverRotates) {
    auto w = Open(0, 3);
    ASSERT_TRUE(w);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(w->Write(Record('x', 1000)).has_value());
    // 50 records of 1000 bytes all land in one file.
    EXPECT_EQ(fs::file_size(path_), 50000u);
    EXPECT_FALSE(fs::exists(path_ + ".1"));
}

TEST_F(RotatingWriterTest, OversizedRecordIsWrittenWholeAndTheNextWriteRotates) {
    auto w = Open(100, 2);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write(Record('a', 250)).has_value());
    EXPECT_EQ(Read(path_), Record('a', 250));
    EXPECT_FALSE(fs::exists(path_ + ".1"));
    // 250 + 10 exceeds the limit, so this write first moves the oversized file to .1.
    ASSERT_TRUE(w->Write(Record('b', 10)).has_value());
    EXPECT_EQ(Read(path_ + ".1"), Record('a', 250));
    EXPECT_EQ(Read(path_), Record('b', 10));
}

TEST_F(RotatingWriterTest, ExistingFileSizeCountsFromTheStart) {
    fs::create_directories(fs::path(path_).parent_path());
    { std::ofstream(path_) << Record('o', 90); }
    auto w = Open(100, 1);
    ASSERT_TRUE(w);
    // The 90 bytes already on disk count toward the limit: 90 + 20 > 100 rotates before writing.
    ASSERT_TRUE(w->Write(Record('n', 20)).has_value());
    EXPECT_EQ(Read(path_ + ".1"), Record('o', 90));
    EXPECT_EQ(Read(path_), Record('n', 20));
}

TEST_F(RotatingWriterTest, WritesAfterCloseOrAFailedRotationFail) {
    auto w = Open(100, 1);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Close().has_value());
    // A second Close also succeeds.
    ASSERT_TRUE(w->Close().has_value());
    auto r = w->WriteBytes("x\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "log file " + path_ + " is closed");

    // A backup slot that cannot be removed makes the rotation fail; the
    // writer then stays closed.
    w = Open(100, 1);
    ASSERT_TRUE(w->Write(Record('a', 90)).has_value());
    // A non-empty directory in the .1 slot cannot be removed, so the rotation triggered by 90 + 20
    // > 100 fails.
    fs::create_directories(path_ + ".1/keep");
    auto failed = w->WriteBytes(Record('b', 20));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().message().starts_with("failed to remove log file " + path_ + ".1: "))
        << failed.error().message();
    EXPECT_EQ(w->WriteBytes("x\n").error().message(), "log file " + path_ + " is closed");
}

TEST_F(RotatingWriterTest, ConcurrentRecordsNeverInterleave) {
    auto w = Open(4096, 5);
    ASSERT_TRUE(w);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Four threads write 200 records of 100 bytes each, 80,000 bytes in all, well beyond
            // 4096 bytes across six files, so rotations happen while the threads race. Write
            // results are ignored; only the file contents are checked.
            for (int i = 0; i < 200; ++i) (void)w->Write(Record(static_cast<char>('a' + t), 100));
        });
    }
    for (auto& t : threads) t.join();
    // Each line must be 99 copies of one letter. A record split by another thread's write would
    // break either the length or the uniformity.
    for (const auto& p : {path_, path_ + ".1", path_ + ".5"}) {
        std::ifstream in(p);
        std::string line;
        while (std::getline(in, line)) {
            ASSERT_EQ(line.size(), 99u);
            EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace ruvo::logging
