// The mount attempts record, mount-attempts.json in the base directory.
//
// Mounting can fail, hang or take the process down with it, so the daemon
// notes on disk when an attempt starts and how many attempts in a row have
// failed. An attempt that started and never reported its end is counted as a
// failure by the next process (Begin). A success resets everything.
//
// Thread safety: none needed; the record is used by the daemon's start-up
// thread and by its mount retry task, which never mount at the same time.
// Two processes never share it (the daemon's single-instance probe).
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/time.hpp"

namespace ruvo::daemon {

struct MountAttemptRecord {
    int ConsecutiveFailures = 0;
    util::Time LastFailureAt;     // zero: unset
    std::string LastReason;       // omitted from the file when empty
    util::Time AttemptStartedAt;  // zero: no attempt in progress

    friend bool operator==(const MountAttemptRecord&, const MountAttemptRecord&) = default;
};

// The reason recorded for an attempt that never reported its end.
inline constexpr std::string_view kInterruptedMountReason = "the daemon exited during the mount attempt";

// A failure count together with the error of recording it (the count stands
// even when recording failed).
struct AttemptCount {
    int Count = 0;
    ruvo::Status Status;
};

// What the daemon needs to count mount attempts.
class MountAttempts {
public:
    virtual ~MountAttempts() = default;
    // Call just before mounting.
    virtual AttemptCount Begin() = 0;
    // Call when the mount failed; `reason` is the error's text.
    virtual AttemptCount Failed(std::string_view reason) = 0;
    // Call when the mount succeeded.
    virtual Status Succeeded() = 0;
};

// <base>/mount-attempts.json.
std::string MountAttemptsPath(std::string_view base_dir);

// Reads the record. A missing or damaged file reads as the zero record.
// Errors: "mount attempts path is empty", "failed to read mount attempts from
// <path>: ...".
Result<MountAttemptRecord> ReadMountAttempts(const std::string& path);

// Replaces the file atomically (temporary file, mode 0600, rename) with the
// record as two-space indented JSON without a final line feed.
Status WriteMountAttempts(const std::string& path, const MountAttemptRecord& record);

class FileMountAttempts : public MountAttempts {
public:
    explicit FileMountAttempts(std::string path) : path_(std::move(path)) {}

    AttemptCount Begin() override;
    AttemptCount Failed(std::string_view reason) override;
    Status Succeeded() override;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace ruvo::daemon
