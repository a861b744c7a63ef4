// The filesystem object mounted for real and driven with ordinary system
// calls and tools. Every test unmounts in teardown, also on failure, and the
// program checks at exit that none of its mounts is left behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "fuse/fakes.hpp"
#include "fuse/mount_manager.hpp"
#include "fuse/tree_resolver.hpp"
#include "util/context.hpp"
#include "util/subprocess.hpp"

extern char** environ;

namespace ruvo::fuse {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::FakeTree;
using testing::TempDir;

// Expected mtime, in Unix seconds, of the root and of every directory checked below; it lies far
// before 1970, so it is negative.
constexpr int64_t kYearOne = -62135596800;

// Mount points this process used; none may be registered at exit.
std::set<std::string>& usedMountPoints() {
    static std::set<std::string> s;
    return s;
}

class NoMountLeftBehind : public ::testing::Environment {
public:
    // Runs once after all tests. A registered path is reported as a failure and then detached, so
    // a leak still gets cleaned up.
    void TearDown() override {
        for (const auto& p : usedMountPoints()) {
            EXPECT_FALSE(IsMountRegistered(p)) << "mount left behind at " << p;
            if (IsMountRegistered(p)) ::umount2(p.c_str(), MNT_DETACH);
        }
    }
};
// Registering from a namespace-scope initializer adds the environment before the tests run; gtest
// owns the object afterwards.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new NoMountLeftBehind);

bool fuseAvailable() {
    // Needs both read and write access, because mounting opens the device for both. The loud
    // banner keeps skipped tests from passing silently in a log.
    if (::access("/dev/fuse", R_OK | W_OK) == 0) return true;
    std::fprintf(stderr, "\n!!!!!! /dev/fuse is missing or not usable: FUSE MOUNT TESTS ARE SKIPPED !!!!!!\n\n");
    return false;
}

// Last resort when an assertion left a mount behind.
void forceUnmount(const std::string& path) {
    // MNT_DETACH removes the mount from the path even while it is busy, so later tests and the
    // exit check see a free path.
    if (IsMountRegistered(path)) ::umount2(path.c_str(), MNT_DETACH);
}

// Runs `cmd` through the shell and returns only its stdout, read in 4096-byte chunks. Stderr is
// included only when the command itself adds `2>&1`. A failed popen yields an empty string.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

class MountedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here still runs TearDown, which copes with a missing manager.
        if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse missing";
        mnt_ = dir_.path() + "/mnt";
        // Recorded before mounting, so the exit check covers this path even if Mount fails
        // halfway.
        usedMountPoints().insert(mnt_);
        // This text is 19 bytes: "# One" 5, two newlines 7, "first issue" 18, final newline 19.
        // The attribute tests check that size and the 1700000000 s / 123 ns mtime.
        tree_->SetFile("issues/open/1.md", "# One\n\nfirst issue\n", util::Time::FromUnix(1700000000, 123));
        tree_->SetFile("issues/open/10.md", "# Ten\n");
        tree_->SetFile("issues/open/2.md", "# Two\n");
        // An AppleDouble-style name stored in the tree. The readdir test expects it to be listed.
        tree_->SetFile("issues/open/._x", "apple\n");
        tree_->SetFile("issues/closed/3.md", "# Three\n");
        ProjectMap m;
        // "widgets/github" maps onto `tree_`, so mount path /widgets/github/issues/open/1.md
        // resolves to tree path issues/open/1.md. "gadgets/github-work" has its own empty tree.
        m["widgets"].Profiles["github"] = ProfileMapping{tree_};
        m["gadgets"].Profiles["github-work"] = ProfileMapping{std::make_shared<FakeTree>()};
        fs_ = std::make_shared<Filesystem>(std::make_shared<TreeResolver>(std::move(m)), log_.Logger);
        // Default limit for each request; the timeout tests lower or raise it.
        fs_->SetHandlerTimeout(2s);
        MountManagerOptions opts;
        opts.UnmountFallbackTimeout = 2s;
        opts.VolumeWaitTimeout = 2s;
        mgr_ = std::make_unique<MountManager>(fs_, mnt_, log_.Logger, std::move(opts));
        auto s = mgr_->Mount();
        ASSERT_TRUE(s) << s.error().message();
    }
    void TearDown() override {
        // Release comes before Unmount so that requests left blocked by Hang can return and no
        // longer keep the mount busy.
        tree_->Release();
        if (mgr_) {
            auto s = mgr_->Unmount();
            EXPECT_TRUE(s) << s.error().message();
        }
        // Detaches the mount in case Unmount failed or a failed assertion skipped it.
        forceUnmount(mnt_);
    }
    // `rel` must start with "/".
    std::string at(const std::string& rel) const { return mnt_ + rel; }

    TempDir dir_;
    std::string mnt_;
    std::shared_ptr<FakeTree> tree_ = std::make_shared<FakeTree>();
    CapturedLog log_;
    std::shared_ptr<Filesystem> fs_;
    std::unique_ptr<MountManager> mgr_;
};

TEST_F(MountedTest, AttributesReachTheKernel) {
    struct stat st;
    ASSERT_EQ(::stat(mnt_.c_str(), &st), 0);
    // 040555 is a directory with r-x for everyone. With nlink 2 and the caller's uid/gid, it
    // matches what the kernel reports.
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(040555));
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, ::getgid());
    EXPECT_EQ(st.st_mtim.tv_sec, kYearOne);

    const std::string file = at("/widgets/github/issues/open/1.md");
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // 0100444 is a read-only regular file.
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(0100444));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_size, 19);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123);
    // The inode comes from the path, so a second stat yields the same number.
    EXPECT_EQ(st.st_ino, pathInode("/widgets/github/issues/open/1.md"));
    struct stat again;
    ASSERT_EQ(::stat(file.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, st.st_ino);

    ASSERT_EQ(::stat(at("/widgets/github/issues").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(040555));
    EXPECT_EQ(st.st_mtim.tv_sec, kYearOne);
    EXPECT_EQ(st.st_ino, pathInode("/widgets/github/issues"));

    // Tools see the same.
    const std::string ls = run("ls -ln " + at("/widgets/github/issues/open") + " 2>&1");
    // `-n` prints numeric owners, so the process uid can be matched directly.
    EXPECT_NE(ls.find("-r--r--r-- 1 " + std::to_string(::getuid())), std::string::npos) << ls;
    EXPECT_EQ(run("cat " + file), "# One\n\nfirst issue\n");
    // %a is the octal mode, %h the link count and %s the size in bytes.
    EXPECT_EQ(run("stat -c '%a %h %s' " + file), "444 1 19\n");
}

TEST_F(MountedTest, ReaddirListsDotsThenTheResolversOrder) {
    DIR* d = ::opendir(at("/widgets/github/issues/open").c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    std::vector<ino_t> inos;
    while (struct dirent* e = ::readdir(d)) {
        names.push_back(e->d_name);
        inos.push_back(e->d_ino);
    }
    ::closedir(d);
    // The entries come in byte order, not numeric order: "._x" < "1.md" < "10.md" < "2.md". Only
    // "." and ".." are put first.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "._x", "1.md", "10.md", "2.md"}));
    ASSERT_EQ(inos.size(), 6u);
    // Index 3 is "1.md", after ".", ".." and "._x".
    EXPECT_EQ(inos[3], pathInode("/widgets/github/issues/open/1.md"));

    // `ls` sorts on its own, so these lines only check which names appear.
    EXPECT_EQ(run("ls -a " + mnt_), ".\n..\ngadgets\nwidgets\n");
    EXPECT_EQ(run("ls " + at("/widgets")), "github\n");
}

TEST_F(MountedTest, ChangesAreRefusedAndErrorsMapToTheirCodes) {
    const std::string file = at("/widgets/github/issues/open/1.md");
    struct Case {
        const char* What;
        std::function<int()> Call;
        int Err;
    };
    // Output buffer shared by the getxattr cases.
    char buf[64];
    const Case cases[] = {
        {"open O_WRONLY", [&] { return ::open(file.c_str(), O_WRONLY); }, EROFS},
        {"open O_RDWR", [&] { return ::open(file.c_str(), O_RDWR); }, EROFS},
        {"create", [&] { return ::open(at("/widgets/new.md").c_str(), O_WRONLY | O_CREAT, 0644); }, EROFS},
        {"mkdir", [&] { return ::mkdir(at("/widgets/dir").c_str(), 0755); }, EROFS},
        {"unlink", [&] { return ::unlink(file.c_str()); }, EROFS},
        {"rename", [&] { return ::rename(file.c_str(), at("/widgets/github/issues/open/9.md").c_str()); }, EROFS},
        {"truncate", [&] { return ::truncate(file.c_str(), 0); }, EROFS},
        {"chmod", [&] { return ::chmod(file.c_str(), 0644); }, EROFS},
        {"utimes", [&] { return ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0); }, EROFS},
        {"symlink", [&] { return ::symlink("/tmp", at("/widgets/l").c_str()); }, EROFS},
        {"write dir", [&] { return ::open(at("/widgets").c_str(), O_WRONLY); }, EISDIR},
        {"opendir file", [&] { return ::open(file.c_str(), O_RDONLY | O_DIRECTORY); }, ENOTDIR},
        {"missing", [&] { return ::open(at("/widgets/github/issues/open/99.md").c_str(), O_RDONLY); }, ENOENT},
        {"missing project", [&] { return ::access(at("/nothing").c_str(), F_OK); }, ENOENT},
        {"apple ._", [&] { return ::access(at("/widgets/._foo").c_str(), F_OK); }, ENOENT},
        {"apple .DS_Store", [&] { return ::access(at("/widgets/.DS_Store").c_str(), F_OK); }, ENOENT},
        {"xattr com.apple",
         [&] { return static_cast<int>(::getxattr(file.c_str(), "com.apple.quarantine", buf, sizeof buf)); }, ENOTSUP},
        {"xattr user", [&] { return static_cast<int>(::getxattr(file.c_str(), "user.comment", buf, sizeof buf)); },
         ENODATA},
        {"statfs",
         [&] {
             struct statvfs sv;
             return ::statvfs(mnt_.c_str(), &sv);
         },
         ENOSYS},
    };
    // Each case must fail with -1 and exactly the expected errno.
    for (const auto& c : cases) {
        // Resetting errno keeps a value left from an earlier case from satisfying the check.
        errno = 0;
        const int rc = c.Call();
        EXPECT_EQ(rc, -1) << c.What;
        EXPECT_EQ(errno, c.Err) << c.What << ": " << std::strerror(errno);
        // An open that unexpectedly succeeds is closed, so the descriptor does not keep the mount
        // busy at teardown.
        if (rc >= 0 && std::string_view(c.What).starts_with("open")) ::close(rc);
    }
    // The file has no extended attributes to list, so the call returns a length of 0.
    EXPECT_EQ(::listxattr(file.c_str(), buf, sizeof buf), 0);
    // The output is non-empty only because stderr is redirected into it.
    EXPECT_NE(run("mkdir " + at("/widgets/x") + " 2>&1"), "");  // the tool reports the refusal too
}

TEST_F(MountedTest, OpenFileKeepsItsSnapshot) {
    const std::string file = at("/widgets/github/issues/open/2.md");
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The edit comes after the open. The open handle must keep returning the bytes it saw when
    // opened, even after the file is removed below.
    tree_->SetFile("issues/open/2.md", "# Two, edited upstream with a longer text\n");
    char buf[256];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    // When pread fails, `n` is -1, which would be an invalid length. The guard turns it into an
    // empty string.
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "# Two\n");
    tree_->Remove("issues/open/2.md");
    n = ::pread(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "# Two\n");
    ::close(fd);
}

// How many reads of `path` reached the filesystem object so far.
size_t readsOf(const std::string& log, const std::string& path) {
    size_t n = 0;
    // Counts the log lines for reads of `path`. The trailing space stops longer paths that start
    // with `path` from matching. `++at` resumes the search after each hit.
    for (size_t at = 0; (at = log.find("msg=\"FUSE Read\" path=" + path + " ", at)) != std::string::npos; ++at) ++n;
    return n;
}

TEST_F(MountedTest, AFileIsReadThroughThePageCacheUntilItChanges) {
    const std::string rel = "/widgets/github/issues/open/1.md";
    const std::string file = at(rel);
    EXPECT_EQ(run("cat " + file), "# One\n\nfirst issue\n");
    const size_t first = readsOf(log_.Text(), rel);
    EXPECT_GT(first, 0u);
    EXPECT_EQ(run("cat " + file), "# One\n\nfirst issue\n");
    // A second cat of an unchanged file adds no read requests.
    EXPECT_EQ(readsOf(log_.Text(), rel), first) << "an unchanged file is served from the kernel's pages";

    // A longer version, a shorter one and one of the same size: each new
    // open reads it whole, whatever size the kernel still holds, while a
    // handle opened before keeps its own.
    const int old = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(old, 0);
    int second = 0;
    // The longer text, "# 1\n" (shorter) and "# I\n" (the same 4 bytes) test different size cases.
    // The last entry restores the first text but gives it a new mtime.
    for (const std::string text :
         {"# One\n\nfirst issue, edited upstream with a longer text\n", "# 1\n", "# I\n", "# One\n\nfirst issue\n"}) {
        // Each version gets mtime 1700000100 with a fresh nanosecond value of 1, 2, 3 and then 4.
        tree_->SetFile("issues/open/1.md", text, util::Time::FromUnix(1700000100, ++second));
        EXPECT_EQ(run("cat " + file), text);
        EXPECT_EQ(run("cat " + file), text);
        char buf[256];
        const ssize_t n = ::pread(old, buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "# One\n\nfirst issue\n");
    }
    ::close(old);
    // All four edits together must add at least five reads beyond those of the first cat.
    EXPECT_GT(readsOf(log_.Text(), rel), first + 4) << "a changed file is read from each open's snapshot";
}

// An index document carries the time of each answer; its revision tells
// whether its bytes changed, so an unchanged one is read from the kernel's
// pages and a changed one of the same size is read anew.
TEST_F(MountedTest, ADocumentWithARevisionIsCachedUntilTheRevisionChanges) {
    const std::string rel = "/widgets/github/issues/.index.json";
    const std::string file = at(rel);
    // Both revisions are 14 bytes long, so size alone cannot reveal the change; only the revision
    // number differs.
    tree_->SetRevisedFile("issues/.index.json", "[{\"number\":1}]", 1);
    EXPECT_EQ(run("cat " + file), "[{\"number\":1}]");
    const size_t first = readsOf(log_.Text(), rel);
    EXPECT_GT(first, 0u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(run("cat " + file), "[{\"number\":1}]");
    EXPECT_EQ(readsOf(log_.Text(), rel), first) << "the same revision is served from the kernel's pages";

    const int old = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(old, 0);
    tree_->SetRevisedFile("issues/.index.json", "[{\"number\":2}]", 2);
    EXPECT_EQ(run("cat " + file), "[{\"number\":2}]");
    char buf[64];
    const ssize_t n = ::pread(old, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "[{\"number\":1}]") << "an old handle keeps its bytes";
    ::close(old);
    EXPECT_GT(readsOf(log_.Text(), rel), first);
}

TEST_F(MountedTest, HangingResolverGivesEIOAfterTheLimit) {
    // 77.md is never set, so the lookup blocks inside the fake until it is released or times out.
    tree_->Hang("issues/open/77.md");
    fs_->SetHandlerTimeout(300ms);
    struct stat st;
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(::stat(at("/widgets/github/issues/open/77.md").c_str(), &st), -1);
    EXPECT_EQ(errno, EIO);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound leaves slack below the 300 ms limit; the upper one shows the request did not
    // wait for the 2 s default.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
    EXPECT_NE(log_.Text().find("msg=\"FUSE handler timeout\" op=Getattr path=/widgets/github/issues/open/77.md"),
              std::string::npos);
}

TEST_F(MountedTest, ResolutionBeyondTheBoundWaitsAndFails) {
    // Allows at most three resolutions in flight at once; a fourth must wait for a token.
    fs_->SetMaxResolutions(3);
    // A long limit keeps the three blocked stats from timing out while the fourth request is
    // checked.
    fs_->SetHandlerTimeout(20s);  // the blockers hold their tokens until released
    // The kernel serialises lookups within one directory: hang in three, with
    // the directories on the way already looked up.
    for (const char* d : {"/widgets/github/issues/open", "/widgets/github/issues/closed"}) {
        struct stat st;
        ASSERT_EQ(::stat(at(d).c_str(), &st), 0);
    }
    // The three hung files sit in three different directories, so the kernel sends their lookups
    // at the same time.
    for (const char* p : {"issues/open/81.md", "issues/closed/82.md", "issues/83.md"}) tree_->Hang(p);
    std::vector<std::future<int>> blocked;
    for (const char* p : {"/issues/open/81.md", "/issues/closed/82.md", "/issues/83.md"}) {
        const std::string path = at(std::string("/widgets/github") + p);
        blocked.push_back(std::async(std::launch::async, [path] {
            struct stat st;
            // Returns 0 on success or the errno, so the future carries the failure code back to
            // the test thread.
            return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
        }));
    }
    // Polls every 2 ms for up to about 10 s until all three requests are blocked in the fake.
    for (int i = 0; i < 5000 && tree_->Hanging() < 3; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(tree_->Hanging(), 3);

    // Only the fourth request should run into this short limit.
    fs_->SetHandlerTimeout(200ms);
    const int calls = tree_->Calls();
    struct stat st;
    errno = 0;
    EXPECT_EQ(::stat(at("/gadgets/github-work/issues").c_str(), &st), -1);
    EXPECT_EQ(errno, EIO);
    // Widgets' tree sees no new calls: the request failed while waiting for a token.
    EXPECT_EQ(tree_->Calls(), calls);
    EXPECT_NE(log_.Text().find("msg=\"FUSE semaphore acquisition timeout\""), std::string::npos);
    // The fixed levels of the tree are answered from memory, without a token.
    EXPECT_EQ(::stat(at("/gadgets").c_str(), &st), 0);

    tree_->Release();
    // After release, the hung paths resolve to nothing, so each blocked stat ends with ENOENT.
    for (auto& f : blocked) EXPECT_EQ(f.get(), ENOENT);
}

TEST_F(MountedTest, MountTableAndRemount) {
    EXPECT_TRUE(mgr_->IsMounted());
    EXPECT_TRUE(IsMountRegistered(mnt_));
    // Registration is matched on the exact path, so a trailing slash does not match.
    EXPECT_FALSE(IsMountRegistered(mnt_ + "/"));
    auto ids = volumeIdentsAt(mnt_ + "/");
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->size(), 1u);

    // After a remount, the path holds exactly one registration and serves files again.
    ASSERT_TRUE(mgr_->Remount());
    EXPECT_TRUE(IsMountRegistered(mnt_));
    auto again = volumeIdentsAt(mnt_);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ(run("cat " + at("/widgets/github/issues/open/10.md")), "# Ten\n");

    ASSERT_TRUE(mgr_->Unmount());
    EXPECT_FALSE(IsMountRegistered(mnt_));
    // A clean unmount leaves no stale entry behind.
    EXPECT_FALSE(hasStaleMount(mnt_));
}

// The final unmount of a mount that is still in use: it cannot be unmounted,
// so it is detached from its path (which is usable again at once, and never
// turns into a dead mount point) and the failure is reported.
TEST_F(MountedTest, CloseDetachesABusyMount) {
    // This open descriptor keeps the mount busy, so Close cannot unmount it normally.
    const int fd = ::open(at("/widgets/github/issues/open/1.md").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto s = mgr_->Close();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "failed to unmount FUSE at " + mnt_ + ": it is busy; detached it from the path");
    EXPECT_FALSE(IsMountRegistered(mnt_));
    EXPECT_FALSE(hasStaleMount(mnt_));
    char buf[64];
    // The detached mount still serves the open descriptor the full 19 bytes.
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 19) << "the open file is still served";
    ::close(fd);
    auto again = mgr_->Mount();
    ASSERT_FALSE(again);
    // Close is final: the manager refuses any further Mount.
    EXPECT_TRUE(again.error().Is(ErrMountManagerClosed));
}

// A mount whose server was killed: the kernel answers ENOTCONN; Mount refuses
// the path and CleanupStaleMount clears it.
TEST(StaleMountKernelTest, KilledServerLeavesAStaleMountThatCleanupClears) {
    if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse missing";
    TempDir dir;
    const std::string mnt = dir.path() + "/mnt";
    usedMountPoints().insert(mnt);
    struct Guard {
        std::string P;
        // Forces an unmount on every exit from the test, including failed ASSERTs.
        ~Guard() { forceUnmount(P); }
    } guard{mnt};

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout goes into the pipe; the child closes its copy of the read end.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char* argv[] = {RUVO_FUSE_MOUNT_CHILD, mnt.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, RUVO_FUSE_MOUNT_CHILD, &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // Zero-filled, and at most 15 bytes are read.
    char buf[16] = {};
    const ssize_t n = ::read(out[0], buf, sizeof buf - 1);
    ::close(out[0]);
    // The child prints this line once its mount is in place.
    ASSERT_EQ(std::string(buf, n > 0 ? n : 0), "mounted\n");
    ASSERT_TRUE(IsMountRegistered(mnt));

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    struct stat st;
    errno = 0;
    // lstat reaches the dead mount itself, which the kernel answers with ENOTCONN.
    EXPECT_EQ(::lstat(mnt.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_TRUE(hasStaleMount(mnt));

    CapturedLog log;
    auto fs = std::make_shared<Filesystem>(std::make_shared<TreeResolver>(), log.Logger);
    MountManager mgr(fs, mnt, log.Logger);
    // Mount must refuse a path that still holds a stale registration.
    auto s = mgr.Mount();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrStaleMount));
    EXPECT_EQ(s.error().message(), "a previous mount is still registered at " + mnt +
                                       ": unmount it and start again; run 'ruvo doctor' for recovery steps");
    EXPECT_FALSE(mgr.IsMounted());

    // Cleanup must log both that it found the stale mount and that it finished.
    ASSERT_TRUE(CleanupStaleMount(mnt, log.Logger));
    EXPECT_NE(log.Text().find("detected stale FUSE mount, cleaning up"), std::string::npos);
    EXPECT_NE(log.Text().find("stale FUSE mount cleaned up"), std::string::npos);
    EXPECT_FALSE(IsMountRegistered(mnt));
    EXPECT_FALSE(hasStaleMount(mnt));

    // The path is usable again.
    ASSERT_TRUE(mgr.Mount());
    EXPECT_TRUE(mgr.Unmount());
}

}  // namespace
}  // namespace ruvo::fuse
