// Mutexes, scoped locks and a condition variable that clang's thread-safety
// analysis understands.
//
// Use these instead of std::mutex / std::shared_mutex / std::condition_variable
// wherever state is shared between threads, and annotate the state with
// RUVO_GUARDED_BY(mu_) next to its mutex (util/thread_annotations.hpp). The
// analysis then rejects code that reads or writes the state without the lock.
//
//   util::Mutex mu_;
//   int pending_ RUVO_GUARDED_BY(mu_) = 0;
//
//   void Add() RUVO_EXCLUDES(mu_) {
//       util::MutexLock lock(mu_);
//       ++pending_;
//   }
//
// Waiting on a condition is a loop in the caller, so the analysis sees the
// condition read under the lock:
//
//   util::MutexLock lock(mu_);
//   while (pending_ > 0) idle_.Wait(mu_);
//
// All types here are as cheap as the standard ones they wrap and neither
// copyable nor movable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "util/thread_annotations.hpp"

namespace ruvo::util {

class CondVar;

// An exclusive lock (std::mutex).
class RUVO_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() RUVO_ACQUIRE() { mu_.lock(); }
    void Unlock() RUVO_RELEASE() { mu_.unlock(); }
    // Takes the lock if it is free; true when it did.
    bool TryLock() RUVO_TRY_ACQUIRE(true) { return mu_.try_lock(); }

    // Tells the analysis the lock is held where it cannot see it (no check
    // is made at run time).
    void AssertHeld() const RUVO_ASSERT_CAPABILITY(this) {}

private:
    friend class CondVar;
    std::mutex mu_;
};

// A reader/writer lock (std::shared_mutex).
class RUVO_CAPABILITY("shared_mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void Lock() RUVO_ACQUIRE() { mu_.lock(); }
    void Unlock() RUVO_RELEASE() { mu_.unlock(); }
    void LockShared() RUVO_ACQUIRE_SHARED() { mu_.lock_shared(); }
    void UnlockShared() RUVO_RELEASE_SHARED() { mu_.unlock_shared(); }

    void AssertHeld() const RUVO_ASSERT_CAPABILITY(this) {}
    void AssertReaderHeld() const RUVO_ASSERT_SHARED_CAPABILITY(this) {}

private:
    std::shared_mutex mu_;
};

// Holds a Mutex from construction to destruction. Unlock() and Lock() give it
// back and take it again inside the scope (for a call that must not run under
// the lock); the destructor releases it only when held.
class RUVO_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) RUVO_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
    ~MutexLock() RUVO_RELEASE() {
        if (held_) mu_.Unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RUVO_RELEASE() {
        mu_.Unlock();
        held_ = false;
    }
    void Lock() RUVO_ACQUIRE() {
        mu_.Lock();
        held_ = true;
    }
    // Takes the mutex again, first trying up to `tries` times with the core
    // yielded in between, for a lock its holder is about to give back.
    void LockPolling(int tries) RUVO_ACQUIRE() {
        for (int i = 0; i < tries; ++i) {
            if (mu_.TryLock()) {
                held_ = true;
                return;
            }
            std::this_thread::yield();
        }
        Lock();
    }

private:
    Mutex& mu_;
    bool held_ = true;
};

// Holds a SharedMutex exclusively for its scope; Unlock() gives it back early.
class RUVO_SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mu) RUVO_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
    ~WriterLock() RUVO_RELEASE() {
        if (held_) mu_.Unlock();
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    void Unlock() RUVO_RELEASE() {
        mu_.Unlock();
        held_ = false;
    }

private:
    SharedMutex& mu_;
    bool held_ = true;
};

// Holds a SharedMutex shared for its scope; Unlock() gives it back early.
class RUVO_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mu) RUVO_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
    ~ReaderLock() RUVO_RELEASE() {
        if (held_) mu_.UnlockShared();
    }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

    void Unlock() RUVO_RELEASE() {
        mu_.UnlockShared();
        held_ = false;
    }

private:
    SharedMutex& mu_;
    bool held_ = true;
};

// A condition variable used with a Mutex the caller holds. Every wait gives
// the mutex back while it sleeps and holds it again when it returns; wake-ups
// may be spurious, so wait in a loop on the condition.
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void Wait(Mutex& mu) RUVO_REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        cv_.wait(lock);
        lock.release();
    }

    // Waits until notified or until `deadline`; false when the deadline passed.
    template <typename Clock, typename Duration>
    bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) RUVO_REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        const auto status = cv_.wait_until(lock, deadline);
        lock.release();
        return status == std::cv_status::no_timeout;
    }

    // Waits until notified or for `timeout`; false when the time ran out.
    template <typename Rep, typename Period>
    bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) RUVO_REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        const auto status = cv_.wait_for(lock, timeout);
        lock.release();
        return status == std::cv_status::no_timeout;
    }

    void NotifyOne() { cv_.notify_one(); }
    void NotifyAll() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

}  // namespace ruvo::util
