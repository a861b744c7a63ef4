// What the sync of each polled project is doing: the record `ruvo status`,
// `ruvo doctor` and the hidden `.sync.json` files are made from.
//
// The scheduler writes into a SyncBook as it polls (start, progress, end,
// activity checks, pause); the daemon reads snapshots. One book outlives the
// schedulers of successive configuration reloads, so what was learnt about a
// project stays while the project stays registered.
//
// Thread safety: every method may be called from any thread; mu_ guards
// entries_ and paused_, and no callback is called while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/poll_target.hpp"
#include "core/project_sync.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"

namespace ruvo::polling {

// The states, in the order a project's state is chosen: a poll under way is
// "polling"; then a failed last poll "failing"; a paused daemon "paused"; an
// unfinished first sync "first_sync"; a repository skipped for inactivity
// "inactive"; else "idle".
inline constexpr std::string_view kSyncPolling = "polling";
inline constexpr std::string_view kSyncFailing = "failing";
inline constexpr std::string_view kSyncPaused = "paused";
inline constexpr std::string_view kSyncFirstSync = "first_sync";
inline constexpr std::string_view kSyncInactive = "inactive";
inline constexpr std::string_view kSyncIdle = "idle";

// One project's sync as it stands.
using ProjectSync = core::ProjectSync;

class SyncBook {
public:
    // Keeps the entries of `projects` (adding empty ones) and drops the rest.
    void Retain(const std::vector<std::string>& projects);
    void SetPaused(bool paused);

    void PollStarted(const std::string& project);
    void Progress(const std::string& project, int64_t stored, int64_t listed);
    // `error` is empty for a successful poll.
    void PollEnded(const std::string& project, const util::Time& at, const core::PollResult& result,
                   const std::optional<core::PollErrorInfo>& error);
    // A poll under way started (`until` set) or stopped (zero) waiting for
    // the quota's reset at the reserve.
    void PausedAtReserve(const std::string& project, const util::Time& until, int64_t reserve);
    // The target's figures after a poll or a check; unknown ones are kept
    // (the pause at the reserve is always taken).
    void Reported(const std::string& project, const core::TargetReport& report, bool firstSync);
    void SetInactive(const std::string& project, bool inactive);
    void SetNextPoll(const std::string& project, const util::Time& at);

    // Every project, sorted by name, its state chosen as described above.
    std::vector<ProjectSync> Snapshot() const;
    // One project; none when it is not in the book.
    std::optional<ProjectSync> Get(std::string_view project) const;

private:
    struct Entry {
        ProjectSync Sync;
        bool Polling = false;
        bool Inactive = false;
    };
    ProjectSync View(const Entry& e) const RUVO_REQUIRES(mu_);

    mutable util::Mutex mu_;
    std::map<std::string, Entry, std::less<>> entries_ RUVO_GUARDED_BY(mu_);
    bool paused_ RUVO_GUARDED_BY(mu_) = false;
};

}  // namespace ruvo::polling
