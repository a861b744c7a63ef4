/*
 * Provides POSIX file helpers: whole-file reads and writes, creating directory chains, replacing a
 * file atomically through a temporary file in the same directory, classifying paths, reading links
 * and cleaning paths lexically. System failures become "<op> <path>: <strerror>" errors through
 * SysError, and ENOENT ones match ErrNotExist. WriteFileAtomic can follow final symlinks first,
 * then writes a temporary file, optionally syncs it, renames it over the target and syncs the
 * directory. It reports which step failed through its options.
 */
#include "util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <random>
#include <vector>

namespace ruvo::util {

// Example: ("open", "/x", ENOENT) gives "open /x: No such file or directory", built with Like so
// that Is(ErrNotExist) holds. An empty path is left out of the message.
Error SysError(std::string_view op, std::string_view path, int errnum) {
    std::string msg(op);
    if (!path.empty()) msg.append(" ").append(path);
    msg.append(": ").append(std::strerror(errnum));
    if (errnum == ENOENT) return Error::Like(ErrNotExist, std::move(msg));
    return Error(std::move(msg));
}

Result<std::string> ReadFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("open", path, errno));
    std::string data;
    struct stat st {};
    // The fstat size is only a hint for reserve. Reading continues to end of file, so files that
    // grow, or that report size 0, are still read in full.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        data.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // EINTR is retried. errno is saved before close because close may overwrite it.
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return Fail(SysError("read", path, e));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

Status MakeDirs(const std::string& path, mode_t mode) {
    if (path.empty()) return Ok();
    struct stat st {};
    // An existing directory counts as success, and an existing non-directory fails with ENOTDIR.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Ok();
        return Fail(SysError("mkdir", path, ENOTDIR));
    }
    const std::string parent = DirName(path);
    // Parents are created first. Example: "a/b/c" makes "a", then "a/b", then "a/b/c". Recursion
    // stops at "." or "/", or when DirName returns the path unchanged.
    if (parent != path && parent != "." && parent != "/") {
        if (auto s = MakeDirs(parent, mode); !s) return s;
    }
    // EEXIST is tolerated, so a directory created by someone else between the stat and the mkdir
    // is not an error.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysError("mkdir", path, errno));
    return Ok();
}

// Short writes loop until all data is written. `written` gets the byte count even when a write
// fails.
Status WriteAll(int fd, std::string_view data, std::string_view path, size_t* written) {
    size_t off = 0;
    Status st = Ok();
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            st = Fail(SysError("write", path, errno));
            break;
        }
        off += static_cast<size_t>(n);
    }
    if (written != nullptr) *written = off;
    return st;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Fail(SysError("open", path, errno));
    auto st = WriteAll(fd, data, path);
    // A close error is reported only if the writes succeeded, so the first error wins.
    if (::close(fd) != 0 && st) st = Fail(SysError("close", path, errno));
    return st;
}

namespace {

// Follows `path` through symbolic links in its last component to the file
// they name (which need not exist yet). Fails with ELOOP after 40 links.
Result<std::string> ResolveFinalLinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            // A missing target ends the walk, so a dangling link yields the path it names and the
            // write creates the file there.
            if (errno == ENOENT) return current;
            return Fail(SysError("lstat", current, errno));
        }
        if (!S_ISLNK(st.st_mode)) return current;
        // For a link, st_size is the length of its target. 255 is a fallback when the size reads
        // as 0, and the extra byte detects truncation.
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
        if (n < 0) return Fail(SysError("readlink", current, errno));
        // A full buffer means the link changed size. The retry uses up one of the 40 hops.
        if (static_cast<size_t>(n) >= buf.size()) continue;  // grew meanwhile: read again
        const std::string target(buf.data(), static_cast<size_t>(n));
        // A relative target is resolved against the link's directory: a link /etc/cfg pointing to
        // "real/cfg" gives /etc/real/cfg.
        current = target.starts_with('/') ? target : DirName(current) + "/" + target;
    }
    return Fail(SysError("resolve", path, ELOOP));
}

// Creates a new file ".tmp-<decimal digits>" in `dir`, exclusively and
// owner-only. Sets `tmp` to its name (also on failure, for the message).
int CreateTempFile(const std::string& dir, std::string& tmp) {
    // A thread_local generator gives each thread its own state, seeded from random_device.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    int fd = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Names have up to ten decimal digits. A collision (EEXIST) retries, up to 100 attempts;
        // any other error stops at once.
        tmp = dir + "/.tmp-" + std::to_string(rng() % 10'000'000'000ULL);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    // -1 on failure, with errno still set by the last open.
    return fd;
}

}  // namespace

Status WriteFileAtomic(const std::string& linkOrPath, std::string_view data, mode_t mode,
                       const AtomicWriteOptions& options) {
    // The step is recorded only when the caller passed somewhere to store it.
    auto fail = [&](AtomicWriteStep step, Error e) {
        if (options.FailedStep != nullptr) *options.FailedStep = step;
        return Fail(std::move(e));
    };
    std::string path = linkOrPath;
    // Following links replaces the file a link names and leaves the link itself in place. Without
    // it, the rename replaces the link with a regular file.
    if (options.Links == LinkHandling::Follow) {
        auto resolved = ResolveFinalLinks(linkOrPath);
        if (!resolved) return fail(AtomicWriteStep::ResolveLink, resolved.error());
        path = std::move(*resolved);
    }
    const bool sync = options.Durability == Durability::Synced;
    const std::string dir = DirName(path);
    std::string tmp;
    // The temporary file sits in the target's directory so that the rename stays within one
    // filesystem.
    const int fd = CreateTempFile(dir, tmp);
    // errno is still the one from the failed open, and tmp names the last attempt.
    if (fd < 0) return fail(AtomicWriteStep::CreateTemp, SysError("open", tmp, errno));
    // Every later failure closes (if still open) and removes the temporary file.
    auto discard = [&](AtomicWriteStep step, Error e, bool open = true) {
        if (open) ::close(fd);
        ::unlink(tmp.c_str());
        return fail(step, std::move(e));
    };
    // fchmod sets the final mode explicitly, which the process umask does not reduce.
    if (::fchmod(fd, mode) != 0) return discard(AtomicWriteStep::Chmod, SysError("chmod", tmp, errno));
    if (auto s = WriteAll(fd, data, tmp); !s) return discard(AtomicWriteStep::Write, s.error());
    if (sync && ::fsync(fd) != 0) return discard(AtomicWriteStep::Sync, SysError("sync", tmp, errno));
    // close has already released fd even when it fails, so discard must not close it again.
    if (::close(fd) != 0) return discard(AtomicWriteStep::Close, SysError("close", tmp, errno), /*open=*/false);
    // rename replaces the target in one step, so readers see either the old content or the new.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return discard(AtomicWriteStep::Rename, SysError("rename " + tmp, path, errno), /*open=*/false);
    }
    if (sync) {
        // The rename itself lives in the directory. Filesystems that cannot
        // sync a directory say EINVAL; there is nothing more to do then.
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // From here on, failures remove nothing, because the new content is already in place.
        if (dfd < 0) return fail(AtomicWriteStep::SyncDir, SysError("open", dir, errno));
        const int rc = ::fsync(dfd);
        const int e = errno;
        ::close(dfd);
        if (rc != 0 && e != EINVAL) return fail(AtomicWriteStep::SyncDir, SysError("sync", dir, e));
    }
    return Ok();
}

namespace {

// Symlink can only come from lstat. Regular files, devices and sockets all map to Other.
FileKind KindOfMode(mode_t mode) {
    if (S_ISLNK(mode)) return FileKind::Symlink;
    if (S_ISDIR(mode)) return FileKind::Directory;
    return FileKind::Other;
}

}  // namespace

// stat follows links, so this never reports Symlink, and a dangling link reports Missing.
Result<FileKind> StatKind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return KindOfMode(st.st_mode);
    if (errno == ENOENT) return FileKind::Missing;
    return Fail(SysError("stat", path, errno));
}

Result<FileKind> LstatKind(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return KindOfMode(st.st_mode);
    if (errno == ENOENT) return FileKind::Missing;
    return Fail(SysError("lstat", path, errno));
}

Result<std::string> ReadLink(const std::string& path) {
    // Starts at 4096 bytes and doubles whenever the result fills the buffer, because readlink
    // truncates without reporting it.
    std::string target(4096, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return Fail(SysError("readlink", path, errno));
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);  // may have been cut short: read again with more room
    }
}

Status MakeSymlink(const std::string& target, const std::string& linkPath) {
    if (::symlink(target.c_str(), linkPath.c_str()) != 0) return Fail(SysError("symlink " + target, linkPath, errno));
    return Ok();
}

Status RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return Fail(SysError("remove", path, errno));
    return Ok();
}

// Reads the Linux /proc link to this process's executable. A path of 4096 bytes or more is an
// error rather than a retry.
Result<std::string> RunningExecutable() {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(SysError("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) >= buf.size()) return Fail(Error("readlink /proc/self/exe: path too long"));
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// Examples: "a/b" gives "a", "/a" gives "/", "a" gives ".", and "a/b/" gives "a/b" because a
// trailing slash is not stripped.
std::string DirName(std::string_view path) {
    const size_t pos = path.rfind('/');
    if (pos == std::string_view::npos) return ".";
    if (pos == 0) return "/";
    return std::string(path.substr(0, pos));
}

// Lexical only; no link is followed. Examples: "a/./b/../c" gives "a/c", "../x" stays "../x",
// "/../x" gives "/x", and "" gives ".".
std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    // Looping while i <= size also handles the component after the last slash. Setting i = j + 1
    // past the end stops the loop.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
            // skip
        } else if (part == "..") {
            // ".." cancels the previous real component. A leading ".." is kept in a relative path
            // and dropped at the root, so "a/../.." gives "..".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += "/";
        out += parts[k];
    }
    // A rooted path never reaches this point with an empty result, because out starts as "/"; an
    // empty relative result becomes ".".
    if (out.empty()) return ".";
    return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
    // Two empty inputs give "" rather than ".". Otherwise the result is cleaned, so JoinPath("a",
    // "../b") gives "b".
    if (a.empty()) return b.empty() ? "" : CleanPath(b);
    if (b.empty()) return CleanPath(a);
    return CleanPath(std::string(a) + "/" + std::string(b));
}

}  // namespace ruvo::util
