#include "fuse/task_pool.hpp"

#include <thread>

namespace ruvo::fuse {

TaskPool::TaskPool(std::chrono::milliseconds idleExit) : st_(std::make_shared<State>()), idleExit_(idleExit) {}

TaskPool::~TaskPool() {
    std::lock_guard lock(st_->mu);
    st_->stopping = true;
    st_->cv.notify_all();
}

void TaskPool::Submit(std::function<void()> task) {
    bool spawn = false;
    {
        std::lock_guard lock(st_->mu);
        st_->queue.push_back(std::move(task));
        if (st_->idle >= st_->queue.size()) {
            st_->cv.notify_one();
        } else {
            spawn = true;
            ++st_->threads;
        }
    }
    if (spawn) std::thread(worker, st_, idleExit_).detach();
}

size_t TaskPool::Threads() const {
    std::lock_guard lock(st_->mu);
    return st_->threads;
}

void TaskPool::worker(std::shared_ptr<State> st, std::chrono::milliseconds idleExit) {
    std::unique_lock lock(st->mu);
    for (;;) {
        while (st->queue.empty()) {
            if (st->stopping) {
                --st->threads;
                return;
            }
            ++st->idle;
            const bool woke = st->cv.wait_for(lock, idleExit, [&] { return !st->queue.empty() || st->stopping; });
            --st->idle;
            if (!woke) {
                --st->threads;
                return;
            }
        }
        std::function<void()> task = std::move(st->queue.front());
        st->queue.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

}  // namespace ruvo::fuse
