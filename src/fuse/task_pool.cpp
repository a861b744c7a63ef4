#include "fuse/task_pool.hpp"

#include <thread>

namespace ruvo::fuse {

TaskPool::TaskPool(std::chrono::milliseconds idleExit, std::chrono::microseconds spin)
    : st_(std::make_shared<State>()), idleExit_(idleExit), spin_(spin) {}

TaskPool::~TaskPool() {
    util::MutexLock lock(st_->Mu);
    st_->Stopping = true;
    st_->Cv.NotifyAll();
}

void TaskPool::Submit(std::function<void()> task) {
    bool spawn = false;
    {
        util::MutexLock lock(st_->Mu);
        st_->Queue.push_back(std::move(task));
        const size_t queued = st_->Queue.size();
        st_->Queued.store(queued, std::memory_order_release);
        if (st_->Spinning >= queued) {
            // A polling worker takes it without being woken.
        } else if (st_->Spinning + st_->Idle >= queued) {
            st_->Cv.NotifyOne();
        } else {
            spawn = true;
            ++st_->Threads;
        }
    }
    if (spawn) std::thread(worker, st_, idleExit_, spin_).detach();
}

size_t TaskPool::Threads() const {
    util::MutexLock lock(st_->Mu);
    return st_->Threads;
}

void TaskPool::worker(std::shared_ptr<State> st, std::chrono::milliseconds idleExit, std::chrono::microseconds spin) {
    using Clock = std::chrono::steady_clock;
    util::MutexLock lock(st->Mu);
    bool justRan = false;
    for (;;) {
        if (justRan && st->Queue.empty() && !st->Stopping && spin.count() > 0) {
            // Poll for the next task before sleeping; Submit counts this
            // worker as available and does not wake it. The queue is checked
            // again under the lock afterwards, so no task is left behind.
            ++st->Spinning;
            lock.Unlock();
            const auto until = Clock::now() + spin;
            while (st->Queued.load(std::memory_order_acquire) == 0 && Clock::now() < until) std::this_thread::yield();
            // A task seen here was queued by a Submit that may still hold
            // the lock for a moment: wait for it without going to sleep.
            lock.LockPolling(64);
            --st->Spinning;
        }
        justRan = false;
        while (st->Queue.empty()) {
            if (st->Stopping) {
                --st->Threads;
                return;
            }
            ++st->Idle;
            const auto idleUntil = Clock::now() + idleExit;
            bool woke = true;
            while (st->Queue.empty() && !st->Stopping) {
                if (!st->Cv.WaitUntil(st->Mu, idleUntil)) {
                    woke = !st->Queue.empty() || st->Stopping;
                    break;
                }
            }
            --st->Idle;
            if (!woke) {
                --st->Threads;
                return;
            }
        }
        std::function<void()> task = std::move(st->Queue.front());
        st->Queue.pop_front();
        st->Queued.store(st->Queue.size(), std::memory_order_release);
        lock.Unlock();
        task();
        task = nullptr;
        justRan = true;
        lock.Lock();
    }
}

}  // namespace ruvo::fuse
