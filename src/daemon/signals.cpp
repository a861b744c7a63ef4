#include "daemon/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "util/errorf.hpp"

namespace ruvo::daemon {

namespace {

sigset_t TerminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

bool SignalQueue::Push(int sig) {
    std::function<void()> listener;
    {
        std::lock_guard lock(mu_);
        if (signals_.size() >= capacity_) return false;
        signals_.push_back(sig);
        listener = listener_;
    }
    cv_.notify_all();
    if (listener) listener();
    return true;
}

std::optional<int> SignalQueue::TryPop() {
    std::lock_guard lock(mu_);
    if (signals_.empty()) return std::nullopt;
    const int sig = signals_.front();
    signals_.pop_front();
    return sig;
}

std::optional<int> SignalQueue::Pop(const util::Context& ctx) {
    const uint64_t cb = ctx.OnCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
    });
    std::optional<int> sig;
    {
        std::unique_lock lock(mu_);
        while (signals_.empty() && !ctx.Done()) {
            if (auto left = ctx.Remaining()) {
                cv_.wait_for(lock, *left);
            } else {
                cv_.wait(lock);
            }
        }
        if (!signals_.empty()) {
            sig = signals_.front();
            signals_.pop_front();
        }
    }
    ctx.RemoveCallback(cb);
    return sig;
}

void SignalQueue::SetListener(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    listener_ = std::move(fn);
}

size_t SignalQueue::Pending() {
    std::lock_guard lock(mu_);
    return signals_.size();
}

// Shared with the queue's listener, which may still run after Done().
struct StartupGuard::State {
    State(util::Context c, util::Duration g, std::function<void()> f)
        : ctx(std::move(c)), grace(g), force(std::move(f)) {}

    const util::Context ctx;
    const util::Duration grace;
    const std::function<void()> force;

    std::mutex mu;
    std::condition_variable cv;
    int signals = 0;    // guarded by mu
    bool done = false;  // guarded by mu
    std::thread timer;  // guarded by mu; started by the first signal

    void OnSignal() {
        {
            std::lock_guard lock(mu);
            if (done) return;
            ++signals;
            cv.notify_all();
            if (signals > 1) return;
            timer = std::thread([this] {
                std::unique_lock lk(mu);
                cv.wait_for(lk, grace, [&] { return done || signals > 1; });
                if (done) return;
                lk.unlock();
                force();
            });
        }
        ctx.Cancel();
    }
};

StartupGuard::StartupGuard(std::shared_ptr<SignalQueue> queue, const util::Context& parent, util::Duration grace,
                           std::function<void()> force)
    : queue_(std::move(queue)),
      ctx_(parent.WithCancel()),
      state_(std::make_shared<State>(ctx_, grace, std::move(force))) {
    queue_->SetListener([state = state_] { state->OnSignal(); });
    for (size_t i = queue_->Pending(); i > 0; --i) state_->OnSignal();
}

StartupGuard::~StartupGuard() { Done(); }

void StartupGuard::Done() {
    std::thread timer;
    {
        std::lock_guard lock(state_->mu);
        if (state_->done) return;
        state_->done = true;
        timer = std::move(state_->timer);
    }
    state_->cv.notify_all();
    queue_->SetListener(nullptr);
    if (timer.joinable()) timer.join();
}

std::string SignalName(int sig) {
    switch (sig) {
        case SIGINT: return "interrupt";
        case SIGTERM: return "terminated";
        case SIGHUP: return "hangup";
        case SIGQUIT: return "quit";
        default: return "signal " + std::to_string(sig);
    }
}

void BlockTerminationSignals() {
    const sigset_t set = TerminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<TerminationSignals>> TerminationSignals::Subscribe(std::shared_ptr<SignalQueue> queue) {
    std::unique_ptr<TerminationSignals> t(new TerminationSignals());
    t->queue_ = std::move(queue);
    const sigset_t set = TerminationSet();
    pthread_sigmask(SIG_BLOCK, &set, &t->old_mask_);
    t->signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    t->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (t->signal_fd_ < 0 || t->wake_fd_ < 0) {
        const int err = errno;
        return Fail(Errorf("subscribe to signals: {}", std::strerror(err)));  // the destructor cleans up
    }
    TerminationSignals* self = t.get();
    t->thread_ = std::thread([self] {
        // This thread also blocks the signals (inherited), and takes them
        // only through the descriptor.
        while (true) {
            pollfd fds[2] = {{self->signal_fd_, POLLIN, 0}, {self->wake_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            signalfd_siginfo info{};
            while (::read(self->signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                self->queue_->Push(static_cast<int>(info.ssi_signo));
            }
        }
    });
    return t;
}

TerminationSignals::~TerminationSignals() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace ruvo::daemon
