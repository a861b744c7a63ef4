/*
 * Exercises the read-only FUSE Filesystem over a TreeResolver that maps project "b" with profile
 * "github" onto a FakeTree and project "a" onto an empty tree. Tests call the FUSE-style handlers
 * directly and check errno results, stat fields, path-hashed inodes, listing order and offsets,
 * and reads served from an open handle's snapshot. Hanging and failing paths in the fake drive the
 * handler timeout and the bound on concurrent resolutions, and the captured log is searched for
 * the matching warnings. TaskPool tests check that workers are reused and that a busy worker never
 * delays another task.
 */
#include "fuse/filesystem.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fuse/fakes.hpp"
#include "fuse/tree_resolver.hpp"

namespace ruvo::fuse {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::FakeTree;

// Directories, including the root, are expected to carry this seconds value for mtime, atime and
// ctime.
constexpr int64_t kYearOne = -62135596800;
// The 250 nanoseconds check that sub-second precision reaches st_mtim.
const util::Time kFetched = util::Time::FromUnix(1700000000, 250);

class FilesystemTest : public ::testing::Test {
protected:
    // Three files give /b/github/issues with open and closed subdirectories. Project "a" gets a
    // separate empty tree, so lookups under /a never reach tree_ or its hang list.
    void SetUp() override {
        tree_->SetFile("issues/open/1.md", "hello, issue one\n", kFetched);
        // The "._junk" file exists in the store so tests can show it is listed but never resolved.
        tree_->SetFile("issues/open/._junk", "x");
        tree_->SetFile("issues/closed/2.md", "closed\n");
        ProjectMap m;
        m["b"].Profiles["github"] = ProfileMapping{tree_};
        m["a"].Profiles["github"] = ProfileMapping{std::make_shared<FakeTree>()};
        fs_ = std::make_shared<Filesystem>(std::make_shared<TreeResolver>(std::move(m)), log_.Logger);
    }
    // Releasing here lets any resolution still blocked on a hung path finish, so no thread is left
    // waiting after the test.
    void TearDown() override { tree_->Release(); }

    struct Listed {
        std::string Name;
        struct stat St;
        off_t Next;
    };
    // Collects entries through the FillFunc; returning true tells Readdir the buffer is full, and
    // room caps how many entries fit. Each call also expects Readdir to return 0, so it is only
    // for directories that exist.
    std::vector<Listed> readdir(const char* path, off_t offset, size_t room = 1000) {
        std::vector<Listed> out;
        FillFunc fill = [&](const char* name, const struct stat* st, off_t next) {
            if (out.size() >= room) return true;
            out.push_back({name, *st, next});
            return false;
        };
        EXPECT_EQ(fs_->Readdir(path, fill, offset, 0), 0);
        return out;
    }

    std::shared_ptr<FakeTree> tree_ = std::make_shared<FakeTree>();
    CapturedLog log_;
    std::shared_ptr<Filesystem> fs_;
};

TEST_F(FilesystemTest, AttributesOfDirectoriesAndFiles) {
    struct stat st;
    // The root is a synthetic directory: r-x for everyone, link count 2, size 0, owned by the
    // calling user.
    ASSERT_EQ(fs_->Getattr("/", &st, 0), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(040555));
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, ::getgid());
    EXPECT_EQ(st.st_mtim.tv_sec, kYearOne);
    EXPECT_EQ(st.st_atim.tv_sec, kYearOne);
    EXPECT_EQ(st.st_ctim.tv_sec, kYearOne);
    EXPECT_EQ(st.st_ino, 0xaf63a24c860189feULL);  // FNV-1a of "/"

    // A file is read-only (0444) with one link, and its size and mtime come from the store:
    // "hello, issue one\n" is 17 bytes.
    ASSERT_EQ(fs_->Getattr("/b/github/issues/open/1.md", &st, 0), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(0100444));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_size, 17);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250);
    // The inode is computed from the path string alone, so repeated lookups agree without any
    // inode table.
    EXPECT_EQ(st.st_ino, pathInode("/b/github/issues/open/1.md"));
    struct stat again;
    ASSERT_EQ(fs_->Getattr("/b/github/issues/open/1.md", &again, 0), 0);
    EXPECT_EQ(again.st_ino, st.st_ino);
    EXPECT_NE(pathInode("/b"), pathInode("/b/"));  // hashed exactly as passed
}

TEST_F(FilesystemTest, ErrorCodes) {
    struct stat st;
    // A FailOn path surfaces as -EIO, while a path that does not exist anywhere gives -ENOENT.
    tree_->FailOn("issues/open/3.md");
    EXPECT_EQ(fs_->Getattr("/nope", &st, 0), -ENOENT);
    EXPECT_EQ(fs_->Getattr("/b/github/issues/open/3.md", &st, 0), -EIO);
    // Failed opens report kNoHandle as the handle alongside the negative code.
    EXPECT_EQ(fs_->Opendir("/b/github/issues/open/1.md").Code, -ENOTDIR);
    EXPECT_EQ(fs_->Opendir("/b/github/issues/open/1.md").Fh, kNoHandle);
    EXPECT_EQ(fs_->Opendir("/nope").Code, -ENOENT);
    // Any write access mode is refused with -EROFS, and opening a directory as a file gives
    // -EISDIR.
    EXPECT_EQ(fs_->Open("/b/github/issues/open", O_RDONLY).Code, -EISDIR);
    EXPECT_EQ(fs_->Open("/b/github/issues/open/1.md", O_WRONLY).Code, -EROFS);
    EXPECT_EQ(fs_->Open("/b/github/issues/open/1.md", O_RDWR).Code, -EROFS);
    EXPECT_EQ(fs_->Open("/b/github/issues/open/1.md", O_RDWR).Fh, kNoHandle);
    EXPECT_EQ(fs_->Open("/b/github/issues/open/3.md", O_RDONLY).Code, -EIO);
    FillFunc fill = [](const char*, const struct stat*, off_t) { return false; };
    EXPECT_EQ(fs_->Readdir("/nope", fill, 0, 0), -ENOENT);

    // The quarantine attribute is refused with -ENOTSUP, any other name is absent (-ENODATA), and
    // the attribute list is empty.
    EXPECT_EQ(fs_->Getxattr("/b", "com.apple.quarantine"), -ENOTSUP);
    EXPECT_EQ(fs_->Getxattr("/b", "user.comment"), -ENODATA);
    EXPECT_EQ(fs_->Listxattr("/b"), 0);
    struct statvfs sv;
    // These three handlers are not implemented and answer -ENOSYS.
    EXPECT_EQ(fs_->Statfs("/", &sv), -ENOSYS);
    EXPECT_EQ(fs_->Access("/", R_OK), -ENOSYS);
    EXPECT_EQ(fs_->Readlink("/b").first, -ENOSYS);

    const char* f = "/b/github/issues/open/1.md";
    // Every mutating handler answers -EROFS whatever the path, including paths that do not exist,
    // such as /b/x.
    const int refused[] = {fs_->Mkdir("/b/x", 0755),   fs_->Unlink(f),
                           fs_->Rename(f, "/b/y"),     fs_->Write(f, "x", 1, 0, 0),
                           fs_->Truncate(f, 0),        fs_->Chmod(f, 0644),
                           fs_->Utimens(f, nullptr),   fs_->Create("/b/z", O_WRONLY, 0644).Code,
                           fs_->Rmdir("/b"),           fs_->Symlink("/x", "/b/l"),
                           fs_->Link(f, "/b/l"),       fs_->Chown(f, 0, 0),
                           fs_->Mknod("/b/n", 0644, 0)};
    for (int code : refused) EXPECT_EQ(code, -EROFS);
}

TEST_F(FilesystemTest, AppleMetadataIsNeverResolvedButStillListed) {
    // Only the last path element counts, a trailing slash is ignored, and the name must match
    // exactly, so ".DS_Store2" does not qualify.
    EXPECT_TRUE(isAppleMetadataFile("/proj/._foo"));
    EXPECT_TRUE(isAppleMetadataFile("/proj/.DS_Store/"));
    EXPECT_FALSE(isAppleMetadataFile("/proj/.DS_Store2"));
    EXPECT_FALSE(isAppleMetadataFile("/"));
    EXPECT_FALSE(isAppleMetadataFile(""));

    // An unchanged Calls() count shows that metadata names are answered -ENOENT before the
    // resolver is consulted, for Getattr and Open alike.
    const int before = tree_->Calls();
    struct stat st;
    EXPECT_EQ(fs_->Getattr("/b/github/._foo", &st, 0), -ENOENT);
    EXPECT_EQ(fs_->Getattr("/b/github/.DS_Store", &st, 0), -ENOENT);
    EXPECT_EQ(fs_->Open("/b/github/issues/open/._junk", O_RDONLY).Code, -ENOENT);
    EXPECT_EQ(tree_->Calls(), before);
    EXPECT_NE(log_.Text().find("reason=\"apple metadata\""), std::string::npos);

    // Readdir does not filter: the store's "._junk" appears after "." and ".." and before "1.md".
    auto listed = readdir("/b/github/issues/open", 0);
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[2].Name, "._junk");
}

TEST_F(FilesystemTest, ReaddirGivesDotsThenChildrenFromOffset) {
    // The root lists projects in name order, "a" before "b", even though "b" was added to the map
    // first.
    auto all = readdir("/", 0);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].Name, ".");
    EXPECT_EQ(all[1].Name, "..");
    EXPECT_EQ(all[2].Name, "a");
    EXPECT_EQ(all[3].Name, "b");
    // Next is 0 for every entry, so the whole listing is given in one call and the offset only
    // skips entries by index.
    for (const auto& e : all) {
        EXPECT_EQ(e.Next, 0);
        EXPECT_EQ(e.St.st_mode, static_cast<mode_t>(040555));
        EXPECT_EQ(e.St.st_mtim.tv_sec, kYearOne);
    }
    // ".." of the root is the root's own inode.
    EXPECT_EQ(all[0].St.st_ino, pathInode("/"));
    EXPECT_EQ(all[1].St.st_ino, pathInode("/"));
    EXPECT_EQ(all[3].St.st_ino, pathInode("/b"));

    auto sub = readdir("/b/github/issues/open", 0);
    ASSERT_EQ(sub.size(), 4u);
    // ".." of a subdirectory hashes the parent path, here /b/github/issues.
    EXPECT_EQ(sub[1].St.st_ino, pathInode("/b/github/issues"));
    EXPECT_EQ(sub[3].Name, "1.md");  // resolver order: "._junk" < "1.md"
    EXPECT_EQ(sub[3].St.st_ino, pathInode("/b/github/issues/open/1.md"));
    EXPECT_EQ(sub[3].St.st_mode, static_cast<mode_t>(0100444));
    EXPECT_EQ(sub[3].St.st_size, 17);

    // The offset indexes the combined list of dots and children: 3 skips ".", ".." and "a"; 4 or
    // more is past the end; a negative offset lists from the start.
    auto tail = readdir("/", 3);
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].Name, "b");
    EXPECT_TRUE(readdir("/", 4).empty());
    EXPECT_TRUE(readdir("/", 99).empty());
    EXPECT_EQ(readdir("/", -5).size(), 4u);
    EXPECT_EQ(readdir("/", 0, 2).size(), 2u);  // stops when the buffer is full
}

TEST_F(FilesystemTest, OpenFileIsServedFromItsSnapshot) {
    const char* path = "/b/github/issues/open/1.md";
    // Open fetches the content once and keeps it with the handle; later reads and Getattr calls
    // with this handle use that snapshot, not the store.
    OpenResult o = fs_->Open(path, O_RDONLY);
    ASSERT_EQ(o.Code, 0);
    ASSERT_NE(o.Fh, 0u);
    ASSERT_NE(o.Fh, kNoHandle);
    EXPECT_GT(fs_->Opendir("/").Fh, o.Fh);  // handles only grow

    tree_->SetFile("issues/open/1.md", "changed in the store, and longer\n", util::Time::FromUnix(1800000000));
    char buf[128];
    int n = fs_->Read(path, buf, sizeof buf, 0, o.Fh);
    EXPECT_EQ(std::string(buf, n), "hello, issue one\n");
    // Offset 7 with size 5 takes bytes 7 to 11 of the snapshot, "issue".
    n = fs_->Read(path, buf, 5, 7, o.Fh);
    EXPECT_EQ(std::string(buf, n), "issue");
    struct stat st;
    // With a nonzero handle, Getattr reports the snapshot's 17 bytes and 1700000000 mtime, not the
    // 33-byte update.
    ASSERT_EQ(fs_->Getattr(path, &st, o.Fh), 0);
    EXPECT_EQ(st.st_size, 17);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);

    // A vanished issue keeps being served until release.
    tree_->Remove("issues/open/1.md");
    n = fs_->Read(path, buf, sizeof buf, 0, o.Fh);
    EXPECT_EQ(n, 17);

    // After Release the handle no longer has a snapshot, so reads go to the store: -ENOENT while
    // the file is gone, the new content once it is back.
    EXPECT_EQ(fs_->Release(path, o.Fh), 0);
    EXPECT_EQ(fs_->Read(path, buf, sizeof buf, 0, o.Fh), -ENOENT);
    tree_->SetFile("issues/open/1.md", "fresh\n");
    n = fs_->Read(path, buf, sizeof buf, 0, o.Fh);
    EXPECT_EQ(std::string(buf, n), "fresh\n");
}

TEST_F(FilesystemTest, ReadAtEndOfContentReturnsZeroAndWarns) {
    const char* path = "/b/github/issues/open/1.md";
    OpenResult o = fs_->Open(path, O_RDONLY);
    ASSERT_EQ(o.Code, 0);
    char buf[16];
    // Reading at offset 17 of a 17-byte snapshot returns 0 bytes (end of file) and logs a warning
    // with the offset, the size and whether a snapshot served it.
    EXPECT_EQ(fs_->Read(path, buf, sizeof buf, 17, o.Fh), 0);
    const std::string log = log_.Text();
    EXPECT_NE(log.find("level=WARN msg=\"FUSE Read beyond content\""), std::string::npos) << log;
    EXPECT_NE(log.find("offset=17 size=17 snapshot=true"), std::string::npos) << log;
    EXPECT_NE(log.find("msg=\"FUSE Open\" path=/b/github/issues/open/1.md result=0 fh="), std::string::npos) << log;
}

TEST_F(FilesystemTest, HangingResolutionFailsWithEIOAfterTheLimit) {
    tree_->Hang("issues/open/1.md");
    // The limit bounds how long the handler waits for the resolver; the resolution itself keeps
    // running elsewhere.
    fs_->SetHandlerTimeout(150ms);
    struct stat st;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fs_->Getattr("/b/github/issues/open/1.md", &st, 0), -EIO);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound allows 10ms of clock slack; the upper bound only shows the call did not wait
    // for the hang.
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 3s);
    const std::string log = log_.Text();
    EXPECT_NE(log.find("level=WARN msg=\"FUSE handler timeout\" op=Getattr path=/b/github/issues/open/1.md "
                       "timeout=150ms"),
              std::string::npos)
        << log;
    // The late result is dropped; the object keeps answering.
    tree_->Release();
    // A different path shows the Filesystem still answers after a timed-out call.
    EXPECT_EQ(fs_->Getattr("/b/github/issues/closed/2.md", &st, 0), 0);
}

TEST_F(FilesystemTest, LimitShorterThanTheResultPollStillGivesEIO) {
    // The caller polls briefly for a quick answer before sleeping; a limit
    // inside that window must still end the call, and a late answer must not
    // reach it.
    tree_->Hang("issues/open/1.md");
    // 5us is shorter than any lookup, so every call here must time out; repeating it checks that a
    // late result is never handed to a later call.
    fs_->SetHandlerTimeout(5us);
    struct stat st;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(fs_->Getattr("/b/github/issues/open/1.md", &st, 0), -EIO);
    EXPECT_EQ(fs_->Open("/b/github/issues/open/1.md", O_RDONLY).Code, -EIO);
    tree_->Release();
    // Restoring a long limit after Release shows the same path now resolves to the original
    // 17-byte file.
    fs_->SetHandlerTimeout(5s);
    EXPECT_EQ(fs_->Getattr("/b/github/issues/open/1.md", &st, 0), 0);
    EXPECT_EQ(st.st_size, 17);
}

// Two hung resolutions hold both tokens of a bound set to 2, so a third lookup cannot start.
TEST_F(FilesystemTest, SixtyFifthResolutionWaitsForATokenThenFails) {
    fs_->SetMaxResolutions(2);
    fs_->SetHandlerTimeout(10s);
    tree_->Hang("issues/open/1.md");
    tree_->Hang("issues/closed/2.md");
    auto stat_async = [&](const char* p) {
        return std::async(std::launch::async, [this, p] {
            struct stat st;
            return fs_->Getattr(p, &st, 0);
        });
    };
    auto first = stat_async("/b/github/issues/open/1.md");
    auto second = stat_async("/b/github/issues/closed/2.md");
    // Polls for up to about 10 seconds until the fake reports both calls blocked inside gate().
    for (int i = 0; i < 5000 && tree_->Hanging() < 2; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(tree_->Hanging(), 2);

    // A third resolution that may wait for the store waits for a token and
    // gives up at its own limit; an answer in memory needs no token.
    fs_->SetHandlerTimeout(100ms);
    struct stat st;
    const int callsBefore = tree_->Calls();
    // The lookup for /a/github/issues waits for a token and fails with -EIO at its 100ms limit,
    // logging the semaphore timeout with op, path and limit.
    EXPECT_EQ(fs_->Getattr("/a/github/issues", &st, 0), -EIO);
    EXPECT_EQ(tree_->Calls(), callsBefore);  // never admitted
    EXPECT_NE(
        log_.Text().find("msg=\"FUSE semaphore acquisition timeout\" op=Getattr path=/a/github/issues timeout=100ms"),
        std::string::npos);
    // /a is answered from the project map while both tokens are still held.
    EXPECT_EQ(fs_->Getattr("/a", &st, 0), 0);

    tree_->Release();
    // The limit lowered while they waited does not cut them off: after Release both finish with 0.
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
}

TEST_F(FilesystemTest, TimedOutResolutionNoLongerCountsAgainstTheBound) {
    fs_->SetMaxResolutions(1);
    fs_->SetHandlerTimeout(100ms);
    tree_->Hang("issues/open/1.md");
    struct stat st;
    // The timed-out call gives its token back even though its resolution is still blocked in the
    // fake, so the next lookup takes the only token without waiting.
    EXPECT_EQ(fs_->Getattr("/b/github/issues/open/1.md", &st, 0), -EIO);
    ASSERT_EQ(tree_->Hanging(), 1);  // still running in the background
    EXPECT_EQ(fs_->Getattr("/b/github/issues/closed/2.md", &st, 0), 0);
    EXPECT_EQ(log_.Text().find("semaphore acquisition timeout"), std::string::npos);
}

TEST_F(FilesystemTest, InitCallsTheNotification) {
    int calls = 0;
    // Init with no callback does nothing, and clearing the callback with nullptr stops later
    // calls, so only the middle Init counts.
    fs_->Init();
    fs_->setOnInit([&] { ++calls; });
    fs_->Init();
    fs_->setOnInit(nullptr);
    fs_->Init();
    EXPECT_EQ(calls, 1);
}

TEST(TaskPoolTest, ReusesIdleWorkersAndNeverQueuesBehindABusyOne) {
    // Each task is awaited before the next is submitted, so an idle worker is usually available
    // for it.
    TaskPool pool;
    for (int i = 0; i < 200; ++i) {
        std::promise<void> done;
        pool.Submit([&] { done.set_value(); });
        done.get_future().wait();
    }
    // A worker still finishing its task is not yet idle, so a loaded machine
    // may add a few; the point is that it is nowhere near a thread per task.
    EXPECT_LT(pool.Threads(), 50u);

    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> ran;
    // The first task blocks its worker; the second must start on another worker within 5s rather
    // than queue behind it.
    pool.Submit([gate] { gate.wait(); });
    pool.Submit([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    // Unblocks the first task before the pool goes out of scope.
    release.set_value();
}

TEST(TaskPoolTest, TasksReachPollingAndSleepingWorkersAlike) {
    // A long poll window keeps the worker polling between quick submissions;
    // a zero window makes it sleep at once. Either way every task runs,
    // mostly on one worker (one still finishing its task may cost another),
    // and a task that arrives after the poll ended wakes a sleeping worker.
    for (auto spin : {std::chrono::microseconds(200000), std::chrono::microseconds(0)}) {
        // spin is passed as the poll window: 200ms of polling in the first round, none in the
        // second.
        TaskPool pool(std::chrono::seconds(30), spin);
        std::atomic<int> ran{0};
        for (int i = 0; i < 100; ++i) {
            std::promise<void> done;
            pool.Submit([&] {
                ++ran;
                done.set_value();
            });
            EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
        }
        EXPECT_EQ(ran.load(), 100);
        EXPECT_LT(pool.Threads(), 50u);

        // Sleeping 20ms past the poll window makes sure the worker has stopped polling, so the
        // late task must wake a sleeping worker.
        std::this_thread::sleep_for(spin + 20ms);
        std::promise<void> late;
        pool.Submit([&] { late.set_value(); });
        EXPECT_EQ(late.get_future().wait_for(5s), std::future_status::ready) << spin.count();

        // Two tasks at once while one worker polls: the second must not wait
        // behind the first.
        std::promise<void> release;
        std::shared_future<void> gate = release.get_future().share();
        std::promise<void> second;
        pool.Submit([gate] { gate.wait(); });
        pool.Submit([&] { second.set_value(); });
        EXPECT_EQ(second.get_future().wait_for(5s), std::future_status::ready) << spin.count();
        release.set_value();
    }
}

}  // namespace
}  // namespace ruvo::fuse
