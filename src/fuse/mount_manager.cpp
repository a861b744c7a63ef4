/*
 * Mounts a Filesystem through a host object whose request loop runs on a detached thread, and
 * tracks the result in mounted_, host_ and mountDone_. Mount, Unmount, Remount and Close each set
 * one of mounting_, unmounting_ or remounting_ under mu_, wait on idle_ while another operation is
 * running, and call endOperation when done. doMount waits for the filesystem's init callback or
 * the loop's end, then polls the mount table until a new mount ID appears at the path, and only
 * then records the mount. doUnmount asks the host to unmount and falls back to fusermount -u, then
 * to a lazy detach on Close. It clears the state only once the loop's result arrives. Free helpers
 * parse /proc/self/mountinfo, detect stale mounts and resolve symlinks in the mount path.
 */
#include "fuse/mount_manager.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/errorf.hpp"
#include "util/file.hpp"
#include "util/subprocess.hpp"

namespace ruvo::fuse {

// Callers match on these sentinels. The errors actually returned are built with Error::Like and
// carry a message that names the mount path.
const Error ErrMountNotEstablished = Error::Sentinel("FUSE mount was not established");
const Error ErrStaleMount = Error::Sentinel("a previous mount is still registered");
const Error ErrMountManagerClosed = Error::Sentinel("mount manager is closed");
const Error ErrMountDetached = Error::Sentinel("the mount was busy and has been detached");

namespace {

using Clock = std::chrono::steady_clock;

// Appended to every ErrStaleMount message built by checkStaleMount.
constexpr std::string_view kStaleAdvice = "unmount it and start again; run 'ruvo doctor' for recovery steps";
// Limits the fusermount -u run in cleanupStaleMountInternal.
constexpr auto kStaleCleanupTimeout = std::chrono::seconds(5);
// How long the final unmount waits for a detached mount's loop to end: one
// whose last user is already gone ends at once.
constexpr util::Duration kDetachWait = std::chrono::seconds(1);
// Links followed while resolving the mount path before giving up (a loop).
constexpr int kMaxLinks = 40;

// ResolveMountPath on a cleaned path; `links` counts the links followed.
std::string resolveLinks(const std::string& path, int& links) {
    // Ends the recursion: the root and the empty path have no parent to resolve.
    if (path == "/" || path.empty()) return path;
    const std::string dir = util::DirName(path);
    std::string parent;
    char buf[PATH_MAX];
    // When the parent directory exists, realpath resolves every link above the last component in
    // one step. Otherwise the parent is resolved recursively, so links above a missing directory
    // are still followed. The dir != path check stops recursion when DirName cannot shorten the
    // path any further.
    if (::realpath(dir.c_str(), buf) != nullptr) {
        parent = buf;
    } else if (dir != path) {
        parent = resolveLinks(dir, links);
    } else {
        return path;
    }
    // Only the last component is joined onto the resolved parent. A path without a slash is used
    // whole.
    const size_t slash = path.rfind('/');
    const std::string joined = util::JoinPath(parent, slash == std::string::npos ? path : path.substr(slash + 1));
    // Not followed: a stale mount at the end answers ENOTCONN and stays as it is.
    struct stat st;
    // Short-circuiting means links is counted only for real symlinks. After kMaxLinks of them, the
    // path reached so far is returned unresolved. A missing entry also ends resolution here.
    if (::lstat(joined.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ++links > kMaxLinks) return joined;
    std::vector<char> target(PATH_MAX);
    const ssize_t n = ::readlink(joined.c_str(), target.data(), target.size());
    // readlink does not NUL-terminate its output, and a result that fills the buffer may be
    // truncated, so such a target is not followed.
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return joined;
    const std::string to(target.data(), static_cast<size_t>(n));
    // Example: for /home/u/mnt -> /data/mnt, the parent /home/u resolves as is, the link is
    // counted (links = 1), and resolution continues on /data/mnt. A relative target is joined to
    // the already resolved parent.
    return resolveLinks(to.front() == '/' ? util::CleanPath(to) : util::JoinPath(parent, to), links);
}

// Produces "<sentinel message> at <path>: <what>", so every failure to establish a mount matches
// ErrMountNotEstablished.
Error notEstablished(const std::string& path, std::string_view what) {
    return Error::Like(ErrMountNotEstablished,
                       fmt::format("{} at {}: {}", ErrMountNotEstablished.message(), path, what));
}

// One-slot boolean result that can be waited for with a limit.
struct BoolSlot {
    // Shared by a detached thread and a waiter that may give up first, so it is always held
    // through shared_ptr.
    util::Mutex Mu;
    util::CondVar Cv;
    std::optional<bool> Value RUVO_GUARDED_BY(Mu);

    void Put(bool v) {
        util::MutexLock lock(Mu);
        // The first value wins; later Puts only wake waiters.
        if (!Value) Value = v;
        Cv.NotifyAll();
    }
    std::optional<bool> WaitFor(util::Duration d) {
        util::MutexLock lock(Mu);
        const auto until = util::Clock::now() + d;
        // Stops once a value is set or WaitUntil returns false at `until`. The result is nullopt
        // when the limit passed first.
        while (!Value && Cv.WaitUntil(Mu, until)) {
        }
        return Value;
    }
};

}  // namespace

// The init signal and the loop's result (mountDone) of one mount.
struct MountManager::MountSignals {
    // Shared through shared_ptr by the init callback, the detached loop thread and the manager. It
    // therefore outlives any wait that gives up, and the loop can still report into it later.
    util::Mutex Mu;
    util::CondVar Cv;
    bool Init RUVO_GUARDED_BY(Mu) = false;         // Init was called
    std::optional<bool> Done RUVO_GUARDED_BY(Mu);  // the loop ended with this result

    void SignalInit() {
        util::MutexLock lock(Mu);
        Init = true;
        Cv.NotifyAll();
    }
    void SignalDone(bool v) {
        util::MutexLock lock(Mu);
        // Set once, by the loop thread when host->Mount returns.
        Done = v;
        Cv.NotifyAll();
    }
    // Waits for the loop's result; forever when `limit` is absent.
    std::optional<bool> WaitDone(std::optional<util::Duration> limit) {
        util::MutexLock lock(Mu);
        // Without a limit, this returns only after the loop has ended, so doUnmount blocks for as
        // long as the loop runs.
        if (limit) {
            const auto until = util::Clock::now() + *limit;
            while (!Done && Cv.WaitUntil(Mu, until)) {
            }
        } else {
            while (!Done) Cv.Wait(Mu);
        }
        return Done;
    }
};

Status ExecCommandRunner::Run(const util::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
    // Only success or failure is kept; the command's output is dropped.
    auto out = util::RunCommand(ctx, program, args);
    if (!out) return Fail(std::move(out.error()));
    return Ok();
}

const std::vector<std::string>& mountOptions() {
    // Given to every host Mount: the kernel keeps entries and attributes for 300 seconds and
    // failed lookups for 60.
    static const std::vector<std::string> opts = {"-o", "entry_timeout=300,attr_timeout=300,negative_timeout=60"};
    return opts;
}

MountManager::MountManager(std::shared_ptr<Filesystem> fs, std::string mountPath, std::optional<logging::Logger> logger,
                           MountManagerOptions options)
    : fs_(std::move(fs)),
      mountPath_(ResolveMountPath(mountPath)),
      logger_(logger ? *logger : logging::Default()),
      opts_(std::move(options)) {
    if (mountPath_ != util::CleanPath(mountPath)) {
        logger_.Info("the mount path leads elsewhere, mounting at its target",
                     {{"path", mountPath}, {"target", mountPath_}});
    }
    // Unset options get defaults: the real FuseHost, a runner that executes commands, a validator
    // that accepts any path, and the mount table reader.
    if (!opts_.HostFactory) {
        opts_.HostFactory = [](std::shared_ptr<Filesystem> fs) { return std::make_shared<FuseHost>(std::move(fs)); };
    }
    if (!opts_.CmdRunner) opts_.CmdRunner = std::make_shared<ExecCommandRunner>();
    if (!opts_.MountPathValidator) opts_.MountPathValidator = [](const std::string&) { return Ok(); };
    if (!opts_.VolumeIdents) opts_.VolumeIdents = volumeIdentsAt;
}

MountManager::~MountManager() = default;

bool MountManager::IsMounted() const {
    util::MutexLock lock(mu_);
    return mounted_;
}

void MountManager::endOperation(bool MountManager::*flag) {
    {
        util::MutexLock lock(mu_);
        // A pointer-to-member selects which busy flag to clear. The notify happens after the lock
        // is released, and waiters re-check every flag themselves.
        this->*flag = false;
    }
    idle_.NotifyAll();
}

Status MountManager::closedError() const {
    return Fail(Error::Like(ErrMountManagerClosed,
                            fmt::format("{}: refusing to mount at {}", ErrMountManagerClosed.message(), mountPath_)));
}

Status MountManager::Mount() {
    {
        util::MutexLock lock(mu_);
        while (unmounting_) idle_.Wait(mu_);
        if (closed_) return closedError();
        if (mounted_ || mounting_ || remounting_) return Fail(Errorf("already mounted at {}", mountPath_));
        mounting_ = true;
    }
    Status s = doMount();
    endOperation(&MountManager::mounting_);
    return s;
}

void MountManager::InvalidateEntry(const std::string& name) {
    std::shared_ptr<HostInterface> host;
    {
        util::MutexLock lock(mu_);
        // host_ is copied under the lock and called outside it, so a kernel notification never
        // runs while mu_ is held.
        if (!mounted_) return;
        host = host_;
    }
    if (host) host->InvalidateEntry(name);
}

Status MountManager::Unmount() {
    {
        util::MutexLock lock(mu_);
        while (mounting_ || unmounting_ || remounting_) idle_.Wait(mu_);
        // Unmounting when nothing is mounted succeeds, even after Close.
        if (!mounted_) return Ok();
        unmounting_ = true;
    }
    Status s = doUnmount(false);
    endOperation(&MountManager::unmounting_);
    return s;
}

Status MountManager::Remount() {
    {
        util::MutexLock lock(mu_);
        while (mounting_ || unmounting_ || remounting_) idle_.Wait(mu_);
        // Every failure is wrapped with "remount". If the unmount fails, nothing is mounted again
        // and mounted_ stays as doUnmount left it.
        if (closed_) return Fail(Wrap("remount", closedError().error()));
        remounting_ = true;
    }
    Status s = [&]() -> Status {
        bool mounted;
        {
            util::MutexLock lock(mu_);
            mounted = mounted_;
        }
        if (mounted) {
            if (auto u = doUnmount(false); !u) return Fail(Wrap("remount", std::move(u.error())));
        }
        {
            // A Close that came in meanwhile wins: nothing is mounted again.
            util::MutexLock lock(mu_);
            if (closed_) return Fail(Wrap("remount", closedError().error()));
        }
        if (auto m = doMount(); !m) return Fail(Wrap("remount", std::move(m.error())));
        return Ok();
    }();
    endOperation(&MountManager::remounting_);
    return s;
}

Status MountManager::Close() {
    {
        util::MutexLock lock(mu_);
        // closed_ is set before waiting, so a Mount that waits for this unmount, or a Remount
        // between its two steps, sees it and refuses. A second Close finds nothing mounted and
        // returns Ok.
        closed_ = true;
        while (mounting_ || unmounting_ || remounting_) idle_.Wait(mu_);
        if (!mounted_) return Ok();
        unmounting_ = true;
    }
    // Only the final unmount passes detachIfBusy, allowing the lazy detach.
    Status s = doUnmount(true);
    endOperation(&MountManager::unmounting_);
    return s;
}

Status MountManager::doMount() {
    // The order matters: validate, reject a stale mount before MakeDirs touches the path, create
    // the mount point, and only then start the host.
    if (auto s = opts_.MountPathValidator(mountPath_); !s) return Fail(std::move(s.error()));
    // prepareMountPoint
    if (auto s = checkStaleMount(mountPath_); !s) return s;
    if (auto s = util::MakeDirs(mountPath_, 0755); !s) {
        return Fail(Wrapf(std::move(s.error()), "failed to create mount point {}", mountPath_));
    }

    // The baseline holds the mount IDs already at the path, for example {"41"} for an older mount
    // underneath. A mount that then shows {"41", "57"} counts as new. Without a baseline, the
    // volume check is skipped.
    std::optional<std::vector<std::string>> baseline;
    if (auto ids = opts_.VolumeIdents(mountPath_); ids) {
        baseline = std::move(*ids);
    } else {
        logger_.Warn("could not read the mount table, skipping the volume check",
                     {{"path", mountPath_}, {"error", ids.error()}});
    }

    std::shared_ptr<HostInterface> host = opts_.HostFactory(fs_);
    auto signals = std::make_shared<MountSignals>();
    // The callback is installed before the loop thread starts, so an early init is not missed.
    fs_->setOnInit([signals] { signals->SignalInit(); });

    // The thread is detached and owns host and signals, so it can keep running after doMount gives
    // up on it.
    std::thread([host, signals, path = mountPath_] {
        const bool ok = host->Mount(path, mountOptions());
        signals->SignalDone(ok);
    }).detach();

    bool initFirst;
    std::optional<bool> done;
    {
        util::MutexLock lock(signals->Mu);
        const auto until = util::Clock::now() + opts_.InitWaitTimeout;
        // Waits until init, the loop's end, or InitWaitTimeout, whichever comes first.
        while (!signals->Init && !signals->Done && signals->Cv.WaitUntil(signals->Mu, until)) {
        }
        initFirst = signals->Init;
        done = signals->Done;
    }

    if (!initFirst && !done) {
        // The kernel or the library hangs: give the host back what it may
        // still set up, and report the mount as not established.
        fs_->setOnInit(nullptr);
        releaseFailedMount(host, signals);
        return Fail(notEstablished(mountPath_, fmt::format("the filesystem was not initialised within {}",
                                                           util::FormatDuration(opts_.InitWaitTimeout))));
    }
    // The loop ended before init: a true result means it ended normally, false means host->Mount
    // reported failure.
    if (!initFirst) {
        fs_->setOnInit(nullptr);
        if (*done) return Fail(notEstablished(mountPath_, "the mount ended before the filesystem was initialised"));
        return Fail(notEstablished(mountPath_, "the FUSE library rejected the mount"));
    }

    if (baseline) {
        // A mount that initialised but never appeared in the mount table is torn down, not kept.
        if (auto s = waitForVolume(*baseline); !s) {
            fs_->setOnInit(nullptr);
            releaseFailedMount(host, signals);
            return s;
        }
    }
    {
        // The mount is published only after init and the volume check have both passed.
        util::MutexLock lock(mu_);
        host_ = host;
        mountDone_ = signals;
        mounted_ = true;
    }
    // Cleared on every path out of doMount, so a later init of the same filesystem cannot signal
    // this mount's signals.
    fs_->setOnInit(nullptr);
    logger_.Info("FUSE mounted", {{"path", mountPath_}});
    return Ok();
}

Status MountManager::waitForVolume(const std::vector<std::string>& baseline) {
    // The interval is VolumeWaitTimeout / 20, clamped to 1–50 ms. For example, 2 s gives 100 ms,
    // clamped to 50 ms; 10 ms gives 0.5 ms, raised to 1 ms.
    const util::Duration interval = volumePollInterval(opts_.VolumeWaitTimeout);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(opts_.VolumeWaitTimeout);
    std::optional<Error> readErr;
    for (;;) {
        auto ids = opts_.VolumeIdents(mountPath_);
        if (!ids) {
            // Any failed read is remembered even if later reads succeed, and it decides which
            // error is reported.
            readErr = std::move(ids.error());
        } else if (newVolumeAppeared(baseline, *ids)) {
            return Ok();
        }
        // The deadline is checked after each read, so at least one read always happens.
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(interval);
    }
    if (readErr) {
        return Fail(notEstablished(
            mountPath_, fmt::format("the volume was not registered and the mount table could not be read: {}",
                                    readErr->message())));
    }
    return Fail(notEstablished(mountPath_, "the filesystem was initialised but no volume was registered"));
}

void MountManager::releaseFailedMount(const std::shared_ptr<HostInterface>& host,
                                      const std::shared_ptr<MountSignals>& signals) {
    auto result = std::make_shared<BoolSlot>();
    // host->Unmount runs on its own detached thread, so a hanging call delays this release by at
    // most UnmountFallbackTimeout.
    std::thread([host, result] { result->Put(host->Unmount()); }).detach();
    const std::optional<bool> r = result->WaitFor(opts_.UnmountFallbackTimeout);
    if (r && *r) {
        // A successful host unmount is followed by a bounded wait for the loop to end.
        if (!signals->WaitDone(opts_.UnmountFallbackTimeout)) {
            logger_.Warn("mount task did not finish while releasing the failed mount", {{"path", mountPath_}});
        }
        return;
    }
    if (!r) {
        logger_.Warn("host.Unmount() did not return while releasing the failed mount", {{"path", mountPath_}});
    } else {
        logger_.Warn("host.Unmount() failed while releasing the failed mount", {{"path", mountPath_}});
    }
    // The kernel may still hold the mount: take it down with the system's
    // unmount, or detach it, so that the failed attempt leaves nothing behind.
    const auto ctx = [&] {
        return util::Context::Background().WithTimeout(
            std::chrono::duration_cast<util::Clock::duration>(opts_.UnmountFallbackTimeout));
    };
    // fusermount -u is tried first, then the lazy detach with -z.
    auto [program, args] = unmountCommand(mountPath_);
    if (auto s = opts_.CmdRunner->Run(ctx(), program, args); !s) {
        logger_.Warn("OS-level umount failed while releasing the failed mount, detaching it",
                     {{"path", mountPath_}, {"error", s.error()}});
        auto [dprogram, dargs] = detachCommand(mountPath_);
        if (auto d = opts_.CmdRunner->Run(ctx(), dprogram, dargs); !d) {
            logger_.Error("could not release the failed mount", {{"path", mountPath_}, {"error", d.error()}});
            return;
        }
    }
    // The loop is waited for only when host->Unmount returned at all.
    if (r && !signals->WaitDone(opts_.UnmountFallbackTimeout)) {
        logger_.Warn("mount task did not finish while releasing the failed mount", {{"path", mountPath_}});
    }
}

Status MountManager::doUnmount(bool detachIfBusy) {
    std::shared_ptr<HostInterface> host;
    std::shared_ptr<MountSignals> signals;
    {
        util::MutexLock lock(mu_);
        // Callers reach doUnmount only while mounted_ is true, so host and signals are set.
        host = host_;
        signals = mountDone_;
    }
    const auto fallbackCtx = [&] {
        return util::Context::Background().WithTimeout(
            std::chrono::duration_cast<util::Clock::duration>(opts_.UnmountFallbackTimeout));
    };
    bool ended = false;
    if (host->Unmount()) {
        // After a successful host unmount, this waits without a limit for the loop to return.
        signals->WaitDone(std::nullopt);
        ended = true;
    } else {
        logger_.Warn("host.Unmount() failed, trying OS-level umount", {{"path", mountPath_}});
        auto [program, args] = unmountCommand(mountPath_);
        const Status fallback = opts_.CmdRunner->Run(fallbackCtx(), program, args);
        if (!fallback) {
            logger_.Error("OS-level umount also failed", {{"path", mountPath_}, {"error", fallback.error()}});
        }
        // When both failed the loop will not end by itself: the final
        // unmount goes on to detach at once.
        if (fallback || !detachIfBusy) ended = signals->WaitDone(opts_.UnmountFallbackTimeout).has_value();
    }
    if (!ended && detachIfBusy) {
        // Last resort before the process goes: take the mount off its path,
        // so that it ends when its last user lets go instead of staying
        // behind as a dead mount point.
        logger_.Warn("FUSE mount is busy, detaching it", {{"path", mountPath_}});
        auto [program, args] = detachCommand(mountPath_);
        if (auto s = opts_.CmdRunner->Run(fallbackCtx(), program, args); !s) {
            return Fail(
                Errorf("failed to unmount FUSE at {}: detaching it failed too: {}", mountPath_, s.error().message()));
        }
        // A lazily detached mount ends as soon as its last user leaves, so this waits at most
        // min(UnmountFallbackTimeout, 1 s).
        ended = signals->WaitDone(std::min(opts_.UnmountFallbackTimeout, kDetachWait)).has_value();
        if (!ended) {
            return Fail(Error::Like(
                ErrMountDetached,
                fmt::format("failed to unmount FUSE at {}: it is busy; detached it from the path", mountPath_)));
        }
    }
    // In a non-final unmount, mounted_, host_ and mountDone_ stay set, and the mount is still
    // treated as served.
    if (!ended) return Fail(Errorf("failed to unmount FUSE at {}", mountPath_));
    {
        util::MutexLock lock(mu_);
        mounted_ = false;
        host_ = nullptr;
        mountDone_ = nullptr;
    }
    logger_.Info("FUSE unmounted", {{"path", mountPath_}});
    return Ok();
}

// ---- mount table ----

std::string unescapeMountPath(std::string_view text) {
    // Decodes the kernel's three-digit octal escapes. For example, "/mnt/my\040dir" becomes
    // "/mnt/my dir". A backslash not followed by three octal digits up to \377 is kept literally.
    if (text.find('\\') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // i + 3 < size ensures that all three digits exist before they are read.
        if (text[i] == '\\' && i + 3 < text.size()) {
            int v = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                const char c = text[i + k];
                if (c < '0' || c > '7') {
                    octal = false;
                    break;
                }
                v = v * 8 + (c - '0');
            }
            if (octal && v <= 255) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> out;
    size_t pos = 0;
    // Using <= lets a last line without a newline be parsed. pos then passes the end and the loop
    // stops.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;

        // Fields are separated by blanks (tabs tolerated); the kernel escapes
        // both inside a path, but no other control byte, so those belong to
        // the path.
        std::vector<std::string_view> fields;
        size_t i = 0;
        // Only the first five fields are split; fields[0] is the mount ID and fields[4] is the
        // mount point.
        while (i < line.size() && fields.size() < 5) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            const size_t start = i;
            while (i < line.size() && !(line[i] == ' ' || line[i] == '\t')) ++i;
            if (i > start) fields.push_back(line.substr(start, i - start));
        }
        // Empty lines, including the one after a final newline, and short lines are skipped.
        if (fields.size() < 5) continue;
        out.push_back(MountEntry{unescapeMountPath(fields[4]), std::string(fields[0])});
    }
    return out;
}

Result<std::vector<MountEntry>> listMountsOS() {
    auto text = util::ReadFile("/proc/self/mountinfo");
    if (!text) return Fail(std::move(text.error()));
    return parseMountInfo(*text);
}

std::string mountTableKey(const std::string& path) {
    // Only the parent goes through realpath, and the last component is kept literally. This
    // matches how the table names a mount point that may itself be a dead mount.
    const std::string clean = util::CleanPath(path);
    if (clean == "/") return clean;
    const size_t slash = clean.rfind('/');
    const std::string last = slash == std::string::npos ? clean : clean.substr(slash + 1);
    const std::string parent = util::DirName(clean);
    char buf[PATH_MAX];
    // If the parent cannot be resolved, the cleaned path is used as the key.
    if (::realpath(parent.c_str(), buf) == nullptr) return clean;
    return util::JoinPath(buf, last);
}

Result<std::vector<std::string>> volumeIdentsAt(const std::string& path) {
    auto mounts = listMountsOS();
    if (!mounts) return Fail(std::move(mounts.error()));
    const std::string key = mountTableKey(path);
    std::vector<std::string> ids;
    for (auto& m : *mounts) {
        // Stacked mounts at one path each contribute their own ID.
        if (m.Path == key) ids.push_back(std::move(m.Ident));
    }
    return ids;
}

bool newVolumeAppeared(const std::vector<std::string>& baseline, const std::vector<std::string>& current) {
    // True when any current ID is missing from the baseline. An empty current list yields false.
    return std::any_of(current.begin(), current.end(), [&](const std::string& id) {
        return std::find(baseline.begin(), baseline.end(), id) == baseline.end();
    });
}

util::Duration volumePollInterval(util::Duration volumeWaitTimeout) {
    return std::clamp<util::Duration>(volumeWaitTimeout / 20, std::chrono::milliseconds(1),
                                      std::chrono::milliseconds(50));
}

bool IsMountRegistered(const std::string& path) {
    auto mounts = listMountsOS();
    // An unreadable table counts as not registered. The path is compared as given, neither cleaned
    // nor resolved.
    if (!mounts) return false;
    return std::any_of(mounts->begin(), mounts->end(), [&](const MountEntry& m) { return m.Path == path; });
}

// ---- stale mounts ----

bool isStaleLstatError(int errnum) { return errnum == ENOTCONN; }

bool hasStaleMount(const std::string& path) {
    struct stat st;
    // Only ENOTCONN counts as stale. A missing path (ENOENT) or a non-directory is treated as
    // free.
    if (::lstat(path.c_str(), &st) != 0) return isStaleLstatError(errno);
    if (!S_ISDIR(st.st_mode)) return false;
    DIR* d = ::opendir(path.c_str());
    // Failing to open an existing directory, for any reason, is treated as stale.
    if (d == nullptr) return true;
    // readdir returns null both at the end of a directory and on error. errno is cleared first so
    // that only a real error counts.
    errno = 0;
    const bool failed = ::readdir(d) == nullptr && errno != 0;
    ::closedir(d);
    return failed;
}

Status checkStaleMount(const std::string& path) {
    if (!hasStaleMount(path)) return Ok();
    return Fail(Error::Like(ErrStaleMount, fmt::format("{} at {}: {}", ErrStaleMount.message(), path, kStaleAdvice)));
}

std::pair<std::string, std::vector<std::string>> unmountCommand(const std::string& path) {
    return {"fusermount", {"-u", path}};
}

std::pair<std::string, std::vector<std::string>> detachCommand(const std::string& path) {
    return {"fusermount", {"-u", "-z", path}};
}

Status cleanupStaleMountInternal(const std::string& path, CommandRunner& runner, const logging::Logger& logger,
                                 const std::function<bool(const std::string&)>& isStale) {
    // The stale check is passed in, so it can be replaced without touching the real mount table.
    if (!isStale(path)) return Ok();
    logger.Info("detected stale FUSE mount, cleaning up", {{"path", path}});
    auto [program, args] = unmountCommand(path);
    auto ctx = util::Context::Background().WithTimeout(kStaleCleanupTimeout);
    if (auto s = runner.Run(ctx, program, args); !s) {
        return Fail(Wrapf(std::move(s.error()), "failed to clean up stale mount at {}", path));
    }
    logger.Info("stale FUSE mount cleaned up", {{"path", path}});
    return Ok();
}

Status CleanupStaleMount(const std::string& path, std::optional<logging::Logger> logger) {
    ExecCommandRunner runner;
    return cleanupStaleMountInternal(path, runner, logger ? *logger : logging::Default(), hasStaleMount);
}

std::string ResolveMountPath(const std::string& path) {
    int links = 0;
    // The path is cleaned first, and the link count starts at zero for each call.
    return resolveLinks(util::CleanPath(path), links);
}

std::string StaleMountGuide(const std::string& path) {
    // Used for user-facing advice. The path is inserted as given.
    return fmt::format("Unmount it with 'fusermount -u {}', then run 'ruvo daemon start'.", path);
}

}  // namespace ruvo::fuse
