/*
 * Coordinates every mount of the daemon's filesystem through one Mounter. The first mount, the
 * background retry loop, the remount command and a reload's mount all run under mountMu_. Each
 * success passes through mountSucceeded, which cancels the retry context, reports the success to
 * the attempts record and, when asked, runs the post-mount steps. mu_ guards only the closed flag
 * and the retry context and thread; it is held briefly and never across a mounter call. Close only
 * sets the flag that Remount and MountIfUnmounted check before and after taking mountMu_.
 * StopRetry cancels and joins the retry thread, and Release hands the final unmount to the
 * mounter.
 */
#include "daemon/mount_control.hpp"

#include <utility>

namespace ruvo::daemon {

namespace {

constexpr const char* kShuttingDown = "daemon is shutting down";

}  // namespace

MountControl::MountControl(std::shared_ptr<Mounter> mounter, std::shared_ptr<MountAttempts> attempts,
                           std::shared_ptr<MountSteps> steps, logging::Logger logger, std::string mountPath)
    : mounter_(std::move(mounter)),
      attempts_(std::move(attempts)),
      steps_(steps ? std::move(steps) : std::make_shared<MountSteps>()),
      logger_(std::move(logger)),
      mountPath_(std::move(mountPath)) {}

// Joining here keeps the retry thread, whose lambda captures this, from running on after the
// members it uses are destroyed.
MountControl::~MountControl() { StopRetry(); }

// The outcome is returned whether or not the mount succeeded, carrying the failure count that
// mountAndRecord derived.
MountOutcome MountControl::MountFirst(bool afterMount) {
    util::MutexLock mounting(mountMu_);
    MountOutcome out = mountAndRecord();
    if (out.Status) mountSucceeded(afterMount);
    return out;
}

Status MountControl::Remount() {
    if (closed()) return Fail(kShuttingDown);
    util::MutexLock mounting(mountMu_);
    // The mounter refuses too once the stop has closed it; this check keeps
    // a stop that has just begun from being answered by a mount.
    if (closed()) return Fail(kShuttingDown);
    // On failure the mounter's status is returned unchanged and no bookkeeping runs, so a retry
    // task already started keeps going.
    if (auto s = mounter_->Remount(); !s) return s;
    mountSucceeded(true);
    return Ok();
}

Status MountControl::MountIfUnmounted() {
    if (closed()) return Fail(kShuttingDown);
    util::MutexLock mounting(mountMu_);
    if (closed()) return Fail(kShuttingDown);
    // An already mounted filesystem returns Ok without mountSucceeded, so the attempts record and
    // post-mount steps are left as they are.
    if (mounter_->IsMounted()) return Ok();
    if (auto s = mounter_->Mount(); !s) return s;
    mountSucceeded(true);
    logger_.Info("FUSE mounted by a configuration reload", {{"path", mountPath_}});
    return Ok();
}

void MountControl::StartRetry(const util::Context& ctx, util::Duration interval) {
    // The child context is made before mu_ is taken; if a retry already exists or the control is
    // closed, it is dropped without a thread ever using it.
    util::Context rctx = ctx.WithCancel();
    util::MutexLock lock(mu_);
    if (closed_ || retryCtx_) return;
    // Storing the context before the thread starts lets endRetry cancel the task even before its
    // first wait begins.
    retryCtx_ = rctx;
    // The task takes mu_ only after this returns.
    retryThread_ = std::jthread([this, rctx, interval] { retryLoop(rctx, interval); });
}

void MountControl::retryLoop(const util::Context& ctx, util::Duration interval) {
    // Each pass first waits out the interval; the loop ends once WaitFor returns false.
    while (ctx.WaitFor(interval)) {
        util::MutexLock mounting(mountMu_);
        // A remount may have mounted meanwhile, or the daemon stops.
        if (ctx.Done()) return;
        if (mounter_->IsMounted()) {
            // Whatever mounted it did the rest; the record only has to agree
            // that the mount is up.
            logger_.Info("FUSE is mounted, mount retry ended", {{"path", mountPath_}});
            recordSuccess();
            return;
        }
        MountOutcome out = mountAndRecord();
        if (out.Status) {
            // mountSucceeded cancels this loop's own context through endRetry, which does no harm
            // because the loop returns right after.
            mountSucceeded(true);
            logger_.Info("FUSE mounted after retry", {{"path", mountPath_}});
            return;
        }
        // Released before logging so another mount path waiting on the lock is not held up by the
        // log call; otherwise it would be dropped only at the end of the pass.
        mounting.Unlock();
        logger_.Warn("FUSE mount retry failed", {{"path", mountPath_}, {"error", out.Status.error()}});
    }
}

void MountControl::Close() {
    util::MutexLock lock(mu_);
    closed_ = true;
}

void MountControl::StopRetry() {
    // Cancelling first wakes the thread from its wait. The handle is then moved out under mu_ and
    // joined with mu_ released, because the retry thread itself takes mu_ through mountSucceeded
    // and endRetry.
    endRetry();
    std::jthread retry;
    {
        util::MutexLock lock(mu_);
        retry = std::move(retryThread_);
    }
    if (retry.joinable()) retry.join();
}

Status MountControl::Release() { return mounter_->Close(); }

MountOutcome MountControl::mountAndRecord() {
    // Without an attempts record, every outcome reports zero consecutive failures.
    if (!attempts_) return {0, mounter_->Mount()};
    auto begun = attempts_->Begin();
    // A failed Begin is only logged; the mount is still attempted.
    if (!begun.Status) {
        logger_.Warn("failed to record the start of the mount attempt", {{"error", begun.Status.error()}});
    }
    Status mounted = mounter_->Mount();
    if (!mounted) {
        auto failed = attempts_->Failed(mounted.error().message());
        if (failed.Status) return {failed.Count, mounted};
        logger_.Warn("failed to record the failed mount", {{"error", failed.Status.error()}});
        // When the failure cannot be recorded, the count is estimated from Begin's: Begin
        // reporting 2 gives an outcome of 3.
        return {begun.Count + 1, mounted};
    }
    return {0, Ok()};
}

void MountControl::recordSuccess() {
    if (!attempts_) return;
    if (auto s = attempts_->Succeeded(); !s) {
        logger_.Warn("failed to record the successful mount", {{"error", s.error()}});
    }
}

// endRetry takes mu_ while mountMu_ is held, keeping the order of mountMu_ before mu_.
void MountControl::mountSucceeded(bool afterMount) {
    endRetry();
    recordSuccess();
    if (afterMount) steps_->AfterMount();
}

void MountControl::endRetry() {
    std::optional<util::Context> rctx;
    {
        util::MutexLock lock(mu_);
        rctx = retryCtx_;
    }
    // Cancel runs after mu_ is released, so whatever the cancellation triggers does not run with
    // mu_ held.
    if (rctx) rctx->Cancel();
}

bool MountControl::closed() {
    util::MutexLock lock(mu_);
    return closed_;
}

}  // namespace ruvo::daemon
