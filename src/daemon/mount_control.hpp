// The daemon's mount and every road to it: the first mount, the slow retry
// after failed starts, the remount command, the mount of a configuration
// reload, and the final unmount. Each successful mount ends the retry task,
// resets the attempts record and runs the post-mount steps.
//
// The daemon owns the control and shares it with the configuration reload,
// so that a reload mounts without a daemon at hand.
//
// Thread safety: every method may be called from any thread. mountMu_ is
// held across calls on purpose: it serialises the mount attempts together
// with their bookkeeping and post-mount steps. mu_ guards the closed flag and
// the retry task's context, and is never held while a collaborator is
// called. Close and Release never take mountMu_, so a stop is not held up by
// a mount under way (the mounter's own Close waits for it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "daemon/mount_attempts.hpp"
#include "logging/logger.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"

namespace ruvo::daemon {

// The filesystem mount. Mount returns once the mount is confirmed (or has
// failed); Unmount succeeds without doing anything when nothing is mounted.
class Mounter {
public:
    virtual ~Mounter() = default;
    virtual bool IsMounted() = 0;
    virtual Status Mount() = 0;
    virtual Status Remount() = 0;
    virtual Status Unmount() = 0;
    // The final unmount when the daemon stops: waits for a mount operation
    // under way, unmounts (detaching a busy mount), and refuses every later
    // Mount and Remount.
    virtual Status Close() = 0;
};

// The steps around a mount that lie outside the daemon. Each defaults to
// doing nothing. Called on the thread that mounts or stops; AfterMount runs
// with the mount lock held, so it must not mount.
class MountSteps {
public:
    virtual ~MountSteps() = default;
    // Clears what a crashed run left at the mount path, before the first mount.
    virtual Status CleanStaleMount(const std::string& /*mountPath*/) { return Ok(); }
    // After every successful mount (start-up, retry, remount command, reload).
    virtual void AfterMount() {}
    // While stopping, after polling has stopped and before the unmount.
    virtual void BeforeUnmount() {}
};

// How a mount attempt ended, with the failures in a row on record.
struct MountOutcome {
    int ConsecutiveFailures = 0;
    ruvo::Status Status;
};

class MountControl {
public:
    // `attempts` null: failures are not counted; `steps` null: none.
    MountControl(std::shared_ptr<Mounter> mounter, std::shared_ptr<MountAttempts> attempts,
                 std::shared_ptr<MountSteps> steps, logging::Logger logger, std::string mountPath);
    // Ends the retry task and waits for it.
    ~MountControl();
    MountControl(const MountControl&) = delete;
    MountControl& operator=(const MountControl&) = delete;

    const std::string& MountPath() const { return mountPath_; }
    MountSteps& Steps() { return *steps_; }

    // The first mount, recorded in the attempts record. A success runs the
    // post-mount steps when `afterMount`.
    MountOutcome MountFirst(bool afterMount) RUVO_EXCLUDES(mountMu_, mu_);
    // Starts the task that tries to mount every `interval` until a mount
    // succeeds (by any road), `ctx` ends or StopRetry is called. At most
    // one per control; later calls, and calls once closed, do nothing.
    void StartRetry(const util::Context& ctx, util::Duration interval) RUVO_EXCLUDES(mu_);
    // The remount command. Fails with "daemon is shutting down" once closed,
    // or with the mounter's error.
    Status Remount() RUVO_EXCLUDES(mountMu_, mu_);
    // The mount of a configuration reload: mounts unless the filesystem is
    // mounted already (a reload swaps the tree in place). Fails with "daemon
    // is shutting down" once closed, or with the mount's error.
    Status MountIfUnmounted() RUVO_EXCLUDES(mountMu_, mu_);

    // Refuses every later mount; returns at once.
    void Close() RUVO_EXCLUDES(mu_);
    // Ends the retry task and waits for it.
    void StopRetry() RUVO_EXCLUDES(mu_);
    // The final unmount (the mounter's Close): waits for a mount under way.
    Status Release();

private:
    // Mounts, recording the start and a failure of the attempt.
    MountOutcome mountAndRecord() RUVO_REQUIRES(mountMu_);
    // What every successful mount is followed by: the retry task ends, the
    // attempts record is reset and, when `afterMount`, the post-mount steps
    // run.
    void mountSucceeded(bool afterMount) RUVO_REQUIRES(mountMu_);
    void recordSuccess() RUVO_REQUIRES(mountMu_);
    void endRetry() RUVO_EXCLUDES(mu_);
    bool closed() RUVO_EXCLUDES(mu_);
    void retryLoop(const util::Context& ctx, util::Duration interval) RUVO_EXCLUDES(mountMu_, mu_);

    const std::shared_ptr<Mounter> mounter_;
    const std::shared_ptr<MountAttempts> attempts_;  // null: not counted
    const std::shared_ptr<MountSteps> steps_;        // never null
    const logging::Logger logger_;
    const std::string mountPath_;

    util::Mutex mountMu_ RUVO_ACQUIRED_BEFORE(mu_);  // see the header comment

    util::Mutex mu_;
    bool closed_ RUVO_GUARDED_BY(mu_) = false;
    std::optional<util::Context> retryCtx_ RUVO_GUARDED_BY(mu_);  // cancelling it ends the retry task
    std::jthread retryThread_ RUVO_GUARDED_BY(mu_);
};

}  // namespace ruvo::daemon
