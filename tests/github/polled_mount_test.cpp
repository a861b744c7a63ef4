// Issues polled from the sample GitHub server into a real store and served
// through a real FUSE mount, as the daemon assembles them: after a poll
// changes an issue, every new open of its file reads the new version, while
// a file opened before keeps reading its own.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fuse/mount_manager.hpp"
#include "fuse/tree_resolver.hpp"
#include "github/client.hpp"
#include "github/path_resolver.hpp"
#include "github/poll_target.hpp"
#include "store/shadow_store.hpp"
#include "support/github_server.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::github {
namespace {

using namespace std::chrono_literals;
using testing::SampleGitHubServer;

// Adapts the shared issue client to core::Provider, with the repository's last activity time taken
// from the client's LatestActivityAt and errors passed through unchanged.
class RepoProvider : public core::Provider {
public:
    explicit RepoProvider(std::shared_ptr<IssueClientInterface> issues) : issues_(std::move(issues)) {}
    std::string Name() const override { return "github"; }
    Result<util::Time> LastActivityAt(const util::Context& ctx) override { return issues_->LatestActivityAt(ctx); }

private:
    std::shared_ptr<IssueClientInterface> issues_;
};

// Reads with pread from offset 0 rather than read, so each call returns the whole file no matter
// where the descriptor's offset stands; this is what lets the test read the same old handle again
// and again. The loop stops on 0 (end of file) or -1, so an error returns whatever was read so
// far.
std::string ReadAll(int fd) {
    std::string out;
    char buf[65536];
    off_t off = 0;
    ssize_t n;
    while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

class PolledMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Mounting needs read and write access to the FUSE device; without it every test here is
        // skipped rather than failed.
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "*** /dev/fuse is missing: mount tests skipped ***";
        logging::SetDefault(logging::Logger::Discard());
        store::ShadowStoreOptions opts;
        opts.Logger = logging::Logger::Discard();
        store_ = std::make_shared<store::ShadowStore>(dir_ / "shadow", opts);
        index_ = std::make_shared<PathIndex>("");
        // The client talks to the sample server with its token, for repository octo/hello; the
        // same client serves both the provider and the poll target.
        auto issues = std::make_shared<IssueClient>(NewClient(SampleGitHubServer::kToken, {.BaseURL = github_.URL()}),
                                                    "octo", "hello");
        // The target writes polled issues through a store writer for github/octo/hello and records
        // paths in index_. The PathResolver below reads that same store and index, which is how a
        // poll becomes visible under the mount.
        target_ = std::make_unique<GitHubIssuePollTarget>(std::make_shared<RepoProvider>(issues), "hello", issues,
                                                          store_->CreateWriter("github", "octo", "hello"), index_,
                                                          logging::Logger::Discard());
        // Project "hello" with profile "github" is what puts issue files under mnt/hello/github/.
        fuse::ProjectMap projects;
        projects["hello"].Profiles["github"] =
            fuse::ProfileMapping{std::make_shared<PathResolver>(store_, index_, "github", "octo", "hello")};
        fs_ = std::make_shared<fuse::Filesystem>(std::make_shared<fuse::TreeResolver>(std::move(projects)),
                                           logging::Logger::Discard());
        mnt_ = dir_ / "mnt";
        fuse::MountManagerOptions mo;
        // Short timeouts keep a stuck unmount or a slow volume from stalling the whole test run.
        mo.UnmountFallbackTimeout = 2s;
        mo.VolumeWaitTimeout = 2s;
        mgr_ = std::make_unique<fuse::MountManager>(fs_, mnt_, logging::Logger::Discard(), std::move(mo));
        auto s = mgr_->Mount();
        ASSERT_TRUE(s) << s.error().message();
    }

    void TearDown() override {
        if (mgr_) {
            EXPECT_TRUE(mgr_->Unmount());
        }
        // If the orderly unmount failed and the path is still mounted, a lazy detach keeps a stale
        // mount from outliving the temporary directory.
        if (!mnt_.empty() && fuse::IsMountRegistered(mnt_)) ::umount2(mnt_.c_str(), MNT_DETACH);
        logging::SetDefault(logging::Logger());
    }

    // A refresh as the daemon runs it: poll, then make the kernel forget
    // the project's names and attributes.
    void Refresh() {
        core::PollResult r;
        auto s = target_->Poll(util::Context::Background(), r);
        ASSERT_TRUE(s) << s.error().message();
        mgr_->InvalidateEntry("hello");
    }

    // util::ReadFile opens the path anew on each call. A failure records a non-fatal error and
    // yields an empty string, so the callers' find checks fail too.
    std::string Cat(const std::string& path) {
        auto data = util::ReadFile(path);
        EXPECT_TRUE(data) << path << ": " << (data ? "" : data.error().message());
        return data.value_or("");
    }

    testing::TempDir dir_;
    SampleGitHubServer github_;
    std::shared_ptr<store::ShadowStore> store_;
    std::shared_ptr<PathIndex> index_;
    std::unique_ptr<GitHubIssuePollTarget> target_;
    std::shared_ptr<fuse::Filesystem> fs_;
    std::unique_ptr<fuse::MountManager> mgr_;
    std::string mnt_;
};

TEST_F(PolledMountTest, AStatOfAnOldHandleDoesNotBringBackTheOldVersion) {
    github_->AddIssue("octo", "hello", {.Title = "One", .Body = "first"});
    github_->AddIssue("octo", "hello", {.Title = "Two", .Body = "the second issue"});
    Refresh();
    const std::string file = mnt_ + "/hello/github/issues/open/2.md";

    // Read twice, so that the kernel serves the second read from its cache.
    ASSERT_NE(Cat(file).find("title: Two"), std::string::npos);
    // This handle is opened before the edit and must keep serving the version it saw.
    const int old = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(old, 0);
    const std::string before = ReadAll(old);
    ASSERT_NE(before.find("title: Two"), std::string::npos);

    // The new title and body are longer than the old ones, so a file size equal to before.size()
    // can only belong to the old snapshot.
    ASSERT_TRUE(github_->EditIssue("octo", "hello", 2, {.Title = "Second, renamed", .Body = "edited on GitHub"}));
    Refresh();

    // Several rounds mix an fstat on the old handle with fresh opens and a stat of the path,
    // checking that neither side's attributes or contents leak into the other.
    for (int round = 0; round < 3; ++round) {
        struct stat st;
        ASSERT_EQ(::fstat(old, &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(before.size())) << "an open file keeps the size of its snapshot";
        const std::string now = Cat(file);
        EXPECT_NE(now.find("title: Second, renamed"), std::string::npos) << "round " << round << ":\n" << now;
        EXPECT_NE(now.find("edited on GitHub"), std::string::npos) << "round " << round;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(ReadAll(old), before) << "the old handle reads its own snapshot";
    }
    ::close(old);

    // Once the old handle is gone, attributes catch up with the content too.
    struct stat st;
    const std::string now = Cat(file);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The size from stat must now match the new content, here longer than the old snapshot.
    EXPECT_EQ(st.st_size, static_cast<off_t>(now.size()));
}

}  // namespace
}  // namespace ruvo::github
