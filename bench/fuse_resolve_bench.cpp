// Cost of one bounded resolution (Getattr of a file through the tree
// resolver), against the bare cost of starting and joining a thread, which a
// resolution would pay if it did not reuse pool workers.
#include <benchmark/benchmark.h>

#include <thread>

#include "fuse/filesystem.hpp"
#include "fuse/tree_resolver.hpp"

namespace {

using namespace ruvo;

class OneFile : public core::PathResolver {
public:
    Result<std::vector<core::DirEntry>> ListChildren(std::string_view) override { return Fail(ErrNotFound); }
    Result<core::ResolvedNode> Resolve(std::string_view) override {
        return core::ResolvedNode{false, content_, static_cast<int64_t>(content_.size()), {}};
    }

private:
    std::string content_ = std::string(3500, 'x');
};

void BM_GetattrBounded(benchmark::State& state) {
    fuse::ProjectMap m;
    m["widgets"].Profiles["github"] = fuse::ProfileMapping{std::make_shared<OneFile>()};
    fuse::Filesystem fs(std::make_shared<fuse::TreeResolver>(std::move(m)), logging::Logger::Discard());
    struct stat st;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fs.Getattr("/widgets/github/issues/open/42.md", &st, 0));
    }
}
BENCHMARK(BM_GetattrBounded)->Threads(1)->Threads(4)->UseRealTime();

void BM_ThreadStartJoin(benchmark::State& state) {
    for (auto _ : state) {
        std::thread t([] {});
        t.join();
    }
}
BENCHMARK(BM_ThreadStartJoin)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
