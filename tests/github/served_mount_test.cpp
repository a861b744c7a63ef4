// The GitHub tree served through a real FUSE mount from a real shadow store,
// assembled as the daemon assembles it: what a poll writes into the store is
// what the next open of a file through the mount reads.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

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
        fs_ = std::make_shared<fuse::Filesystem>(std::make_shared<fuse::TreeResolver>(std::move(projects)),
                                           logging::Logger::Discard());
        mnt_ = dir_ / "mnt";
        fuse::MountManagerOptions mo;
        mo.UnmountFallbackTimeout = 2s;
        mo.VolumeWaitTimeout = 2s;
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
    std::shared_ptr<fuse::Filesystem> fs_;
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
    for (const auto& p : {index, all}) RefreshAttributes(p);
    EXPECT_EQ(ReadThroughMount(index), GenerateIndexJSON({ConvertToIndexEntry(second_)}));
    EXPECT_EQ(ReadThroughMount(issues_ + "/closed/1.md"), RenderIssueMarkdown(closed));
    EXPECT_EQ(ReadThroughMount(issues_ + "/closed/.index.json"), GenerateIndexJSON({ConvertToIndexEntry(closed)}));
    // The whole-project index lists the same issues; only the state of one
    // element changed.
    EXPECT_EQ(ReadThroughMount(all), GenerateIndexJSON({ConvertToIndexEntry(closed), ConvertToIndexEntry(second_)}));
    // The old name is gone for an open, even while the kernel still holds it.
    EXPECT_EQ(::open(file.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Readers and a writer on one project: every file read through the mount is
// byte for byte one version that was written (an index document: valid JSON
// whose every element is one written version of its issue), and a new open
// after a write reads what was written. RUVO_STRESS_SECONDS sets the length
// (default 8 s).
TEST_F(ServedMountTest, ReadsAreWholeVersionsWhileAWriterRewritesIssues) {
    const char* env = std::getenv("RUVO_STRESS_SECONDS");
    const auto length = std::chrono::seconds(env != nullptr ? std::atoi(env) : 8);
    // Issues change for the first time one after another over the run (a
    // file read through the kernel's page cache until then), while slow
    // readers hold the newest of them open.
    constexpr int kIssues = 24;
    std::atomic<int> frontier{1};

    std::mutex mu;
    std::map<std::string, std::set<std::string>> versions;  // path -> every Markdown written; guarded by mu
    std::map<int64_t, std::set<std::string>> elements;      // number -> every index element written; guarded by mu
    std::vector<std::string> faults;                        // the first few; guarded by mu
    long faultCount = 0;                                    // guarded by mu
    auto elementOf = [](const GitHubIssueItemFile& f) {
        return nlohmann::json::parse(GenerateIndexJSON({ConvertToIndexEntry(f)}))[0].dump();
    };
    auto faultLocked = [&](std::string what) {
        if (++faultCount <= 5) faults.push_back(std::move(what));
    };
    auto fault = [&](std::string what) {
        std::lock_guard lock(mu);
        faultLocked(std::move(what));
    };
    auto record = [&](const GitHubIssueItemFile& f) {
        std::lock_guard lock(mu);
        versions[issues_ + "/open/" + std::to_string(f.Number) + ".md"].insert(RenderIssueMarkdown(f));
        elements[f.Number].insert(elementOf(f));
    };
    record(first_);
    record(second_);
    for (int n = 3; n <= kIssues; ++n) {
        auto f = Issue(n, "open", "body");
        record(f);
        Put(f);
    }

    // Bodies of very different lengths, so versions span different numbers
    // of pages and a page of one version never matches another's.
    std::mt19937 rng(42);
    auto body = [&](int64_t n, int version) {
        const size_t len = std::uniform_int_distribution<size_t>(50, 24000)(rng);
        std::string b;
        const std::string word = "v" + std::to_string(version) + "-i" + std::to_string(n) + " ";
        while (b.size() < len) b += word;
        return b;
    };

    std::vector<std::string> mdPaths, indexPaths = {issues_ + "/.index.json", issues_ + "/open/.index.json"};
    for (int n = 1; n <= kIssues; ++n) mdPaths.push_back(issues_ + "/open/" + std::to_string(n) + ".md");

    auto checkMarkdown = [&](const std::string& path, const std::string& got, const char* how) {
        std::lock_guard lock(mu);
        if (versions[path].count(got) == 0) {
            faultLocked(std::string(how) + " " + path + ": " + std::to_string(got.size()) +
                        " bytes that match no written version");
        }
    };
    auto checkIndex = [&](const std::string& path, const std::string& got, const char* how) {
        auto doc = nlohmann::json::parse(got, nullptr, false);
        if (doc.is_discarded() || !doc.is_array() || doc.size() != static_cast<size_t>(kIssues)) {
            fault(std::string(how) + " " + path + ": " + std::to_string(got.size()) + " bytes, not a whole document");
            return;
        }
        std::lock_guard lock(mu);
        for (const auto& e : doc) {
            if (elements[e.value("number", int64_t{0})].count(e.dump()) == 0)
                faultLocked(std::string(how) + " " + path + ": an element that matches no written version");
        }
    };

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    auto reader = [&](unsigned seed, bool slow) {
        std::mt19937 r(seed);
        std::vector<char> buf(slow ? 4096 : 131072);
        while (!stop) {
            const bool index = r() % 4 == 0;
            const size_t md =
                slow && r() % 2 == 0 ? static_cast<size_t>(frontier.load()) % mdPaths.size() : r() % mdPaths.size();
            const std::string& path = index ? indexPaths[r() % indexPaths.size()] : mdPaths[md];
            struct stat st;
            ::stat(path.c_str(), &st);  // as ls -l and cat do
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                fault("open " + path + ": " + std::strerror(errno));
                continue;
            }
            std::string got;
            ssize_t n;
            while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
                got.append(buf.data(), static_cast<size_t>(n));
                if (slow) std::this_thread::sleep_for(std::chrono::microseconds(r() % 500));
            }
            if (slow) ::fstat(fd, &st);
            ::close(fd);
            if (n < 0) fault("read " + path + ": " + std::strerror(errno));
            if (index)
                checkIndex(path, got, slow ? "slow read of" : "read of");
            else
                checkMarkdown(path, got, slow ? "slow read of" : "read of");
            ++reads;
        }
    };
    std::vector<std::thread> readers;
    for (unsigned i = 0; i < 5; ++i) readers.emplace_back(reader, i + 1, i >= 3);

    // The writer, as polls do: write the item, record its state, make the
    // kernel forget the project's names and attributes. A new open then reads
    // the new version.
    int written = 0;
    const auto deadline = std::chrono::steady_clock::now() + length;
    const auto start = std::chrono::steady_clock::now();
    // On a loaded machine the run goes on past its length (up to four times)
    // until enough writes and reads have met.
    const auto hardDeadline = start + 4 * length;
    auto goOn = [&] {
        const auto now = std::chrono::steady_clock::now();
        return now < deadline || ((written <= 20 || reads.load() <= 100) && now < hardDeadline);
    };
    while (goOn()) {
        frontier =
            std::min<int>(kIssues, 1 + static_cast<int>((std::chrono::steady_clock::now() - start) * kIssues / length));
        const int64_t n = 1 + static_cast<int64_t>(rng() % frontier);
        auto f = Issue(n, "open", body(n, ++written));
        record(f);
        Put(f);
        mgr_->InvalidateEntry("widgets");
        const std::string path = issues_ + "/open/" + std::to_string(n) + ".md";
        const std::string now = ReadThroughMount(path);
        if (now != RenderIssueMarkdown(f)) {
            fault("open after a write of " + path + ": " + std::to_string(now.size()) + " bytes, not the new version");
        }
        auto doc = nlohmann::json::parse(ReadThroughMount(indexPaths[0]), nullptr, false);
        bool fresh = false;
        if (!doc.is_discarded() && doc.is_array()) {
            for (const auto& e : doc) fresh = fresh || e.dump() == elementOf(f);
        }
        if (!fresh)
            fault("open after a write of " + indexPaths[0] + ": not the new version of issue " + std::to_string(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
    }
    stop = true;
    for (auto& t : readers) t.join();

    std::lock_guard lock(mu);
    EXPECT_GT(reads.load(), 100);
    EXPECT_GT(written, 20);
    EXPECT_EQ(faultCount, 0) << " faults in " << reads.load() << " reads and " << written
                             << " writes; the first: " << ::testing::PrintToString(faults);
}

// A store that cannot answer (an item file nobody writes into holds its
// project's load) still ends a request at the time limit; a project the
// store holds in memory is answered on the calling thread.
TEST(HeldStoreTest, ARequestEndsAtTheLimitWhileTheStoreIsHeld) {
    testing::TempDir dir;
    logging::SetDefault(logging::Logger::Discard());
    store::ShadowStoreOptions opts;
    opts.Logger = logging::Logger::Discard();
    auto store = std::make_shared<store::ShadowStore>(dir / "shadow", opts);
    GitHubIssueItemFile f;
    f.FetchedAt = util::Time::FromUnix(1717000000, 0, 0);
    f.Number = 1;
    f.Title = "One";
    f.State = "open";
    ASSERT_TRUE(store->SetItem("github", "acme", "widgets", "issues", "1", EncodeItemFile(f, 2)));
    ASSERT_TRUE(store->GetItem("github", "acme", "widgets", "issues", "1"));  // loads the project
    const std::string pipe = *store->ItemPath("github", "acme", "held", "issues", "1");
    ASSERT_TRUE(util::MakeDirs(util::DirName(pipe), 0755));
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);

    auto index = [](const char* id) {
        auto i = std::make_shared<PathIndex>("");
        i->Update(id, "issues/open");
        return i;
    };
    fuse::ProjectMap projects;
    projects["widgets"].Profiles["github"] =
        fuse::ProfileMapping{std::make_shared<PathResolver>(store, index("1"), "github", "acme", "widgets")};
    projects["held"].Profiles["github"] =
        fuse::ProfileMapping{std::make_shared<PathResolver>(store, index("1"), "github", "acme", "held")};
    fuse::Filesystem fs(std::make_shared<fuse::TreeResolver>(std::move(projects)), logging::Logger::Discard());
    fs.SetHandlerTimeout(300ms);

    struct stat st;
    EXPECT_EQ(fs.Getattr("/widgets/github/issues/open/1.md", &st, 0), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(RenderIssueMarkdown(f).size()));
    EXPECT_EQ(fs.Getattr("/", &st, 0), 0);
    EXPECT_EQ(fs.PoolThreads(), 0u) << "answers in memory never leave the calling thread";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fs.Getattr("/held/github/issues/open/1.md", &st, 0), -EIO);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s) << "the limit, not the store, ends the request";
    EXPECT_EQ(fs.Getattr("/widgets/github/issues/open/1.md", &st, 0), 0) << "other projects are still served";

    // Let the held load finish: the pipe gives no valid JSON.
    const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    logging::SetDefault(logging::Logger());
}

}  // namespace
}  // namespace ruvo::github
