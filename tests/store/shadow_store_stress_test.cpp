// Several writers and readers on a store with a memory limit small enough to
// evict on most reads, with a clock that moves fast enough to persist read
// times. Run under ThreadSanitizer by scripts/test.sh --tsan.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <random>
#include <thread>

#include "store/file_helpers.hpp"
#include "store/shadow_store.hpp"

namespace ruvo::store {
namespace {

constexpr int kProjects = 4;
constexpr int kItems = 20;
constexpr int kRounds = 15;

std::string Repo(int p) { return "repo" + std::to_string(p); }

std::string Version(int p, int item, int v) {
    // Padding makes items large enough for the limit to bite.
    return fmt::format("{{\"project\":{},\"item\":{},\"v\":{},\"pad\":\"{}\"}}", p, item, v, std::string(200, 'p'));
}

TEST(ShadowStoreStressTest, WritersReadersEvictionAndReadTimes) {
    testing::TempDir dir;
    std::atomic<int64_t> clockNanos{util::Time::FromUnix(1'700'000'000).UnixNanos()};
    ShadowStoreOptions opts;
    opts.Logger = logging::Logger::Discard();
    opts.Now = [&] { return util::Time::FromUnixNanos(clockNanos.fetch_add(1'000'000'000)); };  // 1 s per call
    ShadowStore store(dir.path(), opts);
    // About one and a half projects fit.
    store.SetMemoryLimit(static_cast<int64_t>(kItems) * (Version(0, 0, 0).size() + 64) * 3 / 2);

    // Seed half of the items so that readers see both absent and present ones.
    for (int p = 0; p < kProjects; ++p) {
        for (int i = 0; i < kItems; i += 2)
            ASSERT_TRUE(store.SetItem("github", "o", Repo(p), "issues", std::to_string(i), Version(p, i, 0)));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> readErrors{0};
    std::atomic<int> wentBack{0};
    std::vector<std::thread> threads;
    // Writers: each owns two projects' items, writing increasing versions.
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int v = 1; v <= kRounds; ++v) {
                for (int p = w; p < kProjects; p += 2) {
                    for (int i = 0; i < kItems; ++i) {
                        if (!store.SetItem("github", "o", Repo(p), "issues", std::to_string(i), Version(p, i, v)))
                            ++readErrors;
                    }
                }
            }
        });
    }
    // Readers: random items and listings across all projects.
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
            std::mt19937 rng(static_cast<unsigned>(r));
            std::vector<int> lastSeen(kProjects * kItems, -1);
            while (!stop.load()) {
                const int p = static_cast<int>(rng() % kProjects);
                const int i = static_cast<int>(rng() % kItems);
                if (rng() % 8 == 0) {
                    auto ids = store.ListItems("github", "o", Repo(p), "issues");
                    if (!ids || ids->size() < kItems / 2) ++readErrors;
                    continue;
                }
                auto data = store.GetItem("github", "o", Repo(p), "issues", std::to_string(i));
                if (!data) {
                    ++readErrors;
                    continue;
                }
                if (!*data) continue;  // not written yet
                auto doc = nlohmann::json::parse(**data, nullptr, false);
                if (doc.is_discarded() || doc["project"] != p || doc["item"] != i) {
                    ++readErrors;
                    continue;
                }
                // Each item has one writer writing increasing versions: a
                // reader that saw one version must never see an older one.
                const int v = doc["v"].get<int>();
                int& seen = lastSeen[static_cast<size_t>(p * kItems + i)];
                if (v < seen) ++wentBack;
                seen = v;
                (void)store.TotalCacheSize();
                (void)store.LoadedProjectCount();
            }
        });
    }
    // One more reader runs warm-ups.
    threads.emplace_back([&] {
        while (!stop.load()) {
            (void)store.WarmupCache(std::chrono::hours(24 * 365));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    threads[0].join();
    threads[1].join();
    stop = true;
    for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(readErrors.load(), 0);
    EXPECT_EQ(wentBack.load(), 0);

    // Every item now reads as its last version, through the cache and from
    // a fresh store, and no temporary files are left.
    ShadowStore fresh(dir.path(), opts);
    for (int p = 0; p < kProjects; ++p) {
        for (int i = 0; i < kItems; ++i) {
            const std::string want = Version(p, i, kRounds);
            auto got = store.GetItem("github", "o", Repo(p), "issues", std::to_string(i));
            ASSERT_TRUE(got && *got);
            EXPECT_EQ(**got, want) << p << "/" << i;
            EXPECT_EQ(**fresh.GetItem("github", "o", Repo(p), "issues", std::to_string(i)), want);
        }
        auto meta = store.GetProviderMeta("github", "o", Repo(p));
        ASSERT_TRUE(meta);
        EXPECT_FALSE(meta->LatestReadAt.IsZero());
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
    }
}

}  // namespace
}  // namespace ruvo::store
