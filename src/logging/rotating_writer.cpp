/*
 * Appends log records to a size-limited file and rotates it through numbered backups. Open creates
 * the directory (0700) and then opens the file while holding mu_. Before each write, WriteBytes
 * checks whether the record would push the tracked size past maxSize_. If it would, path.N is
 * dropped, path.1 to path.N-1 each move up by one, the live file becomes path.1, and a fresh file
 * is opened. fd_ and size_ change only under mu_, and the *Locked helpers expect the caller to
 * hold it.
 */
#include "logging/rotating_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/errorf.hpp"
#include "util/file.hpp"

namespace ruvo::logging {

Result<std::shared_ptr<RotatingWriter>> RotatingWriter::Open(std::string path, int64_t max_size, int max_backups) {
    if (path.empty()) return Fail("log file path is empty");
    const std::string dir = util::DirName(path);
    if (auto s = util::MakeDirs(dir, 0700); !s) {
        return Fail(Wrapf(s.error(), "failed to create log directory {}", dir));
    }
    std::shared_ptr<RotatingWriter> w(new RotatingWriter(std::move(path), max_size, max_backups));
    // Taken although w is not shared yet, because OpenFileLocked expects mu_ held.
    util::MutexLock lock(w->mu_);
    if (auto s = w->OpenFileLocked(); !s) return Fail(s.error());
    return w;
}

RotatingWriter::~RotatingWriter() { (void)Close(); }

// For example, path "app.log" and n = 2 give "app.log.2".
std::string RotatingWriter::backupPath(int n) const { return path_ + "." + std::to_string(n); }

Status RotatingWriter::OpenFileLocked() {
    // O_APPEND continues an existing file, and size_ starts from its current length, so rotation
    // counts what earlier runs wrote.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Wrapf(util::SysError("open", path_, errno), "failed to open log file {}", path_));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return Fail(Wrapf(util::SysError("stat", path_, err), "failed to stat log file {}", path_));
    }
    // fd_ is set only after fstat succeeds, so a failed open leaves the writer closed.
    fd_ = fd;
    size_ = st.st_size;
    return Ok();
}

Status RotatingWriter::RotateLocked() {
    // fd_ becomes -1 before close, so after any failure in rotation, later writes report the file
    // as closed.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        return Fail(Wrapf(util::SysError("close", path_, errno), "failed to close log file {}", path_));
    }
    auto remove = [](const std::string& p) -> Status {
        // A missing file counts as success, so rotation works before all backups exist.
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
            return Fail(Wrapf(util::SysError("remove", p, errno), "failed to remove log file {}", p));
        }
        return Ok();
    };
    auto rename = [](const std::string& from, const std::string& to) -> Status {
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            return Fail(Wrapf(Error(fmt::format("rename {} {}: {}", from, to, std::strerror(errno))),
                              "failed to rename {} to {}", from, to));
        }
        return Ok();
    };
    // With no backups the live file is deleted and reopened empty.
    if (maxBackups_ <= 0) {
        if (auto s = remove(path_); !s) return s;
        return OpenFileLocked();
    }
    // With maxBackups_ = 3: remove .3, rename .2 to .3 and .1 to .2, then the live file to .1.
    // Going from the highest number down means no rename overwrites a backup that has not moved
    // yet.
    if (auto s = remove(backupPath(maxBackups_)); !s) return s;
    for (int n = maxBackups_ - 1; n >= 1; --n) {
        if (auto s = rename(backupPath(n), backupPath(n + 1)); !s) return s;
    }
    if (auto s = rename(path_, backupPath(1)); !s) return s;
    return OpenFileLocked();
}

Result<size_t> RotatingWriter::WriteBytes(std::string_view data) {
    util::MutexLock lock(mu_);
    if (fd_ < 0) return Fail(Errorf("log file {} is closed", path_));
    // With maxSize_ 100 and size_ 90, a 20-byte record rotates first. The size_ > 0 test lets a
    // 150-byte record go into an empty file as it is, instead of rotating that empty file.
    if (maxSize_ > 0 && size_ > 0 && size_ + static_cast<int64_t>(data.size()) > maxSize_) {
        if (auto s = RotateLocked(); !s) return Fail(s.error());
    }
    size_t written = 0;
    auto st = util::WriteAll(fd_, data, path_, &written);
    // Counts the bytes actually written even when WriteAll fails part-way, keeping size_ in step
    // with the file.
    size_ += static_cast<int64_t>(written);
    if (!st) return Fail(Wrapf(st.error(), "failed to write to log file {}", path_));
    return written;
}

Status RotatingWriter::Write(std::string_view record) {
    auto n = WriteBytes(record);
    if (!n) return Fail(n.error());
    return Ok();
}

Status RotatingWriter::Close() {
    util::MutexLock lock(mu_);
    // A second Close returns success, which the destructor relies on after an explicit Close.
    if (fd_ < 0) return Ok();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        return Fail(Wrapf(util::SysError("close", path_, errno), "failed to close log file {}", path_));
    }
    return Ok();
}

}  // namespace ruvo::logging
