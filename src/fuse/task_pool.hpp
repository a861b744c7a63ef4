// TaskPool: runs short tasks on reusable background threads.
//
// A task is handed to an idle worker when there is one; otherwise a new
// worker is started, so a task never waits behind another (a task that hangs
// costs one thread, never the pool). Workers that stay idle for `idleExit`
// end. Destroying the pool does not wait: idle workers end at once, busy
// workers after their task.
//
// Thread safety: Submit may be called from any thread. State_::mu guards
// every field of State_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace ruvo::fuse {

class TaskPool {
public:
    explicit TaskPool(std::chrono::milliseconds idleExit = std::chrono::seconds(30));
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void Submit(std::function<void()> task);

    // Workers alive right now (tests and benchmarks).
    size_t Threads() const;

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> queue;
        size_t idle = 0;     // workers waiting for a task
        size_t threads = 0;  // workers alive
        bool stopping = false;
    };
    static void worker(std::shared_ptr<State> st, std::chrono::milliseconds idleExit);

    std::shared_ptr<State> st_;
    std::chrono::milliseconds idleExit_;
};

}  // namespace ruvo::fuse
