/*
 * Keeps each project's sync state for the scheduler and the daemon under one mutex. The
 * scheduler's update methods change fields of an existing entry and ignore names the book does not
 * hold. Snapshot and Get hand out copies, and View works out each copy's State when it is read
 * instead of storing it. Retain decides which projects have entries at all.
 */
#include "polling/sync_state.hpp"

#include <set>

namespace ruvo::polling {

void SyncBook::Retain(const std::vector<std::string>& projects) {
    // Duplicate names collapse into one entry.
    const std::set<std::string, std::less<>> keep(projects.begin(), projects.end());
    util::MutexLock lock(mu_);
    std::erase_if(entries_, [&](const auto& e) { return !keep.contains(e.first); });
    for (const auto& name : keep) {
        // Entries that already exist keep their state; only new ones are created, named after the
        // project.
        auto [it, added] = entries_.try_emplace(name);
        if (added) it->second.Sync.Project = name;
    }
}

void SyncBook::SetPaused(bool paused) {
    util::MutexLock lock(mu_);
    paused_ = paused;
}

void SyncBook::PollStarted(const std::string& project) {
    util::MutexLock lock(mu_);
    auto it = entries_.find(project);
    if (it == entries_.end()) return;
    it->second.Polling = true;
    // Clears the last poll's progress so a new poll starts from zero.
    it->second.Sync.Stored = 0;
    it->second.Sync.Listed = 0;
}

void SyncBook::Progress(const std::string& project, int64_t stored, int64_t listed) {
    util::MutexLock lock(mu_);
    auto it = entries_.find(project);
    if (it == entries_.end()) return;
    it->second.Sync.Stored = stored;
    it->second.Sync.Listed = listed;
}

void SyncBook::PollEnded(const std::string& project, const util::Time& at, const core::PollResult& result,
                         const std::optional<core::PollErrorInfo>& error) {
    util::MutexLock lock(mu_);
    auto it = entries_.find(project);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    e.Polling = false;
    e.Sync.LastPollAt = at;
    if (error) {
        e.Sync.LastResult = "failed";
        e.Sync.ErrorKind = error->Kind;
        e.Sync.LastError = error->Message;
        return;
    }
    e.Sync.LastResult = "ok";
    e.Sync.ErrorKind.clear();
    e.Sync.LastError.clear();
    e.Sync.LastSuccessAt = at;
    e.Sync.Fetched = result.Fetched;
    e.Sync.Updated = result.Updated;
    e.Sync.New = result.New;
    // A poll that listed nothing reported no progress.
    if (e.Sync.Listed == 0) e.Sync.Stored = 0;
}

void SyncBook::PausedAtReserve(const std::string& project, const util::Time& until, int64_t reserve) {
    util::MutexLock lock(mu_);
    auto it = entries_.find(project);
    if (it == entries_.end()) return;
    it->second.Sync.PausedUntil = until;
    // The reserve means nothing without a pause time, so it is zeroed with it.
    it->second.Sync.RateLimitReserve = until.IsZero() ? 0 : reserve;
}

void SyncBook::Reported(const std::string& project, const core::TargetReport& report, bool firstSync) {
    util::MutexLock lock(mu_);
    auto it = entries_.find(project);
    if (it == entries_.end()) return;
    ProjectSync& s = it->second.Sync;
    s.FirstSync = firstSync;
    // A negative count means the report doesn't know it, and the previous value stays.
    if (report.Open >= 0) s.Open = report.Open;
    if (report.Closed >= 0) s.Closed = report.Closed;
    if (report.RateRemaining) {
        // Remaining and reset are replaced together, only when the report has a remaining value.
        s.RateRemaining = report.RateRemaining;
        s.RateReset = report.RateReset;
    }
    // Unlike the counts, the pause time is always overwritten, so a report without a pause clears
    // an earlier one.
    s.PausedUntil = report.PausedUntil;
    s.RateLimitReserve = report.PausedUntil.IsZero() ? 0 : report.RateLimitReserve;
}

void SyncBook::SetInactive(const std::string& project, bool inactive) {
    util::MutexLock lock(mu_);
    if (auto it = entries_.find(project); it != entries_.end()) it->second.Inactive = inactive;
}

void SyncBook::SetNextPoll(const std::string& project, const util::Time& at) {
    util::MutexLock lock(mu_);
    if (auto it = entries_.find(project); it != entries_.end()) it->second.Sync.NextPollAt = at;
}

// Reads paused_, so callers must hold mu_. Earlier states take precedence: a project that is
// polling shows polling even after a failure, and a failing project shows failing while the book
// is paused.
ProjectSync SyncBook::View(const Entry& e) const {
    ProjectSync s = e.Sync;
    if (e.Polling) {
        s.State = kSyncPolling;
    } else if (s.LastResult == "failed") {
        s.State = kSyncFailing;
    } else if (paused_) {
        s.State = kSyncPaused;
    } else if (s.FirstSync) {
        s.State = kSyncFirstSync;
    } else if (e.Inactive) {
        s.State = kSyncInactive;
    } else {
        s.State = kSyncIdle;
    }
    return s;
}

std::vector<ProjectSync> SyncBook::Snapshot() const {
    util::MutexLock lock(mu_);
    std::vector<ProjectSync> out;
    out.reserve(entries_.size());
    // Each entry goes through View, so the copies carry their derived State.
    for (const auto& [name, e] : entries_) out.push_back(View(e));
    return out;
}

std::optional<ProjectSync> SyncBook::Get(std::string_view project) const {
    util::MutexLock lock(mu_);
    auto it = entries_.find(project);
    if (it == entries_.end()) return std::nullopt;
    return View(it->second);
}

}  // namespace ruvo::polling
