/*
 * Keeps the mount attempts record in a JSON file. Decode and Encode convert between the record and
 * its text, ReadMountAttempts and WriteMountAttempts load it and atomically replace it, and
 * FileMountAttempts reads, changes and rewrites the whole record on every call. Begin stamps an
 * attempt's start, and Failed or Succeeded clear that stamp. So a start that is still stamped when
 * the next Begin runs belongs to an attempt that never finished, and Begin counts it as a failure.
 */
#include "daemon/mount_attempts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "util/errorf.hpp"
#include "util/file.hpp"
#include "util/json.hpp"

namespace ruvo::daemon {

namespace {

// Decodes the record; nullopt when the text is not a valid record.
std::optional<MountAttemptRecord> Decode(std::string_view text) {
    auto parsed = util::ParseJSON(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    MountAttemptRecord r;
    const auto& j = *parsed;
    // An absent or null count leaves 0; a count outside int range, such as 3000000000, rejects the
    // whole record, which then reads as the zero record.
    if (auto it = j.find("consecutive_failures"); it != j.end() && !it->is_null()) {
        if (!it->is_number_integer()) return std::nullopt;
        const auto v = it->get<int64_t>();
        if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
        r.ConsecutiveFailures = static_cast<int>(v);
    }
    // Both times are handled alike; a time that is not a string, or does not parse as RFC 3339,
    // rejects the whole record rather than just that field.
    for (auto [key, field] :
         {std::pair{"last_failure_at", &r.LastFailureAt}, std::pair{"attempt_started_at", &r.AttemptStartedAt}}) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        auto t = util::ParseRFC3339(it->get<std::string>());
        if (!t) return std::nullopt;
        *field = *t;
    }
    if (auto it = j.find("last_reason"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        r.LastReason = it->get<std::string>();
    }
    return r;
}

// The two times are always written, even when zero, and only the reason is left out when empty;
// Decode accepts a file either way.
std::string Encode(const MountAttemptRecord& r) {
    util::JsonWriter w(2);
    w.BeginObject();
    w.Key("consecutive_failures").Int(r.ConsecutiveFailures);
    w.Key("last_failure_at").TimeValue(r.LastFailureAt);
    if (!r.LastReason.empty()) w.Key("last_reason").String(r.LastReason);
    w.Key("attempt_started_at").TimeValue(r.AttemptStartedAt);
    w.EndObject();
    return w.Take();
}

}  // namespace

std::string MountAttemptsPath(std::string_view base_dir) { return util::JoinPath(base_dir, "mount-attempts.json"); }

Result<MountAttemptRecord> ReadMountAttempts(const std::string& path) {
    if (path.empty()) return Fail("mount attempts path is empty");
    auto data = util::ReadFile(path);
    if (!data) {
        if (data.error().Is(ErrNotExist)) return MountAttemptRecord{};
        return Fail(Wrapf(data.error(), "failed to read mount attempts from {}", path));
    }
    // A damaged file reads as the zero record, so it resets the failure count instead of failing
    // the caller.
    return Decode(*data).value_or(MountAttemptRecord{});
}

Status WriteMountAttempts(const std::string& path, const MountAttemptRecord& record) {
    if (path.empty()) return Fail("mount attempts path is empty");
    const std::string dir = util::DirName(path);
    // The directory is made with mode 0700, matching the file's 0600.
    if (auto s = util::MakeDirs(dir, 0700); !s) return Fail(Wrapf(s.error(), "failed to create directory {}", dir));
    const std::string data = Encode(record);

    // Not flushed: the record outlives a daemon that dies mid-mount, which
    // the page cache survives.
    util::AtomicWriteStep step{};
    auto s = util::WriteFileAtomic(
        path, data, 0600,
        {.Durability = util::Durability::Unsynced, .Links = util::LinkHandling::Replace, .FailedStep = &step});
    if (s) return Ok();
    // FailedStep names the step that failed; the steps that have no message of their own fall
    // through to the generic "failed to replace" message below.
    switch (step) {
        case util::AtomicWriteStep::CreateTemp:
            return Fail(Wrapf(s.error(), "failed to create temporary file in {}", dir));
        case util::AtomicWriteStep::Write: return Fail(Wrap("failed to write mount attempts", s.error()));
        case util::AtomicWriteStep::Close: return Fail(Wrap("failed to close mount attempts file", s.error()));
        case util::AtomicWriteStep::Chmod:
            return Fail(Wrap("failed to set permissions on mount attempts file", s.error()));
        case util::AtomicWriteStep::ResolveLink:
        case util::AtomicWriteStep::Sync:
        case util::AtomicWriteStep::Rename:
        case util::AtomicWriteStep::SyncDir: break;
    }
    return Fail(Wrapf(s.error(), "failed to replace {}", path));
}

// Example: a process died mid-mount and left {2 failures, started at T}. Begin makes it 3
// failures, last failure at T, with the interrupted reason, then stamps a new start and returns 3.
AttemptCount FileMountAttempts::Begin() {
    auto rec = ReadMountAttempts(path_);
    // When the file cannot be read, Begin returns a count of 0 and writes nothing.
    if (!rec) return {0, Fail(rec.error())};
    if (!rec->AttemptStartedAt.IsZero()) {
        rec->ConsecutiveFailures++;
        rec->LastFailureAt = rec->AttemptStartedAt;
        rec->LastReason = kInterruptedMountReason;
    }
    rec->AttemptStartedAt = util::Time::NowLocal();
    // The count is returned even when the write fails; the write's status travels beside it.
    return {rec->ConsecutiveFailures, WriteMountAttempts(path_, *rec)};
}

// Clearing AttemptStartedAt here keeps the next Begin from counting this same attempt a second
// time.
AttemptCount FileMountAttempts::Failed(std::string_view reason) {
    auto rec = ReadMountAttempts(path_);
    if (!rec) return {0, Fail(rec.error())};
    rec->ConsecutiveFailures++;
    rec->LastFailureAt = util::Time::NowLocal();
    rec->LastReason = reason;
    rec->AttemptStartedAt = util::Time();
    return {rec->ConsecutiveFailures, WriteMountAttempts(path_, *rec)};
}

// Writes the zero record: the count becomes 0 and no attempt is marked as in progress.
Status FileMountAttempts::Succeeded() { return WriteMountAttempts(path_, MountAttemptRecord{}); }

}  // namespace ruvo::daemon
