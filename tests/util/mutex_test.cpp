#include "util/mutex.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ruvo::util {
namespace {

using namespace std::chrono_literals;

// True when another thread can take `mu` at this moment (it gives it back).
bool TakenElsewhere(Mutex& mu) {
    bool taken = false;
    std::thread([&] {
        if (mu.TryLock()) {
            taken = true;
            mu.Unlock();
        }
    }).join();
    return taken;
}

// A counter guarded the way rooms guard their state.
class Counter {
public:
    void Add() RUVO_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        const int seen = value_;
        std::this_thread::yield();  // widen the window a missing lock would leave open
        value_ = seen + 1;
    }
    // Adds one with the lock given back around a slow step in between.
    void AddAroundUnlocked() RUVO_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        ++value_;
        lock.Unlock();
        std::this_thread::yield();
        lock.Lock();
        ++value_;
    }
    int Value() RUVO_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return value_;
    }

private:
    Mutex mu_;
    int value_ RUVO_GUARDED_BY(mu_) = 0;
};

TEST(Mutex, ScopedLocksExcludeEachOtherAndRelock) {
    Counter counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                counter.Add();
                counter.AddAroundUnlocked();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter.Value(), 4 * 500 * 3);
}

TEST(Mutex, TryLockFailsWhileHeldAndSharedLocksCoexist) {
    Mutex mu;
    {
        MutexLock lock(mu);
        EXPECT_FALSE(TakenElsewhere(mu));
    }
    EXPECT_TRUE(TakenElsewhere(mu));

    // A second reader gets in while the first holds its lock.
    SharedMutex shared;
    ReaderLock first(shared);
    std::atomic<bool> secondIn{false};
    std::thread([&] {
        ReaderLock second(shared);
        secondIn = true;
    }).join();
    EXPECT_TRUE(secondIn);
}

TEST(CondVar, WaitWakesOnNotifyAndTimedWaitsReportTimeout) {
    Mutex mu;
    CondVar cv;
    bool ready = false;  // guarded by mu (a local, so not annotated)
    std::thread notifier([&] {
        MutexLock lock(mu);
        ready = true;
        cv.NotifyAll();
    });
    {
        MutexLock lock(mu);
        while (!ready) cv.Wait(mu);
        EXPECT_TRUE(ready);
    }
    notifier.join();

    MutexLock lock(mu);
    // Nobody notifies, so the waits end by timing out (a spurious wake-up
    // reports true and is waited out again).
    while (cv.WaitFor(mu, 5ms)) {
    }
    const auto deadline = std::chrono::steady_clock::now() + 5ms;
    while (cv.WaitUntil(mu, deadline)) {
    }
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    // The mutex is held again after a timed-out wait.
    EXPECT_FALSE(TakenElsewhere(mu));
}

}  // namespace
}  // namespace ruvo::util
