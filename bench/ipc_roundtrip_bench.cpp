// One daemon.status round trip (connect, handshake, request, response)
// through the real client and server, answered by the daemon's own handler.
// Target: a median of at most 200 microseconds.
//
//   build-bench/bench/ipc_roundtrip_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "daemon/daemon.hpp"
#include "ipc/client.hpp"
#include "ipc/server.hpp"

using namespace ruvo;

namespace {

// The cache figures a status answer carries.
class CacheFigures : public daemon::StatusSource {
public:
    // Fixed figures, so every status answer carries the same cache section and each round trip
    // does the same work.
    daemon::CacheStats Cache() override { return daemon::CacheStats{2, 1 << 20, 2LL << 30}; }
};

// Reports itself mounted and lets every mount operation succeed without doing anything, so the
// daemon's handlers run without a real mount.
class IdleMounter : public daemon::Mounter {
public:
    bool IsMounted() override { return true; }
    Status Mount() override { return Ok(); }
    Status Remount() override { return Ok(); }
    Status Unmount() override { return Ok(); }
    Status Close() override { return Ok(); }
};

// A server with the daemon's handlers, listening in a temporary directory.
class Fixture {
public:
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array; the socket
    // and the mount path both live in that directory.
    Fixture() {
        char tmpl[] = "/tmp/ruvo-bench-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        sock_ = dir_ + "/ruvo.sock";
        server_ = ipc::NewServer(sock_);
        daemon::Options o;
        o.StatusSource = std::make_shared<CacheFigures>();
        daemon_ = std::make_unique<daemon::Daemon>(sock_, dir_ + "/mnt", std::chrono::seconds(1), server_,
                                                   std::make_shared<IdleMounter>(), o);
        daemon_->RegisterHandlers();
        // Start runs on a thread of its own until Stop is called.
        started_ = std::async(std::launch::async, [this] { return server_->Start(util::Context::Background()); });
        ipc::Client probe(sock_);
        // Up to 1000 tries 2 ms apart, about two seconds in all, so timing starts only once the
        // server answers; if it never does, the first timed request fails and the benchmark is
        // skipped with that error.
        for (int i = 0; i < 1000; ++i) {
            if (probe.Execute(util::Context::Background(), ipc::kCmdDaemonStatus, "")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Stop comes first so that Start returns and the future can be waited on; the daemon is
    // destroyed before the directory holding its socket is removed.
    ~Fixture() {
        (void)server_->Stop();
        started_.wait();
        daemon_.reset();
        std::string cmd = "rm -rf " + dir_;
        (void)std::system(cmd.c_str());
    }
    const std::string& sock() const { return sock_; }

private:
    std::string dir_, sock_;
    std::shared_ptr<ipc::Server> server_;
    std::unique_ptr<daemon::Daemon> daemon_;
    std::future<Status> started_;
};

void BM_DaemonStatusRoundTrip(benchmark::State& state) {
    Fixture f;
    ipc::Client client(f.sock());
    const auto ctx = util::Context::Background();
    // Reserved up front so that growing the vector adds no allocation work between iterations.
    std::vector<double> samples;
    samples.reserve(100000);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = client.Execute(ctx, ipc::kCmdDaemonStatus, "");
        const auto t1 = std::chrono::steady_clock::now();
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(r->Payload.data());
        samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        // Indexes into the sorted samples: with 1,000 samples the median is sample 500 and the
        // 99th percentile is sample 990.
        state.counters["median_us"] = samples[samples.size() / 2];
        state.counters["p99_us"] = samples[samples.size() * 99 / 100];
    }
}
// Wall time, because the CPU time of the benchmark thread would leave out the server's work on its
// own thread; runs last at least two seconds.
BENCHMARK(BM_DaemonStatusRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
