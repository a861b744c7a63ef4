#include "util/context.hpp"

#include <map>
#include <vector>

#include "util/mutex.hpp"

namespace ruvo::util {

struct Context::State {
    std::shared_ptr<State> parent;
    std::optional<Clock::time_point> deadline;

    Mutex mu;
    CondVar cv;
    bool cancelled RUVO_GUARDED_BY(mu) = false;
    std::vector<std::weak_ptr<State>> children RUVO_GUARDED_BY(mu);
    std::map<uint64_t, std::function<void()>> callbacks RUVO_GUARDED_BY(mu);
    uint64_t next_id RUVO_GUARDED_BY(mu) = 1;
};

namespace {

void CancelState(const std::shared_ptr<Context::State>& s) {
    std::vector<std::shared_ptr<Context::State>> children;
    std::vector<std::function<void()>> callbacks;
    {
        MutexLock lock(s->mu);
        if (s->cancelled) return;
        s->cancelled = true;
        for (auto& w : s->children) {
            if (auto c = w.lock()) children.push_back(std::move(c));
        }
        s->children.clear();
        for (auto& [id, fn] : s->callbacks) callbacks.push_back(std::move(fn));
        s->callbacks.clear();
    }
    s->cv.NotifyAll();
    for (auto& fn : callbacks) fn();
    for (auto& c : children) CancelState(c);
}

bool StateCancelled(Context::State& s) {
    MutexLock lock(s.mu);
    return s.cancelled;
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
    auto child = std::make_shared<State>();
    child->parent = state_;
    child->deadline = state_->deadline;
    bool parent_cancelled = false;
    {
        MutexLock lock(state_->mu);
        parent_cancelled = state_->cancelled;
        if (!parent_cancelled) {
            // Drop expired weak references so long-lived parents stay small.
            std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
            state_->children.push_back(child);
        }
    }
    if (parent_cancelled) CancelState(child);
    return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
    Context c = WithCancel();
    if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
    return c;
}

Context Context::WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const { CancelState(state_); }

bool Context::Done() const {
    if (state_->deadline && Clock::now() >= *state_->deadline) return true;
    return StateCancelled(*state_);
}

Status Context::Err() const {
    if (StateCancelled(*state_)) return Fail(ErrCancelled);
    if (state_->deadline && Clock::now() >= *state_->deadline) return Fail(ErrDeadlineExceeded);
    return Ok();
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Clock::duration> Context::Remaining() const {
    if (!state_->deadline) return std::nullopt;
    auto left = *state_->deadline - Clock::now();
    if (left < Clock::duration::zero()) left = Clock::duration::zero();
    return left;
}

bool Context::WaitFor(Clock::duration d) const {
    auto until = Clock::now() + d;
    bool deadline_first = false;
    if (state_->deadline && *state_->deadline < until) {
        until = *state_->deadline;
        deadline_first = true;
    }
    MutexLock lock(state_->mu);
    while (!state_->cancelled && state_->cv.WaitUntil(state_->mu, until)) {
    }
    if (state_->cancelled) return false;
    return !deadline_first;
}

void Context::Wait() const {
    MutexLock lock(state_->mu);
    if (state_->deadline) {
        while (!state_->cancelled && state_->cv.WaitUntil(state_->mu, *state_->deadline)) {
        }
    } else {
        while (!state_->cancelled) state_->cv.Wait(state_->mu);
    }
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
    {
        MutexLock lock(state_->mu);
        if (!state_->cancelled) {
            const uint64_t id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void Context::RemoveCallback(uint64_t id) const {
    if (id == 0) return;
    MutexLock lock(state_->mu);
    state_->callbacks.erase(id);
}

}  // namespace ruvo::util
