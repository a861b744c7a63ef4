// The GitHub tree served through a real FUSE mount from a real shadow store,
// assembled as the daemon assembles it: what a poll writes into the store is
// what the next open of a file through the mount reads.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <set>

#include "fuse/mount_manager.hpp"
#include "fuse/tree_resolver.hpp"
#include "github/path_resolver.hpp"
#include "store/shadow_store.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::github {
namespace {

using namespace std::chrono_literals;

// The whole file as one open through the mount reads it.
std::string ReadThroughMount(const std::string& path) {
    auto data = util::ReadFile(path);
    EXPECT_TRUE(data) << path << ": " << (data ? "" : data.error().message());
    return data.value_or("");
}

// The mount keeps attributes for 300 seconds; a forced refresh stands in for
// their expiry, after which the kernel asks the filesystem again and drops
// pages it cached for an older size or time.
void RefreshAttributes(const std::string& path) {
    struct statx stx;
    ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &stx), 0) << path;
}

std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d)) out.insert(e->d_name);
        ::closedir(d);
    }
    return out;
}

class ServedMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "*** /dev/fuse is missing: mount tests skipped ***";
        logging::SetDefault(logging::Logger::Discard());
        store::ShadowStoreOptions opts;
        opts.Logger = logging::Logger::Discard();
        store_ = std::make_shared<store::ShadowStore>(dir_ / "shadow", opts);
        index_ = std::make_shared<PathIndex>("");
        first_ = Issue(1, "open", "first body");
        second_ = Issue(2, "open", "second body");
        Put(first_);
        Put(second_);

        fuse::ProjectMap projects;
        projects["widgets"].Profiles["github"] =
            fuse::ProfileMapping{std::make_shared<PathResolver>(store_, index_, "github", "acme", "widgets")};
        fs_ = std::make_shared<fuse::Ruvo>(std::make_shared<fuse::TreeResolver>(std::move(projects)),
                                           logging::Logger::Discard());
        mnt_ = dir_ / "mnt";
        fuse::MountManagerOptions mo;
        mo.unmountFallbackTimeout = 2s;
        mo.volumeWaitTimeout = 2s;
        mgr_ = std::make_unique<fuse::MountManager>(fs_, mnt_, logging::Logger::Discard(), std::move(mo));
        auto s = mgr_->Mount();
        ASSERT_TRUE(s) << s.error().message();
        issues_ = mnt_ + "/widgets/github/issues";
    }

    void TearDown() override {
        if (mgr_) {
            EXPECT_TRUE(mgr_->Unmount());
        }
        if (!mnt_.empty() && fuse::IsMountRegistered(mnt_)) ::umount2(mnt_.c_str(), MNT_DETACH);
        logging::SetDefault(logging::Logger());
    }

    GitHubIssueItemFile Issue(int64_t n, const std::string& state, const std::string& body) {
        GitHubIssueItemFile f;
        f.FetchedAt = util::Time::FromUnix(1717000000 + ++fetches_, 0, 0);
        f.Number = n;
        f.Title = "Issue " + std::to_string(n);
        f.State = state;
        f.CreatedAt = util::Time::FromUnix(1700000000, 0, 0);
        f.UpdatedAt = util::Time::FromUnix(1700000000 + fetches_, 0, 0);
        f.Body = body;
        return f;
    }

    // What a poll does: write the item file, then record its state.
    void Put(const GitHubIssueItemFile& f) {
        ASSERT_TRUE(
            store_->SetItem("github", "acme", "widgets", "issues", std::to_string(f.Number), EncodeItemFile(f, 2)));
        index_->Update(std::to_string(f.Number), "issues/" + f.State);
    }

    testing::TempDir dir_;
    int64_t fetches_ = 0;
    GitHubIssueItemFile first_, second_;
    std::shared_ptr<store::ShadowStore> store_;
    std::shared_ptr<PathIndex> index_;
    std::shared_ptr<fuse::Ruvo> fs_;
    std::unique_ptr<fuse::MountManager> mgr_;
    std::string mnt_, issues_;
};

TEST_F(ServedMountTest, AWriteToTheStoreIsReadAtTheNextOpen) {
    const std::string file = issues_ + "/open/1.md";
    const std::string index = issues_ + "/open/.index.json";
    const std::string all = issues_ + "/.index.json";
    // Everything is read once: sizes and layouts are remembered, and the
    // kernel holds the pages.
    EXPECT_EQ(Names(issues_ + "/open"), (std::set<std::string>{".", "..", "1.md", "2.md"}));
    EXPECT_EQ(ReadThroughMount(file), RenderIssueMarkdown(first_));
    const std::string both = GenerateIndexJSON({ConvertToIndexEntry(first_), ConvertToIndexEntry(second_)});
    EXPECT_EQ(ReadThroughMount(index), both);
    EXPECT_EQ(ReadThroughMount(all), both);

    // A poll rewrites issue 1 with a longer body.
    const auto v2 = Issue(1, "open", "first body, edited on GitHub and fetched again");
    Put(v2);
    for (const auto& p : {file, index, all}) RefreshAttributes(p);
    EXPECT_EQ(ReadThroughMount(file), RenderIssueMarkdown(v2));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(RenderIssueMarkdown(v2).size()));
    EXPECT_EQ(st.st_mtim.tv_sec, v2.FetchedAt.UnixSeconds());
    const std::string edited = GenerateIndexJSON({ConvertToIndexEntry(v2), ConvertToIndexEntry(second_)});
    EXPECT_EQ(ReadThroughMount(index), edited);
    EXPECT_EQ(ReadThroughMount(all), edited);

    // The next poll closes it: it leaves open/ and its index, and shows up
    // under closed/ (the kernel does not keep listings).
    auto closed = v2;
    closed.State = "closed";
    Put(closed);
    EXPECT_EQ(Names(issues_ + "/open"), (std::set<std::string>{".", "..", "2.md"}));
    EXPECT_EQ(Names(issues_ + "/closed"), (std::set<std::string>{".", "..", "1.md"}));
    RefreshAttributes(index);
    EXPECT_EQ(ReadThroughMount(index), GenerateIndexJSON({ConvertToIndexEntry(second_)}));
    EXPECT_EQ(ReadThroughMount(issues_ + "/closed/1.md"), RenderIssueMarkdown(closed));
}

}  // namespace
}  // namespace ruvo::github
