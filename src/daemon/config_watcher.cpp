/*
 * Turns inotify events on one directory into delayed calls of the reloader. New opens a
 * nonblocking inotify descriptor watching the directory, plus a self-pipe. Start gives the watcher
 * a cancelable child context whose cancel callback writes to the pipe, and runs loop on a jthread.
 * The loop polls both descriptors and sets or pushes back a deadline on each relevant YAML event
 * or queue overflow; once the deadline passes, it calls ReloadConfig on its own thread. Stop sets
 * stop_, cancels the context, writes the pipe and joins the loop; the destructor calls Stop before
 * closing the three descriptors.
 */
#include "daemon/config_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "util/file.hpp"
#include "util/mutex.hpp"

namespace ruvo::daemon {

namespace {

// Events that make a file's content or presence new: create (also the end
// of a rename into the directory), write, rename.
constexpr uint32_t kRelevant = IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO;
// Deletes and attribute changes are subscribed to but lie outside kRelevant, so they are read and
// skipped without arming the timer.
constexpr uint32_t kWatched = kRelevant | IN_DELETE | IN_ATTRIB;

// Joins the names of the set bits with "|" for the debug log; IN_MOVED_TO reports as CREATE. For
// example, IN_MODIFY gives "WRITE", and a mask with none of these bits gives "".
std::string opText(uint32_t mask) {
    std::string out;
    const auto add = [&](uint32_t bit, const char* name) {
        if ((mask & bit) == 0) return;
        if (!out.empty()) out += "|";
        out += name;
    };
    add(IN_CREATE | IN_MOVED_TO, "CREATE");
    add(IN_MODIFY, "WRITE");
    add(IN_DELETE, "REMOVE");
    add(IN_MOVED_FROM, "RENAME");
    add(IN_ATTRIB, "CHMOD");
    return out;
}

}  // namespace

// Only the last path segment counts, so "conf.d/app" has base "app", no dot, and gives false,
// while "a/B.YML" gives true. A bare ".yaml" is accepted, and an empty name gives false.
bool isYAMLFile(std::string_view name) {
    const size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext(base.substr(dot));
    // ASCII-only lowercasing with no locale: bytes outside A to Z pass unchanged.
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == ".yaml" || ext == ".yml";
}

Result<std::shared_ptr<FileConfigWatcher>> FileConfigWatcher::New(const std::string& directory,
                                                                  std::shared_ptr<ConfigReloader> reloader,
                                                                  std::optional<logging::Logger> logger,
                                                                  util::Duration debounce) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return Fail(util::SysError("inotify_init1", "", errno));
    // IN_ONLYDIR makes a path that is not a directory fail here instead of watching a single file.
    if (::inotify_add_watch(fd, directory.c_str(), kWatched | IN_ONLYDIR) < 0) {
        // errno is saved before close, which may overwrite it.
        const int err = errno;
        ::close(fd);
        return Fail(util::SysError("inotify_add_watch", directory, err));
    }
    int wake[2];
    // Both ends are nonblocking, so wake never blocks on a full pipe and the loop's drain ends at
    // EAGAIN instead of hanging.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        return Fail(util::SysError("pipe", "", err));
    }
    return std::shared_ptr<FileConfigWatcher>(new FileConfigWatcher(
        fd, wake[0], wake[1], std::move(reloader), logger ? *logger : logging::Logger::Discard(), debounce));
}

FileConfigWatcher::FileConfigWatcher(int inotifyFd, int wakeRead, int wakeWrite,
                                     std::shared_ptr<ConfigReloader> reloader, logging::Logger logger,
                                     util::Duration debounce)
    : inotifyFd_(inotifyFd),
      wakeRead_(wakeRead),
      wakeWrite_(wakeWrite),
      reloader_(std::move(reloader)),
      logger_(std::move(logger)),
      debounce_(debounce),
      ctx_(util::Context::Background()) {}

// Stop joins the loop before the descriptors it polls are closed.
FileConfigWatcher::~FileConfigWatcher() {
    Stop();
    ::close(inotifyFd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void FileConfigWatcher::wake() {
    const char b = 1;
    // A full pipe already wakes the loop.
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &b, 1);
}

// Only the first call made before any Stop starts the loop, so a stopped watcher cannot be started
// again.
void FileConfigWatcher::Start(const util::Context& ctx) {
    util::MutexLock lock(mu_);
    if (started_ || closed_) return;
    started_ = true;
    // A context of its own, so Stop can also cut short a reload under way
    // (credentials, a poller stopping) instead of waiting it out.
    ctx_ = ctx.WithCancel();
    // When the parent context ends, the child is cancelled and this callback wakes poll, so the
    // loop sees Done at once instead of at the next event or deadline.
    cancelCb_ = ctx_.OnCancel([this] { wake(); });
    // The loop gets its own copy of the context and never reads the guarded ctx_.
    loop_ = std::jthread([this, loopCtx = ctx_] { loop(loopCtx); });
}

// The second and later calls return at once on closed_. Before Start, only closed_ is set and an
// unread byte goes into the pipe. The join runs outside mu_.
void FileConfigWatcher::Stop() {
    std::jthread loop;
    std::optional<util::Context> ctx;
    uint64_t cb = 0;
    {
        util::MutexLock lock(mu_);
        if (closed_) return;
        closed_ = true;
        loop = std::move(loop_);
        if (started_) {
            ctx = ctx_;
            cb = cancelCb_;
        }
    }
    // stop_ is set before the wake so that the check after poll returns sees it.
    stop_ = true;
    if (ctx) ctx->Cancel();
    wake();
    if (loop.joinable()) loop.join();
    // The callback is removed only after the loop has ended.
    if (ctx) ctx->RemoveCallback(cb);
}

void FileConfigWatcher::loop(const util::Context& ctx) {
    bool pending = false;  // a timer is pending, firing at `due`
    util::Clock::time_point due{};
    std::vector<char> buf(64 * 1024);
    while (!stop_ && !ctx.Done()) {
        int timeout = -1;
        if (pending) {
            // Rounding up keeps 0.4 ms left from becoming a 0 ms poll that spins; an overdue
            // deadline clamps to 0 and polls without blocking.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - util::Clock::now());
            timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const int n = ::poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            logger_.Warn("config watcher error", {{"error", util::SysError("poll", "", errno)}});
            break;
        }
        // A stop or cancel that woke poll ends the loop before any pending events are handled or a
        // reload runs.
        if (stop_ || ctx.Done()) break;
        // The pipe is drained so that the next poll does not return at once for the same wake.
        if (fds[1].revents != 0) {
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            ssize_t len = ::read(inotifyFd_, buf.data(), buf.size());
            // EAGAIN and EINTR are silent; any other error is logged and the loop carries on. A
            // negative len skips the event loop below.
            if (len < 0 && errno != EAGAIN && errno != EINTR) {
                logger_.Warn("config watcher error", {{"error", util::SysError("read inotify", "", errno)}});
            }
            for (ssize_t off = 0; len > 0 && off < len;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
                // Each record is the header followed by ev->len name bytes, so off lands on the
                // next record.
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if ((ev->mask & IN_Q_OVERFLOW) != 0) {
                    // Events were dropped: one of them may have been a
                    // config edit, so reload to be sure.
                    logger_.Warn("config watcher error", {{"error", "event queue overflowed"}});
                    pending = true;
                    due = util::Clock::now() + debounce_;
                    continue;
                }
                // IN_IGNORED arrives when the watch is gone; the loop keeps running but gets no
                // more events from it.
                if ((ev->mask & IN_IGNORED) != 0) {
                    logger_.Warn("config watcher error", {{"error", "the watched directory is gone"}});
                    continue;
                }
                // Events on the directory itself carry no name; isYAMLFile("") is false, so they
                // are skipped.
                const std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
                if (!isYAMLFile(name) || (ev->mask & kRelevant) == 0) continue;
                logger_.Debug("config file changed", {{"file", name}, {"op", opText(ev->mask)}});
                pending = true;
                // Each event pushes the deadline back: with 500 ms, saves at 0, 300 and 600 ms
                // give one reload at about 1100 ms.
                due = util::Clock::now() + debounce_;
            }
        } else if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            logger_.Warn("config watcher error", {{"error", "inotify descriptor failed"}});
            break;
        }
        // The reload runs synchronously on this thread with the watcher's context, so Stop's
        // cancel reaches it. Events arriving meanwhile wait in the inotify queue for the next
        // pass. pending is cleared first, so a failed reload is not retried until another event
        // comes.
        if (pending && util::Clock::now() >= due) {
            pending = false;
            logger_.Info("reloading config due to file change");
            if (auto s = reloader_->ReloadConfig(ctx); !s) {
                logger_.Error("failed to reload config", {{"error", s.error()}});
            }
        }
    }
}

// Uses the default kConfigDebounce delay and returns the watcher as its interface.
Result<std::shared_ptr<ConfigWatcher>> NewConfigWatcher(const std::string& directory,
                                                        std::shared_ptr<ConfigReloader> reloader,
                                                        std::optional<logging::Logger> logger) {
    auto w = FileConfigWatcher::New(directory, std::move(reloader), std::move(logger));
    if (!w) return Fail(w.error());
    return std::shared_ptr<ConfigWatcher>(std::move(*w));
}

}  // namespace ruvo::daemon
