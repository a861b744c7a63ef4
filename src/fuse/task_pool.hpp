// TaskPool: runs short tasks on reusable background threads.
//
// A task is handed to an idle worker when there is one; otherwise a new
// worker is started, so a task never waits behind another (a task that hangs
// costs one thread, never the pool). Workers that stay idle for `idleExit`
// end. Destroying the pool does not wait: idle workers end at once, busy
// workers after their task.
//
// A worker that finishes a task first polls for the next one for a few
// microseconds (`spin`), yielding its core to any other runnable thread,
// before it sleeps: a stream of short tasks from one caller then reaches a
// running worker without a wake-up, which costs more than the task itself.
//
// Thread safety: Submit may be called from any thread. State::Mu guards
// every field of State except `Queued`, an atomic mirror of Queue.size()
// written under Mu and read without it by polling workers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "util/mutex.hpp"

namespace ruvo::fuse {

class TaskPool {
public:
    // Kept short: a longer poll catches more of a tree walk's next requests
    // but takes a core from the tool doing the walk on a small machine.
    static constexpr std::chrono::microseconds kDefaultSpin{50};

    // A zero `spin` makes workers sleep as soon as they are idle.
    explicit TaskPool(std::chrono::milliseconds idleExit = std::chrono::seconds(30),
                      std::chrono::microseconds spin = kDefaultSpin);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void Submit(std::function<void()> task);

    // Workers alive right now (tests and benchmarks).
    size_t Threads() const;

private:
    struct State {
        util::Mutex Mu;
        util::CondVar Cv;
        std::deque<std::function<void()>> Queue RUVO_GUARDED_BY(Mu);
        size_t Idle RUVO_GUARDED_BY(Mu) = 0;      // workers waiting for a task on Cv
        size_t Spinning RUVO_GUARDED_BY(Mu) = 0;  // workers polling `Queued` for a task
        size_t Threads RUVO_GUARDED_BY(Mu) = 0;   // workers alive
        bool Stopping RUVO_GUARDED_BY(Mu) = false;
        std::atomic<size_t> Queued{0};
    };
    static void worker(std::shared_ptr<State> st, std::chrono::milliseconds idleExit, std::chrono::microseconds spin);

    std::shared_ptr<State> st_;
    std::chrono::milliseconds idleExit_;
    std::chrono::microseconds spin_;
};

}  // namespace ruvo::fuse
