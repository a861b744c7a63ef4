#include "fuse/task_pool.hpp"

#include <thread>

namespace ruvo::fuse {

TaskPool::TaskPool(std::chrono::milliseconds idleExit, std::chrono::microseconds spin)
    : st_(std::make_shared<State>()), idleExit_(idleExit), spin_(spin) {}

TaskPool::~TaskPool() {
    util::MutexLock lock(st_->mu);
    st_->stopping = true;
    st_->cv.NotifyAll();
}

void TaskPool::Submit(std::function<void()> task) {
    bool spawn = false;
    {
        util::MutexLock lock(st_->mu);
        st_->queue.push_back(std::move(task));
        const size_t queued = st_->queue.size();
        st_->queued.store(queued, std::memory_order_release);
        if (st_->spinning >= queued) {
            // A polling worker takes it without being woken.
        } else if (st_->spinning + st_->idle >= queued) {
            st_->cv.NotifyOne();
        } else {
            spawn = true;
            ++st_->threads;
        }
    }
    if (spawn) std::thread(worker, st_, idleExit_, spin_).detach();
}

size_t TaskPool::Threads() const {
    util::MutexLock lock(st_->mu);
    return st_->threads;
}

void TaskPool::worker(std::shared_ptr<State> st, std::chrono::milliseconds idleExit, std::chrono::microseconds spin) {
    using Clock = std::chrono::steady_clock;
    util::MutexLock lock(st->mu);
    bool justRan = false;
    for (;;) {
        if (justRan && st->queue.empty() && !st->stopping && spin.count() > 0) {
            // Poll for the next task before sleeping; Submit counts this
            // worker as available and does not wake it. The queue is checked
            // again under the lock afterwards, so no task is left behind.
            ++st->spinning;
            lock.Unlock();
            const auto until = Clock::now() + spin;
            while (st->queued.load(std::memory_order_acquire) == 0 && Clock::now() < until) std::this_thread::yield();
            // A task seen here was queued by a Submit that may still hold
            // the lock for a moment: wait for it without going to sleep.
            lock.LockPolling(64);
            --st->spinning;
        }
        justRan = false;
        while (st->queue.empty()) {
            if (st->stopping) {
                --st->threads;
                return;
            }
            ++st->idle;
            const auto idleUntil = Clock::now() + idleExit;
            bool woke = true;
            while (st->queue.empty() && !st->stopping) {
                if (!st->cv.WaitUntil(st->mu, idleUntil)) {
                    woke = !st->queue.empty() || st->stopping;
                    break;
                }
            }
            --st->idle;
            if (!woke) {
                --st->threads;
                return;
            }
        }
        std::function<void()> task = std::move(st->queue.front());
        st->queue.pop_front();
        st->queued.store(st->queue.size(), std::memory_order_release);
        lock.Unlock();
        task();
        task = nullptr;
        justRan = true;
        lock.Lock();
    }
}

}  // namespace ruvo::fuse
