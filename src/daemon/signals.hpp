// Termination signals (SIGTERM, SIGINT) delivered as values on a queue.
//
// The signals are blocked in the thread that subscribes and in every thread
// it starts afterwards, and one dedicated thread takes them through a signal
// descriptor and pushes them onto the subscriber's queue; so no signal
// handler ever runs inside arbitrary code.
//
// Thread safety: SignalQueue may be used from any thread (mu_ guards
// signals_, closed_ and listener_). A TerminationSignals object belongs to
// the thread that made it.
#pragma once

#include <signal.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"

namespace ruvo::daemon {

// A bounded queue of signal numbers; Push drops a signal when it is full.
class SignalQueue {
public:
    explicit SignalQueue(size_t capacity = 1) : capacity_(capacity) {}

    // Returns false when the signal was dropped.
    bool Push(int sig);
    std::optional<int> TryPop();
    // Waits for a signal; nullopt when `ctx` ended first.
    std::optional<int> Pop(const util::Context& ctx);
    // Runs `fn` after every Push (outside the queue's lock); empty clears it.
    // A call already under way may still finish after the listener changed.
    void SetListener(std::function<void()> fn);
    // How many signals wait on the queue.
    size_t Pending();

private:
    const size_t capacity_;
    util::Mutex mu_;
    util::CondVar cv_;
    std::deque<int> signals_ RUVO_GUARDED_BY(mu_);
    std::function<void()> listener_ RUVO_GUARDED_BY(mu_);
};

// The name the system gives a signal: "interrupt", "terminated", ...
std::string SignalName(int sig);

// Blocks SIGTERM and SIGINT in the calling thread (threads it starts later
// inherit the mask). Call it early in main, before any thread starts, so
// that no thread can be picked to run the default action.
void BlockTerminationSignals();

// Ends a start-up early on SIGTERM or SIGINT. While it is alive it watches
// the queue without taking signals off it (whoever waits for them after the
// start-up still finds them there): the first signal, or one already waiting
// when the guard is made, cancels ctx(), which the start-up checks between
// its steps. When the start-up has still not called Done() `grace` later, or
// at a second signal, `force` runs on a background thread: it cleans up what
// it can and ends the process.
//
// Thread safety: Interrupted and ctx may be read from any thread; Done
// belongs to the thread that runs the start-up.
class StartupGuard {
public:
    StartupGuard(std::shared_ptr<SignalQueue> queue, const util::Context& parent, util::Duration grace,
                 std::function<void()> force);
    ~StartupGuard();
    StartupGuard(const StartupGuard&) = delete;
    StartupGuard& operator=(const StartupGuard&) = delete;

    // Ends on a signal, or when the parent context ends.
    const util::Context& ctx() const { return ctx_; }
    bool Interrupted() const { return ctx_.Done(); }
    // The start-up is over: stop watching, call a pending `force` off (or
    // wait for one that already runs). Idempotent.
    void Done();

private:
    struct State;

    std::shared_ptr<SignalQueue> queue_;
    util::Context ctx_;
    std::shared_ptr<State> state_;
};

// While alive, SIGTERM and SIGINT of the process go to `queue`.
class TerminationSignals {
public:
    // Blocks the signals in the calling thread and starts the signal thread.
    static Result<std::unique_ptr<TerminationSignals>> Subscribe(std::shared_ptr<SignalQueue> queue);
    // Stops the signal thread and restores the calling thread's signal mask.
    ~TerminationSignals();

private:
    TerminationSignals() = default;

    std::shared_ptr<SignalQueue> queue_;
    int signalFd_ = -1;
    int wakeFd_ = -1;
    sigset_t oldMask_{};
    std::jthread thread_;
};

}  // namespace ruvo::daemon
