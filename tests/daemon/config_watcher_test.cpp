// The configuration watcher on a real directory with real inotify events:
// which file changes count, the debounce, failures, and stopping.
#include "daemon/config_watcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when and how often a reload runs. With Block set it raises Entered and spins until
// Release, so a test can hold a reload in progress. The fields are atomics because the watcher
// calls it from another thread.
class CountingReloader : public ConfigReloader {
public:
    Status ReloadConfig(const util::Context&) override {
        At = Clock::now();
        if (Block) {
            Entered = true;
            while (!Release) std::this_thread::sleep_for(5ms);
        }
        ++Count;
        return Failing ? Fail("reload projects: broken") : Ok();
    }
    std::atomic<int> Count{0};
    std::atomic<bool> Failing{false};
    std::atomic<bool> Block{false};
    std::atomic<bool> Entered{false};
    std::atomic<bool> Release{false};
    std::atomic<Clock::time_point> At{};
};

class ConfigWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // At Debug level the sink keeps messages of every level, which the log checks search.
        auto w = FileConfigWatcher::New(dir_.path(), reloader_, logging::Logger(sink_, logging::Level::Debug));
        ASSERT_TRUE(w.has_value()) << w.error().message();
        watcher_ = *w;
        watcher_->Start(ctx_);
    }
    void TearDown() override {
        // Release comes before Stop, so a reload still blocked can finish and Stop can return.
        reloader_->Release = true;
        if (watcher_) watcher_->Stop();
    }

    void Write(const std::string& name, const std::string& text = "x: 1\n") {
        ASSERT_TRUE(util::WriteFile(dir_.path() + "/" + name, text, 0644));
    }
    // Waits until `n` reloads happened (or a few seconds passed).
    bool WaitReloads(int n) {
        // 300 tries of 10 ms each give about three seconds.
        for (int i = 0; i < 300 && reloader_->Count < n; ++i) std::this_thread::sleep_for(10ms);
        return reloader_->Count >= n;
    }

    testing::TempDir dir_;
    std::shared_ptr<logging::StringSink> sink_ = std::make_shared<logging::StringSink>();
    std::shared_ptr<CountingReloader> reloader_ = std::make_shared<CountingReloader>();
    util::Context ctx_ = util::Context::Background().WithCancel();
    std::shared_ptr<FileConfigWatcher> watcher_;
};

// Only the extension after the last dot of the last path component counts, compared without case.
// Temporary-file suffixes, a bare "yaml" and a ".yaml" directory do not count.
TEST(IsYAMLFile, LooksAtTheLastExtensionInAnyCase) {
    const std::pair<const char*, bool> cases[] = {
        {"config.yaml", true},
        {"extra.YML", true},
        {"a/b.Yaml", true},
        {"config.yaml.tmp-AB12", false},
        {".projects.yaml.tmp-x", false},
        {"notes.txt", false},
        {"yaml", false},
        {"dir.yaml/file", false},
        {".yml", true},
        {"", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(isYAMLFile(name), want) << name;
}

TEST_F(ConfigWatcherTest, ABurstOfSavesGivesOneReloadAfterTheLast) {
    for (int i = 0; i < 3; ++i) {
        Write("projects.yaml", "n: " + std::to_string(i) + "\n");
        std::this_thread::sleep_for(100ms);
    }
    // The third save happened just before the final 100 ms sleep, so its time is taken back by 100
    // ms.
    const auto lastSave = Clock::now() - 100ms;
    ASSERT_TRUE(WaitReloads(1));
    // The reload must come at least 450 ms after the last save. If the timer had started at the
    // first save, it would have fired about 200 ms earlier.
    EXPECT_GE(reloader_->At.load() - lastSave, 450ms) << "the timer restarts with every save";
    // A further 700 ms without a second reload shows the burst gave only one.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(reloader_->Count, 1);
    EXPECT_NE(sink_->Contents().find("msg=\"config file changed\" file=projects.yaml op="), std::string::npos)
        << sink_->Contents();
}

TEST_F(ConfigWatcherTest, OnlyWritesCreatesAndRenamesOfYAMLFilesCount) {
    Write("config.yaml");
    Write("profiles.yaml");
    ASSERT_TRUE(WaitReloads(1));
    std::this_thread::sleep_for(600ms);
    // The two saves close together are merged into one reload.
    ASSERT_EQ(reloader_->Count, 1);

    Write("notes.txt");
    ASSERT_EQ(::chmod((dir_.path() + "/config.yaml").c_str(), 0600), 0);
    ASSERT_EQ(::unlink((dir_.path() + "/profiles.yaml").c_str()), 0);
    ASSERT_TRUE(util::MakeDirs(dir_.path() + "/sub", 0755));
    Write("sub/projects.yaml");  // below the base directory: not watched
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(reloader_->Count, 1) << "removal, chmod, other files and subdirectories are ignored";

    Write("profiles.yaml");
    ASSERT_TRUE(WaitReloads(2));
    Write("extra.YML");
    ASSERT_TRUE(WaitReloads(3));
    // An atomic save: a hidden temporary file renamed over the real one.
    Write(".projects.yaml.tmp-1", "y: 2\n");
    ASSERT_EQ(::rename((dir_.path() + "/.projects.yaml.tmp-1").c_str(), (dir_.path() + "/projects.yaml").c_str()), 0);
    ASSERT_TRUE(WaitReloads(4));
}

TEST_F(ConfigWatcherTest, AFailedReloadIsLoggedAndTheWatcherGoesOn) {
    reloader_->Failing = true;
    Write("projects.yaml");
    ASSERT_TRUE(WaitReloads(1));
    reloader_->Failing = false;
    Write("projects.yaml");
    ASSERT_TRUE(WaitReloads(2));
    const std::string logs = sink_->Contents();
    EXPECT_NE(logs.find("level=INFO msg=\"reloading config due to file change\""), std::string::npos) << logs;
    EXPECT_NE(logs.find("level=ERROR msg=\"failed to reload config\" error=\"reload projects: broken\""),
              std::string::npos)
        << logs;
}

TEST_F(ConfigWatcherTest, StopWaitsForAReloadUnderWayAndEndsTheLoop) {
    reloader_->Block = true;
    Write("projects.yaml");
    // Waits up to three seconds for the watcher's thread to enter the blocked reload.
    for (int i = 0; i < 300 && !reloader_->Entered; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(reloader_->Entered);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        watcher_->Stop();
        stopped = true;
    });
    std::this_thread::sleep_for(200ms);
    // After 200 ms Stop must still be waiting on the running reload.
    EXPECT_FALSE(stopped) << "Stop returned while the reload ran";
    reloader_->Release = true;
    stopper.join();
    EXPECT_EQ(reloader_->Count, 1);
    Write("projects.yaml");
    std::this_thread::sleep_for(700ms);
    // The save after Stop waits longer than the debounce, and still no reload follows.
    EXPECT_EQ(reloader_->Count, 1) << "no reload after Stop";
    watcher_->Stop();  // a second Stop does nothing
}

TEST_F(ConfigWatcherTest, TheEndOfTheContextEndsTheLoopAndAMissingDirectoryFailsCreation) {
    // Cancelling the watcher's context must end its loop without a call to Stop.
    ctx_.Cancel();
    std::this_thread::sleep_for(100ms);
    Write("projects.yaml");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(reloader_->Count, 0);

    // Passing no logger is accepted; the missing directory alone makes creation fail, with the
    // path in the message.
    auto missing = FileConfigWatcher::New(dir_.path() + "/nope", reloader_, std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message().find("nope"), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace ruvo::daemon
