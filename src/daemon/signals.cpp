/*
 * Routes SIGTERM and SIGINT to the daemon through a bounded queue. TerminationSignals blocks both
 * signals in the calling thread and reads them from a signalfd on its own thread, pushing each one
 * onto a SignalQueue. The queue wakes waiting Pop callers and calls its listener. StartupGuard
 * installs such a listener during start-up: the first signal cancels its context and starts a
 * grace timer, and a second signal or the end of the grace period calls the force callback unless
 * Done came first. BlockTerminationSignals only blocks the set in the calling thread.
 */
#include "daemon/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "util/errorf.hpp"
#include "util/mutex.hpp"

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
        util::MutexLock lock(mu_);
        // A full queue drops the signal and returns false, and the listener is not called.
        if (signals_.size() >= capacity_) return false;
        signals_.push_back(sig);
        // The listener is copied under mu_ and called after unlocking, so it can call back into
        // the queue, such as SetListener or Pending, without deadlocking on mu_.
        listener = listener_;
    }
    cv_.NotifyAll();
    if (listener) listener();
    return true;
}

std::optional<int> SignalQueue::TryPop() {
    util::MutexLock lock(mu_);
    if (signals_.empty()) return std::nullopt;
    const int sig = signals_.front();
    signals_.pop_front();
    return sig;
}

std::optional<int> SignalQueue::Pop(const util::Context& ctx) {
    // The cancel callback takes mu_ before notifying, so a cancellation cannot fall between the
    // loop's Done check and its wait and leave Pop asleep.
    const uint64_t cb = ctx.OnCancel([this] {
        util::MutexLock lock(mu_);
        cv_.NotifyAll();
    });
    std::optional<int> sig;
    {
        util::MutexLock lock(mu_);
        while (signals_.empty() && !ctx.Done()) {
            // With a deadline, each wait is bounded by the time left; without one, it lasts until
            // a notification.
            if (auto left = ctx.Remaining()) {
                cv_.WaitFor(mu_, *left);
            } else {
                cv_.Wait(mu_);
            }
        }
        // A queued signal wins over cancellation; nullopt means the context ended while the queue
        // was empty.
        if (!signals_.empty()) {
            sig = signals_.front();
            signals_.pop_front();
        }
    }
    // The callback captures this, so it is removed before Pop returns.
    ctx.RemoveCallback(cb);
    return sig;
}

void SignalQueue::SetListener(std::function<void()> fn) {
    util::MutexLock lock(mu_);
    listener_ = std::move(fn);
}

size_t SignalQueue::Pending() {
    util::MutexLock lock(mu_);
    return signals_.size();
}

// Shared with the queue's listener, which may still run after Done().
struct StartupGuard::State {
    State(util::Context c, util::Duration g, std::function<void()> f)
        : Ctx(std::move(c)), Grace(g), Force(std::move(f)) {}

    const util::Context Ctx;
    const util::Duration Grace;
    const std::function<void()> Force;

    util::Mutex Mu;
    util::CondVar Cv;
    int Signals RUVO_GUARDED_BY(Mu) = 0;
    bool Done RUVO_GUARDED_BY(Mu) = false;
    std::jthread Timer RUVO_GUARDED_BY(Mu);  // started by the first signal

    void OnSignal() {
        {
            util::MutexLock lock(Mu);
            // Once Done is set, later signals are neither counted nor cancel the context.
            if (Done) return;
            ++Signals;
            Cv.NotifyAll();
            // Only the first signal starts the timer; later ones just wake it through Cv.
            if (Signals > 1) return;
            Timer = std::jthread([this] {
                util::MutexLock lk(Mu);
                const auto until = util::Clock::now() + Grace;
                // The wait stops once Done is set, a second signal has been counted or WaitUntil
                // returns false. With a 5 s grace, a second signal at 2 s forces at 2 s; with no
                // second signal, forcing happens at 5 s.
                while (!Done && Signals <= 1 && Cv.WaitUntil(Mu, until)) {
                }
                if (Done) return;
                // Force runs without Mu held, so OnSignal and Done can still take Mu while it
                // runs.
                lk.Unlock();
                Force();
            });
        }
        // Cancellation happens outside Mu and repeats on every counted signal.
        Ctx.Cancel();
    }
};

StartupGuard::StartupGuard(std::shared_ptr<SignalQueue> queue, const util::Context& parent, util::Duration grace,
                           std::function<void()> force)
    : queue_(std::move(queue)),
      ctx_(parent.WithCancel()),
      state_(std::make_shared<State>(ctx_, grace, std::move(force))) {
    // The listener holds State by shared pointer, so a signal delivered while the guard is being
    // destroyed still finds a valid State.
    queue_->SetListener([state = state_] { state->OnSignal(); });
    // Signals queued before the listener was set are counted once each; they remain in the queue
    // for later Pop calls.
    for (size_t i = queue_->Pending(); i > 0; --i) state_->OnSignal();
}

StartupGuard::~StartupGuard() { Done(); }

void StartupGuard::Done() {
    std::jthread timer;
    {
        util::MutexLock lock(state_->Mu);
        // A second call, including the destructor's, returns at once.
        if (state_->Done) return;
        state_->Done = true;
        timer = std::move(state_->Timer);
    }
    state_->Cv.NotifyAll();
    // A listener call already under way after this point finds Done set and returns.
    queue_->SetListener(nullptr);
    // Joined outside Mu because the timer thread takes Mu itself.
    if (timer.joinable()) timer.join();
}

std::string SignalName(int sig) {
    switch (sig) {
        case SIGINT: return "interrupt";
        case SIGTERM: return "terminated";
        case SIGHUP: return "hangup";
        case SIGQUIT: return "quit";
        // Any other number is named by its value: 10 gives "signal 10".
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
    // The previous mask is saved so the destructor can restore it.
    pthread_sigmask(SIG_BLOCK, &set, &t->oldMask_);
    t->signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    t->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (t->signalFd_ < 0 || t->wakeFd_ < 0) {
        const int err = errno;
        // Dropping t on this return lets the destructor close whichever descriptor did open and
        // restore the mask; no thread has been started to join.
        return Fail(Errorf("subscribe to signals: {}", std::strerror(err)));  // the destructor cleans up
    }
    TerminationSignals* self = t.get();
    t->thread_ = std::jthread([self] {
        // This thread also blocks the signals (inherited), and takes them
        // only through the descriptor.
        while (true) {
            pollfd fds[2] = {{self->signalFd_, POLLIN, 0}, {self->wakeFd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                // Any poll error other than EINTR ends the thread without a report.
                return;
            }
            // A write to wakeFd_ ends the thread and is checked before any pending signal is read.
            if (fds[1].revents != 0) return;
            signalfd_siginfo info{};
            // The descriptor is non-blocking, so this drains every pending signal and then falls
            // back to poll once a read comes up short.
            while (::read(self->signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                self->queue_->Push(static_cast<int>(info.ssi_signo));
            }
        }
    });
    return t;
}

TerminationSignals::~TerminationSignals() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (signalFd_ >= 0) ::close(signalFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    // The mask is restored only after the reader thread has ended and the signalfd is closed.
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

}  // namespace ruvo::daemon
