/*
 * Implements Context as a shared pointer to a State node. Each node holds its parent strongly and
 * its children weakly. Cancelling sets a flag under the node's mutex, wakes waiters on its
 * condition variable, runs the registered callbacks and then recurses into the children. Deadlines
 * are compared with the clock only when queried or waited on, never by a timer. A child copies its
 * parent's deadline at creation and can only tighten it.
 */
#include "util/context.hpp"

#include <map>
#include <vector>

#include "util/mutex.hpp"

namespace ruvo::util {

struct Context::State {
    // A strong reference, so a child keeps its ancestors' states alive. Parents hold children only
    // weakly, so dropped children are freed.
    std::shared_ptr<State> Parent;
    // Set only while the context is built in WithCancel and WithDeadline; every later access reads
    // it without taking Mu.
    std::optional<Clock::time_point> Deadline;

    Mutex Mu;
    CondVar Cv;
    bool Cancelled RUVO_GUARDED_BY(Mu) = false;
    std::vector<std::weak_ptr<State>> Children RUVO_GUARDED_BY(Mu);
    // Keyed by id so that RemoveCallback can drop one entry. Ids start at 1, so 0 can mean the
    // callback already ran.
    std::map<uint64_t, std::function<void()>> Callbacks RUVO_GUARDED_BY(Mu);
    uint64_t NextID RUVO_GUARDED_BY(Mu) = 1;
};

namespace {

// Children and callbacks are collected under the lock and run after it is released. The early
// return on Cancelled makes repeated cancels do nothing, so each callback runs at most once.
void CancelState(const std::shared_ptr<Context::State>& s) {
    std::vector<std::shared_ptr<Context::State>> children;
    std::vector<std::function<void()>> callbacks;
    {
        MutexLock lock(s->Mu);
        if (s->Cancelled) return;
        s->Cancelled = true;
        for (auto& w : s->Children) {
            if (auto c = w.lock()) children.push_back(std::move(c));
        }
        s->Children.clear();
        for (auto& [id, fn] : s->Callbacks) callbacks.push_back(std::move(fn));
        s->Callbacks.clear();
    }
    // Notifying after the lock is released wakes the WaitFor and Wait loops, which then see
    // Cancelled.
    s->Cv.NotifyAll();
    for (auto& fn : callbacks) fn();
    // Recursion depth equals the depth of the context tree below this node.
    for (auto& c : children) CancelState(c);
}

bool StateCancelled(Context::State& s) {
    MutexLock lock(s.Mu);
    return s.Cancelled;
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
    auto child = std::make_shared<State>();
    child->Parent = state_;
    child->Deadline = state_->Deadline;
    // An already cancelled parent never registers the child; the child is cancelled right away
    // instead.
    bool parent_cancelled = false;
    {
        MutexLock lock(state_->Mu);
        parent_cancelled = state_->Cancelled;
        if (!parent_cancelled) {
            // Drop expired weak references so long-lived parents stay small.
            std::erase_if(state_->Children, [](const std::weak_ptr<State>& w) { return w.expired(); });
            state_->Children.push_back(child);
        }
    }
    // This runs outside the parent's lock because CancelState takes the child's own lock.
    if (parent_cancelled) CancelState(child);
    return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
    Context c = WithCancel();
    // The deadline is only ever tightened: with a parent deadline 10 s away, asking for 30 s keeps
    // 10 s.
    if (!c.state_->Deadline || deadline < *c.state_->Deadline) c.state_->Deadline = deadline;
    return c;
}

Context Context::WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const { CancelState(state_); }

bool Context::Done() const {
    if (state_->Deadline && Clock::now() >= *state_->Deadline) return true;
    return StateCancelled(*state_);
}

Status Context::Err() const {
    // When a context is both cancelled and past its deadline, cancellation is the error reported.
    if (StateCancelled(*state_)) return Fail(ErrCancelled);
    if (state_->Deadline && Clock::now() >= *state_->Deadline) return Fail(ErrDeadlineExceeded);
    return Ok();
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->Deadline; }

std::optional<Clock::duration> Context::Remaining() const {
    if (!state_->Deadline) return std::nullopt;
    auto left = *state_->Deadline - Clock::now();
    if (left < Clock::duration::zero()) left = Clock::duration::zero();
    return left;
}

bool Context::WaitFor(Clock::duration d) const {
    auto until = Clock::now() + d;
    bool deadline_first = false;
    // If the deadline comes before the requested span ends, the wait stops at the deadline and the
    // result is false.
    if (state_->Deadline && *state_->Deadline < until) {
        until = *state_->Deadline;
        deadline_first = true;
    }
    MutexLock lock(state_->Mu);
    // Cancelled is re-checked after every wake-up, so a NotifyAll from CancelState ends the wait
    // early.
    while (!state_->Cancelled && state_->Cv.WaitUntil(state_->Mu, until)) {
    }
    if (state_->Cancelled) return false;
    // The result is true only when the requested span, not the deadline, bounded the wait.
    return !deadline_first;
}

void Context::Wait() const {
    MutexLock lock(state_->Mu);
    // With no deadline, this blocks until this context or one of its ancestors is cancelled.
    if (state_->Deadline) {
        while (!state_->Cancelled && state_->Cv.WaitUntil(state_->Mu, *state_->Deadline)) {
        }
    } else {
        while (!state_->Cancelled) state_->Cv.Wait(state_->Mu);
    }
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
    {
        MutexLock lock(state_->Mu);
        if (!state_->Cancelled) {
            const uint64_t id = state_->NextID++;
            state_->Callbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    // If the context is already cancelled, fn runs at once on the caller's thread, outside the
    // lock. The id 0 is returned, and RemoveCallback ignores it.
    fn();
    return 0;
}

void Context::RemoveCallback(uint64_t id) const {
    if (id == 0) return;
    MutexLock lock(state_->Mu);
    // An id that already ran is gone, because CancelState clears the map, so erasing it does
    // nothing.
    state_->Callbacks.erase(id);
}

}  // namespace ruvo::util
