// Read-side figures for a project of 10,000 realistic issues: listing a state
// directory, the .index.json, rendering one issue, loading the project into
// the memory cache, and the cache's accounting against real resident growth.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/issue_generator.hpp"
#include "github/path_resolver.hpp"
#include "github/render.hpp"

namespace {

using namespace ruvo;

// Used three times: as the generator's issue count, as the last number entered into AllOpen, and
// as the listing size every listing benchmark checks against. Changing it changes all three
// together.
constexpr int kIssues = 10000;

// One generated store, shared by every benchmark of the run.
struct Fixture {
    // Holds the temporary directory that mkdtemp creates; the destructor removes it with
    // everything the generator wrote there.
    std::string Dir;
    std::shared_ptr<github::PathIndex> AllOpen;  // every issue under issues/open

    // Builds the store on disk first, then an index that places issues 1 through kIssues under
    // issues/open. If generation fails, the whole process exits, because every benchmark reads
    // this store.
    Fixture() {
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/ruvo-bench-XXXXXX";
        Dir = ::mkdtemp(tmpl);
        store::ShadowStore store(Dir, Options());
        bench::GeneratorOptions opts;
        opts.Count = kIssues;
        if (auto s = bench::GenerateStore(store, "github", "acme", "widgets", opts, nullptr); !s) {
            std::fprintf(stderr, "generate: %s\n", s.error().message().c_str());
            std::exit(1);
        }
        AllOpen = std::make_shared<github::PathIndex>("");
        // Keys are the decimal issue numbers "1" to "10000", one entry each, all given the same
        // state directory.
        for (int n = 1; n <= kIssues; ++n) AllOpen->Update(std::to_string(n), "issues/open");
    }
    ~Fixture() { std::filesystem::remove_all(Dir); }

    // Every store built in this file uses a logger that discards its output.
    static store::ShadowStoreOptions Options() {
        store::ShadowStoreOptions o;
        o.Logger = logging::Logger::Discard();
        return o;
    }
    // A store whose cache holds the project.
    std::shared_ptr<store::ShadowStore> WarmStore() const {
        auto s = std::make_shared<store::ShadowStore>(Dir, Options());
        (void)s->ListItems("github", "acme", "widgets", "issues");
        return s;
    }
};

// The function-local static is built on the first call and reused after that, so generation
// happens once per run. It is destroyed at exit, which deletes the directory.
Fixture& F() {
    static Fixture f;
    return f;
}

void BM_ListStateDirFirst(benchmark::State& state) {
    auto store = F().WarmStore();
    for (auto _ : state) {
        // Building the resolver is excluded from timing. Each iteration still gets a fresh
        // resolver, so every timed ListChildren runs without anything memoised by an earlier
        // iteration.
        state.PauseTiming();
        github::PathResolver resolver(store, F().AllOpen, "github", "acme", "widgets");
        state.ResumeTiming();
        auto list = resolver.ListChildren("issues/open");
        if (!list || list->size() != kIssues) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ListStateDirFirst)->Unit(benchmark::kMillisecond);

void BM_ListStateDirRepeat(benchmark::State& state) {
    auto store = F().WarmStore();
    // A single resolver lives across all iterations. The untimed call before the loop fills its
    // memo, so the loop measures listings that repeat that work, and memo_bytes reports what the
    // memo costs in memory.
    github::PathResolver resolver(store, F().AllOpen, "github", "acme", "widgets");
    (void)resolver.ListChildren("issues/open");
    for (auto _ : state) {
        auto list = resolver.ListChildren("issues/open");
        if (!list || list->size() != kIssues) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(list);
    }
    state.counters["memo_bytes"] = static_cast<double>(resolver.MemoBytes());
}
BENCHMARK(BM_ListStateDirRepeat)->Unit(benchmark::kMillisecond);

void BM_IndexJSON(benchmark::State& state) {
    auto store = F().WarmStore();
    github::PathResolver resolver(store, F().AllOpen, "github", "acme", "widgets");
    for (auto _ : state) {
        auto node = resolver.Resolve("issues/open/.index.json");
        if (!node) state.SkipWithError("index failed");
        benchmark::DoNotOptimize(node);
        state.counters["bytes"] = static_cast<double>(node->Size);
    }
}
BENCHMARK(BM_IndexJSON)->Unit(benchmark::kMillisecond);

void BM_ResolveOneIssue(benchmark::State& state) {
    auto store = F().WarmStore();
    github::PathResolver resolver(store, F().AllOpen, "github", "acme", "widgets");
    for (auto _ : state) {
        auto node = resolver.Resolve("issues/open/4242.md");
        benchmark::DoNotOptimize(node);
    }
}
BENCHMARK(BM_ResolveOneIssue);

// What a lookup and an open of one issue cost once its figures are known.
void BM_StatOneIssue(benchmark::State& state) {
    auto store = F().WarmStore();
    github::PathResolver resolver(store, F().AllOpen, "github", "acme", "widgets");
    for (auto _ : state) {
        auto node = resolver.Stat("issues/open/4242.md");
        benchmark::DoNotOptimize(node);
    }
}
BENCHMARK(BM_StatOneIssue);

void BM_OpenOneIssue(benchmark::State& state) {
    auto store = F().WarmStore();
    github::PathResolver resolver(store, F().AllOpen, "github", "acme", "widgets");
    for (auto _ : state) {
        auto node = resolver.Open("issues/open/4242.md");
        benchmark::DoNotOptimize(node);
    }
}
BENCHMARK(BM_OpenOneIssue);

// One store read, the floor under every lookup above.
void BM_GetItem(benchmark::State& state) {
    auto store = F().WarmStore();
    for (auto _ : state) {
        auto item = store->GetItem("github", "acme", "widgets", "issues", "4242");
        benchmark::DoNotOptimize(item);
    }
}
BENCHMARK(BM_GetItem);

// A lookup of .index.json whose layout is known: the check that no item changed.
void BM_IndexJSONStatRepeat(benchmark::State& state) {
    auto store = F().WarmStore();
    github::PathResolver resolver(store, F().AllOpen, "github", "acme", "widgets");
    (void)resolver.Stat("issues/open/.index.json");
    for (auto _ : state) {
        auto node = resolver.Stat("issues/open/.index.json");
        if (!node) state.SkipWithError("index failed");
        benchmark::DoNotOptimize(node);
    }
}
BENCHMARK(BM_IndexJSONStatRepeat)->Unit(benchmark::kMillisecond);

void BM_DecodeOneIssue(benchmark::State& state) {
    // The issue is encoded once, with an indent of 2, before the loop, so only decoding is timed.
    // json_bytes reports the length of that text.
    const std::string json = github::EncodeItemFile(bench::GenerateIssue(4242, {}), 2);
    for (auto _ : state) {
        auto f = github::DecodeItemFile(json);
        benchmark::DoNotOptimize(f);
    }
    state.counters["json_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_DecodeOneIssue);

void BM_RenderOneIssue(benchmark::State& state) {
    const auto f = bench::GenerateIssue(4242, {});
    for (auto _ : state) {
        auto md = github::RenderIssueMarkdown(f);
        benchmark::DoNotOptimize(md);
    }
}
BENCHMARK(BM_RenderOneIssue);

void BM_LoadProjectWarmDisk(benchmark::State& state) {
    (void)F();
    for (auto _ : state) {
        // A new store each iteration starts with an empty cache, so every iteration loads the
        // whole project from files already written to disk.
        store::ShadowStore s(F().Dir, Fixture::Options());
        auto ids = s.ListItems("github", "acme", "widgets", "issues");
        if (!ids || ids->size() != kIssues) state.SkipWithError("load failed");
    }
}
BENCHMARK(BM_LoadProjectWarmDisk)->Unit(benchmark::kMillisecond);

// The first two fields of /proc/self/statm are total and resident size, both in pages. For
// example, 25,000 resident pages of 4,096 bytes give 102,400,000 bytes.
int64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_CacheMemoryVsResident(benchmark::State& state) {
    (void)F();
    for (auto _ : state) {
        ::malloc_trim(0);
        const int64_t before = ResidentBytes();
        auto s = std::make_unique<store::ShadowStore>(F().Dir, Fixture::Options());
        (void)s->ListItems("github", "acme", "widgets", "issues");
        const int64_t after = ResidentBytes();
        // Dividing by 1 << 20 (1,048,576) gives MiB. ratio is growth over accounted size: for
        // example, 60 MiB of growth against 40 MiB accounted gives 1.5.
        state.counters["accounted_MB"] = static_cast<double>(s->TotalCacheSize()) / (1 << 20);
        state.counters["rss_growth_MB"] = static_cast<double>(after - before) / (1 << 20);
        state.counters["ratio"] = static_cast<double>(after - before) / static_cast<double>(s->TotalCacheSize());
    }
}
// A single iteration makes the counters describe exactly one load into a fresh store.
BENCHMARK(BM_CacheMemoryVsResident)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
