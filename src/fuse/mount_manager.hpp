// MountManager: mounts the filesystem object at the mount path and takes it
// down again; stale-mount detection and cleanup; the advice texts.
//
// A mount is confirmed twice: the filesystem's Init callback must fire (within
// a time limit), and a new entry for the mount path must appear in
// /proc/self/mountinfo. Unmount falls back to "fusermount -u" when the host's
// own unmount fails. A stale mount (a mount point whose FUSE server has gone;
// status queries fail with ENOTCONN) is refused by Mount and cleared by
// CleanupStaleMount.
//
// The mount path is resolved once, when the manager is made: a symbolic link
// (in any element, the last included) is replaced by its target, so the
// mount, the volume check, the stale check and the unmount all work on the
// path the kernel shows in its mount table. A mount that fails after the
// kernel took it is unmounted again, detached as a last resort, so that no
// failed attempt leaves a dead mount point behind.
//
// Mount, Unmount, Remount and Close never overlap: an Unmount, Remount or
// Close that arrives while another operation is under way waits for it (a
// second Mount is refused at once with "already mounted at"). Close is the
// last operation of a manager: it unmounts, detaching a busy mount from its
// path as a last resort, and every later Mount or Remount is refused.
//
// Thread safety: every public method may be called from any thread. mu_
// guards host_, mounted_, mountDone_ and the operation flags, and is held
// only to test and change them (and to wait on idle_), never while calling a
// collaborator. The host's loop runs on a background thread for as long as
// the mount exists.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuse/filesystem.hpp"
#include "fuse/host.hpp"
#include "logging/logger.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"

namespace ruvo::fuse {

// "FUSE mount was not established": Init never came or no volume appeared.
extern const Error ErrMountNotEstablished;
// "a previous mount is still registered": a stale mount sits at the path.
extern const Error ErrStaleMount;
// "mount manager is closed": Mount or Remount after Close.
extern const Error ErrMountManagerClosed;
// The identity of Close's error for a busy mount that it detached from its
// path (the mount itself is gone once its last user lets go).
extern const Error ErrMountDetached;

// Runs an external program (the unmount fallback).
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual Status Run(const util::Context& ctx, const std::string& program, const std::vector<std::string>& args) = 0;
};

// Runs the program from the search path; kills it when the context ends.
class ExecCommandRunner : public CommandRunner {
public:
    Status Run(const util::Context& ctx, const std::string& program, const std::vector<std::string>& args) override;
};

// Collaborators and limits; empty members mean the real defaults.
struct MountManagerOptions {
    std::function<std::shared_ptr<HostInterface>(std::shared_ptr<Filesystem>)> HostFactory;  // FuseHost
    std::shared_ptr<CommandRunner> CmdRunner;                                                // ExecCommandRunner
    std::function<Status(const std::string&)> MountPathValidator;                            // accepts every path
    util::Duration UnmountFallbackTimeout = std::chrono::seconds(5);
    std::function<Result<std::vector<std::string>>(const std::string&)> VolumeIdents;  // volumeIdentsAt
    util::Duration VolumeWaitTimeout = std::chrono::seconds(5);
    // How long Mount waits for the filesystem's Init after starting the host.
    util::Duration InitWaitTimeout = std::chrono::seconds(10);
};

class MountManager {
public:
    // `mountPath` is resolved here (see the header comment); MountPath()
    // gives the result.
    MountManager(std::shared_ptr<Filesystem> fs, std::string mountPath, std::optional<logging::Logger> logger = std::nullopt,
                 MountManagerOptions options = {});
    ~MountManager();
    MountManager(const MountManager&) = delete;
    MountManager& operator=(const MountManager&) = delete;

    // Mounts and confirms the mount; see the header comment. Fails with
    // "already mounted at <path>" (also while a mount or remount is under
    // way), ErrMountManagerClosed after Close, the validator's error, the
    // stale-mount error, "failed to create mount point <path>: ..." or an
    // ErrMountNotEstablished error; every failure leaves the manager idle.
    Status Mount();
    // Unmounts, after waiting for an operation under way; succeeds at once
    // when nothing is mounted. Fails only with "failed to unmount FUSE at
    // <path>", staying mounted.
    Status Unmount();
    // Unmount, then Mount, as one operation; either error as "remount: ...".
    Status Remount();
    // Drops the kernel's cached names and attributes under the top-level
    // entry `name` (a project whose files changed); nothing when unmounted.
    void InvalidateEntry(const std::string& name);
    // The final unmount: refuses every later Mount and Remount, waits for an
    // operation under way and unmounts. A mount that cannot be unmounted
    // (busy) is detached from its path so that no dead mount point outlives
    // the process; that is still reported as "failed to unmount FUSE at
    // <path>: ...", an ErrMountDetached error when the detach worked. Later
    // calls do the same (nothing when unmounted).
    Status Close();
    bool IsMounted() const;

    const std::string& MountPath() const { return mountPath_; }

private:
    struct MountSignals;

    // The steps of the operations, run with the operation's flag set.
    Status doMount();
    Status doUnmount(bool detachIfBusy);
    // Clears one of the operation flags below and wakes the waiters.
    void endOperation(bool MountManager::*flag);
    Status closedError() const;
    Status waitForVolume(const std::vector<std::string>& baseline);
    void releaseFailedMount(const std::shared_ptr<HostInterface>& host, const std::shared_ptr<MountSignals>& signals);

    std::shared_ptr<Filesystem> fs_;
    std::string mountPath_;
    logging::Logger logger_;
    MountManagerOptions opts_;  // set at construction, read-only afterwards

    mutable util::Mutex mu_;
    util::CondVar idle_;  // notified when an operation ends
    std::shared_ptr<HostInterface> host_ RUVO_GUARDED_BY(mu_);
    bool mounted_ RUVO_GUARDED_BY(mu_) = false;
    bool mounting_ RUVO_GUARDED_BY(mu_) = false;    // a Mount is under way
    bool unmounting_ RUVO_GUARDED_BY(mu_) = false;  // an Unmount or Close is under way
    bool remounting_ RUVO_GUARDED_BY(mu_) = false;  // a Remount is under way
    bool closed_ RUVO_GUARDED_BY(mu_) = false;      // Close was called
    std::shared_ptr<MountSignals> mountDone_ RUVO_GUARDED_BY(mu_);
};

// The -o options every mount gets: names and attributes are kept for 300 s,
// missing names for 60 s. Whether the kernel keeps a file's pages is decided
// per open by the filesystem object.
const std::vector<std::string>& mountOptions();

// Clears a stale mount at `path` with "fusermount -u" (5 s limit); does
// nothing when the path is not stale. An absent logger means the default.
Status CleanupStaleMount(const std::string& path, std::optional<logging::Logger> logger = std::nullopt);

// Whether the mount table has a mount point equal to `path` (exactly; no
// cleaning). False when the table cannot be read.
bool IsMountRegistered(const std::string& path);

// The advice text for a stale mount at `path`.
std::string StaleMountGuide(const std::string& path);

// `path` cleaned and made absolute with every symbolic link in it resolved,
// the last element included; elements that do not exist are kept as they
// are. A stale mount on the way is not entered.
std::string ResolveMountPath(const std::string& path);

// ---- Building blocks (exposed for tests) ----

struct MountEntry {
    std::string Path;   // the mount point, unescaped
    std::string Ident;  // the first field of the mountinfo line
};

// Parses mountinfo text; lines with fewer than five fields are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);
// Reads and parses /proc/self/mountinfo.
Result<std::vector<MountEntry>> listMountsOS();
// Undoes the kernel's octal escapes (\040 and friends) in a mount point.
std::string unescapeMountPath(std::string_view text);
// The path as the mount table shows it: cleaned, parent's links resolved.
std::string mountTableKey(const std::string& path);
// Identifiers of the mounts at `path` (possibly none).
Result<std::vector<std::string>> volumeIdentsAt(const std::string& path);
// True when `current` holds an identifier that `baseline` does not.
bool newVolumeAppeared(const std::vector<std::string>& baseline, const std::vector<std::string>& current);
// The volume-wait poll interval: timeout/20, clamped to [1 ms, 50 ms].
util::Duration volumePollInterval(util::Duration volumeWaitTimeout);
// Whether a status-query failure means a stale FUSE mount (ENOTCONN).
bool isStaleLstatError(int errnum);
// Whether `path` is a stale mount; a missing path never is.
bool hasStaleMount(const std::string& path);
// ErrStaleMount with the path and advice when `path` is stale.
Status checkStaleMount(const std::string& path);
// The fallback unmount command: program and arguments.
std::pair<std::string, std::vector<std::string>> unmountCommand(const std::string& path);
// The lazy unmount of a busy mount (taken off its path, ended when unused).
std::pair<std::string, std::vector<std::string>> detachCommand(const std::string& path);
Status cleanupStaleMountInternal(const std::string& path, CommandRunner& runner, const logging::Logger& logger,
                                 const std::function<bool(const std::string&)>& isStale);

}  // namespace ruvo::fuse
