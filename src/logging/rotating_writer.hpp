// The daemon's log file, rotated by size.
//
// RotatingWriter appends records to one file. When the next record would make
// the file larger than the size limit, the file is shifted into numbered
// backups (daemon.log.1 is the newest, daemon.log.<max_backups> the oldest;
// with no backups the file is deleted) and a new file is started. A record is
// never split across files: one larger than the limit is written whole into
// an empty file. The file is created 0600 in a directory created 0700.
//
// Thread safety: mu_ serialises Write, Close and rotation and guards fd_ and
// size_, so records from many threads never interleave in the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logging/logger.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace ruvo::logging {

class RotatingWriter : public Sink {
public:
    // Opens (creating) `path` for appending. max_size <= 0 never rotates;
    // max_backups <= 0 keeps no backups. Errors: "log file path is empty",
    // "failed to create log directory <dir>: ...", "failed to open log file
    // <path>: ...", "failed to stat log file <path>: ...".
    static Result<std::shared_ptr<RotatingWriter>> Open(std::string path, int64_t max_size, int max_backups);

    ~RotatingWriter() override;
    RotatingWriter(const RotatingWriter&) = delete;
    RotatingWriter& operator=(const RotatingWriter&) = delete;

    // Writes `data` in one piece, rotating first when needed. Returns the
    // number of bytes written. After Close or a failed rotation it fails with
    // "log file <path> is closed".
    Result<size_t> WriteBytes(std::string_view data);
    Status Write(std::string_view record) override;

    // Closes the file; closing twice succeeds.
    Status Close();

    // "<path>.<n>".
    std::string backupPath(int n) const;
    const std::string& path() const { return path_; }

private:
    RotatingWriter(std::string path, int64_t max_size, int max_backups)
        : path_(std::move(path)), maxSize_(max_size), maxBackups_(max_backups) {}

    Status OpenFileLocked() RUVO_REQUIRES(mu_);
    Status RotateLocked() RUVO_REQUIRES(mu_);

    const std::string path_;
    const int64_t maxSize_;
    const int maxBackups_;

    util::Mutex mu_;
    int fd_ RUVO_GUARDED_BY(mu_) = -1;       // -1 when closed
    int64_t size_ RUVO_GUARDED_BY(mu_) = 0;  // bytes in the current file
};

// Same as RotatingWriter::Open.
inline Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string path, int64_t max_size, int max_backups) {
    return RotatingWriter::Open(std::move(path), max_size, max_backups);
}

}  // namespace ruvo::logging
