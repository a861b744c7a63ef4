// Cancellation contexts with deadlines and child contexts.
//
// A Context is a cheap handle to shared state; copies refer to the same
// context. Cancelling a context cancels all of its children; a child's
// deadline is never later than its parent's. Whatever blocks takes a Context
// and returns promptly when it ends: sleep with WaitFor(), poll Done(), or
// register a callback with OnDone() to interrupt a blocking system call.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "util/error.hpp"

namespace ruvo::util {

using Clock = std::chrono::steady_clock;

class Context {
public:
    // A context that is never cancelled and has no deadline.
    static Context Background();

    // A child that ends when this context ends or when it is cancelled.
    Context WithCancel() const;
    // A child that also ends at `deadline` (or at the parent's, if earlier).
    Context WithDeadline(Clock::time_point deadline) const;
    Context WithTimeout(Clock::duration timeout) const;

    // Cancels this context and every child. Idempotent.
    void Cancel() const;

    // True once the context was cancelled or its deadline passed.
    bool Done() const;
    // ErrCancelled or ErrDeadlineExceeded once Done(); success before.
    Status Err() const;

    std::optional<Clock::time_point> Deadline() const;
    // Time left until the deadline (nullopt when there is none; zero when past).
    std::optional<Clock::duration> Remaining() const;

    // Sleeps for `d` or until the context ends. Returns true when the full
    // span elapsed, false when the context ended first.
    bool WaitFor(Clock::duration d) const;
    // Blocks until the context ends.
    void Wait() const;

    // Runs `fn` once when the context is cancelled (immediately if it already
    // was). Deadlines do not trigger callbacks on their own; blocking code
    // combines a timed wait with Done(). Returns a registration id for
    // RemoveCallback.
    uint64_t OnCancel(std::function<void()> fn) const;
    void RemoveCallback(uint64_t id) const;

    struct State;

private:
    explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace ruvo::util
