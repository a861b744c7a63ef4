/*
 * Checks a release server for a newer version, downloads and verifies the platform's archive, and
 * replaces the installed executable. The calls chain: CheckForUpdate yields the UpdateInfo that
 * Download takes, and Download returns the extracted path that Apply installs. After Apply,
 * Rollback moves the backup back, or CleanupBackup deletes it. Apply stages the new file beside
 * the executable and keeps the old one reachable as the backup. One rename then swaps it in, so
 * the executable's path always names a complete file. Versions are validated before they become
 * part of addresses or file names.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "updater/tar_gz.hpp"
#include "util/errorf.hpp"
#include "util/file.hpp"
#include "util/sha256.hpp"

namespace ruvo::updater {

namespace {

constexpr const char* kProbeName = ".ruvo-write-test";
// A fixed name lets Apply remove a staged file left over from an earlier interrupted run before
// creating its own.
constexpr const char* kStagedName = ".ruvo-update-tmp";

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string_view StripV(std::string_view v) {
    if (v.starts_with('v')) v.remove_prefix(1);
    return v;
}

// A part that does not read as a decimal integer counts 0.
int64_t ParsePart(std::string_view part) {
    // from_chars rejects a leading '+', so it is dropped first. Examples: "+3" gives 3, while
    // "3a", "" and out-of-range values give 0.
    if (part.starts_with('+')) part.remove_prefix(1);
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || end != part.data() + part.size() || part.empty()) return 0;
    return n;
}

// Major, minor and patch; absent parts stay 0.
struct Version {
    int64_t Parts[3] = {0, 0, 0};
};

Version parseVersion(std::string_view v) {
    v = StripV(v);
    v = v.substr(0, v.find('-'));
    Version out;
    for (int i = 0; i < 3 && !v.empty(); ++i) {
        const auto dot = i < 2 ? v.find('.') : std::string_view::npos;
        out.Parts[i] = ParsePart(v.substr(0, dot));
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return out;
}

// Copies the open file `in` into `out`.
Status CopyFd(int in, const std::string& inPath, int out, const std::string& outPath) {
    // Reads are retried on EINTR, and end of input ends the copy successfully.
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(util::SysError("read", inPath, errno));
        }
        if (n == 0) return Ok();
        if (auto s = util::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), outPath); !s) return s;
    }
}

// Copies `from` to a new file `to` with `mode`; `to` must not exist.
Status CopyNewFile(const std::string& from, const std::string& to, mode_t mode) {
    // Creation uses O_EXCL and O_NOFOLLOW, fchmod applies the mode exactly regardless of umask,
    // and a failed copy removes the new file.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail(util::SysError("open", from, errno));
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return Fail(util::SysError("create", to, err));
    }
    Status st = CopyFd(in, from, out, to);
    if (st && ::fchmod(out, mode) != 0) st = Fail(util::SysError("chmod", to, errno));
    ::close(in);
    if (::close(out) != 0 && st) st = Fail(util::SysError("close", to, errno));
    if (!st) ::unlink(to.c_str());
    return st;
}

}  // namespace

// Example: version "1.4.0" on linux/amd64 gives "ruvo_1.4.0_linux_amd64.tar.gz".
std::string Platform::ArchiveFilename(std::string_view version) const {
    return fmt::format("ruvo_{}_{}_{}.tar.gz", version, OS, Arch);
}

// The checksum file name leaves out OS and Arch, so one file serves every platform of a version.
std::string Platform::ChecksumFilename(std::string_view version) const {
    return fmt::format("ruvo_{}_checksums.txt", version);
}

// Decided at compile time; every non-Apple target reports "linux", and an unlisted CPU reports
// "unknown".
Platform CurrentPlatform() {
#if defined(__APPLE__)
    const char* os = "darwin";
#else
    const char* os = "linux";
#endif
#if defined(__x86_64__)
    const char* arch = "amd64";
#elif defined(__aarch64__)
    const char* arch = "arm64";
#elif defined(__i386__)
    const char* arch = "386";
#elif defined(__arm__)
    const char* arch = "arm";
#else
    const char* arch = "unknown";
#endif
    return {os, arch};
}

// Returns -1, 0 or 1 by comparing major, minor and patch in turn. Pre-release suffixes are
// ignored, so "1.2.3-rc1" equals "1.2.3".
int compareVersions(std::string_view a, std::string_view b) {
    const Version va = parseVersion(a), vb = parseVersion(b);
    for (int i = 0; i < 3; ++i) {
        if (va.Parts[i] < vb.Parts[i]) return -1;
        if (va.Parts[i] > vb.Parts[i]) return 1;
    }
    return 0;
}

// Accepts dot-separated digit runs, optionally followed by '-' and at least one letter, digit, dot
// or dash. "1.2.3" and "1.2.3-rc.1" pass, while "1.", "1..2", "1.2-" and "v1.2" fail, so a leading
// "v" must be stripped first.
Status ValidateVersion(std::string_view version) {
    const auto bad = [&] {
        return Fail(
            Errorf("invalid version {}: expected digits and dots with an optional pre-release suffix", Quote(version)));
    };
    size_t i = 0;
    const auto digit = [&](size_t k) {
        return k < version.size() && std::isdigit(static_cast<unsigned char>(version[k]));
    };
    for (;;) {
        if (!digit(i)) return bad();
        while (digit(i)) ++i;
        if (i < version.size() && version[i] == '.') {
            ++i;
            continue;
        }
        break;
    }
    if (i == version.size()) return Ok();
    if (version[i] != '-' || i + 1 == version.size()) return bad();
    for (++i; i < version.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(version[i]);
        if (!std::isalnum(c) && c != '.' && c != '-') return bad();
    }
    return Ok();
}

// Each line is split into whitespace-separated fields: the first is the hash and the second is the
// file name, and any further fields are ignored. Lines with fewer than two fields are skipped, and
// the first line whose name matches exactly wins.
Result<std::string> FindChecksum(std::string_view sums, std::string_view name) {
    std::string_view rest = sums;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = TrimSpace(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        std::string_view fields[2];
        size_t count = 0;
        while (!line.empty() && count < 2) {
            size_t end = 0;
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
            fields[count++] = line.substr(0, end);
            line = TrimSpace(line.substr(end));
        }
        if (count == 2 && fields[1] == name) return std::string(fields[0]);
    }
    return Fail(Errorf("checksum entry for {} not found in checksums file", name));
}

// The archive is hashed with SHA-256 in 64 KiB reads, and the hex digest is compared as an exact
// string with the archive's entry in the checksums file.
Status verifyChecksum(const std::string& archivePath, const std::string& checksumPath, const std::string& archiveName) {
    const int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Wrap("failed to open archive for checksum", util::SysError("open", archivePath, errno)));
    util::Sha256 hash;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Fail(Wrap("failed to calculate checksum", util::SysError("read", archivePath, err)));
        }
        if (n == 0) break;
        hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    const auto digest = hash.Finish();
    const std::string actual = util::HexEncode(digest.data(), digest.size());

    auto sums = util::ReadFile(checksumPath);
    if (!sums) return Fail(Wrap("failed to read checksum file", sums.error()));
    auto expected = FindChecksum(*sums, archiveName);
    if (!expected) return Fail(expected.error());
    if (*expected != actual) {
        return Fail(Errorf(
            "checksum verification failed:\n  expected: {}\n  actual:   {}\nThe downloaded file may be corrupted",
            *expected, actual));
    }
    return Ok();
}

// Trailing slashes are dropped so that appending "/latest/version.txt" or "/v…/" never produces a
// doubled slash.
Updater::Updater(std::string releasesURL, std::string currentVersion, std::string binaryPath, Platform platform,
                 std::shared_ptr<util::HttpClient> httpClient)
    : releasesURL_(std::move(releasesURL)),
      currentVersion_(std::move(currentVersion)),
      binaryPath_(std::move(binaryPath)),
      platform_(std::move(platform)),
      http_(std::move(httpClient)) {
    while (!releasesURL_.empty() && releasesURL_.back() == '/') releasesURL_.pop_back();
}

util::HttpClient& Updater::Http() {
    // When no client was injected, one is created on first use and kept.
    if (!http_) http_ = util::NewHttpClient();
    return *http_;
}

Result<UpdateInfo> Updater::CheckForUpdate(const util::Context& ctx) {
    if (currentVersion_ == "dev") {
        return Fail(Errorf("cannot check for updates on a development build; see {} for releases", kHomePage));
    }
    util::HttpRequest req;
    req.URL = releasesURL_ + "/latest/version.txt";
    req.FollowRedirects = true;
    auto resp = Http().Do(ctx, req);
    if (!resp) return Fail(Wrap("failed to fetch latest version", resp.error()));
    if (resp->Status != 200) return Fail(Errorf("failed to fetch latest version: HTTP {}", resp->Status));
    // Whitespace is trimmed before the "v" is stripped, so " v1.5.0\n" becomes "1.5.0".
    const std::string latest(StripV(TrimSpace(resp->Body)));
    if (latest.empty()) return Fail(Error("empty version response from server"));
    if (auto s = ValidateVersion(latest); !s) return Fail(Wrap("unexpected version response from server", s.error()));
    UpdateInfo info;
    info.LatestVersion = latest;
    // The current version may carry a leading "v"; the fetched one already lost it.
    info.HasUpdate = compareVersions(StripV(currentVersion_), latest) < 0;
    return info;
}

Status Updater::Fetch(const util::Context& ctx, const std::string& url, const std::string& path) {
    // O_TRUNC overwrites an earlier download, and O_NOFOLLOW refuses a symlink at path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(util::SysError("create", path, errno));
    util::HttpRequest req;
    req.URL = url;
    req.FollowRedirects = true;
    req.Sink = [&](std::string_view chunk) { return util::WriteAll(fd, chunk, path); };
    auto resp = Http().Do(ctx, req);
    // The descriptor is closed before any result is checked, so no return path leaks it. A request
    // error or a non-200 status is reported ahead of a close error.
    const int closed = ::close(fd);
    if (!resp) return Fail(resp.error());
    if (resp->Status != 200) return Fail(Errorf("HTTP {} for {}", resp->Status, url));
    if (closed != 0) return Fail(util::SysError("close", path, errno));
    return Ok();
}

Result<std::string> Updater::Download(const util::Context& ctx, const UpdateInfo& info, const std::string& directory) {
    // The version becomes part of an address and of file names.
    if (auto s = ValidateVersion(info.LatestVersion); !s) return Fail(s.error());
    const std::string archiveName = platform_.ArchiveFilename(info.LatestVersion);
    const std::string checksumName = platform_.ChecksumFilename(info.LatestVersion);
    // Example: version "1.4.0" gives the releases URL followed by "/v1.4.0/".
    const std::string base = releasesURL_ + "/v" + info.LatestVersion + "/";
    const std::string archivePath = util::JoinPath(directory, archiveName);
    const std::string checksumPath = util::JoinPath(directory, checksumName);

    if (auto s = Fetch(ctx, base + archiveName, archivePath); !s) {
        return Fail(Wrap("failed to download archive", s.error()));
    }
    if (auto s = Fetch(ctx, base + checksumName, checksumPath); !s) {
        return Fail(Wrap("failed to download checksum", s.error()));
    }
    // Extraction runs only after the hash matched, so libarchive never reads an unverified
    // archive.
    if (auto s = verifyChecksum(archivePath, checksumPath, archiveName); !s) return Fail(s.error());

    const std::string out = util::JoinPath(directory, "ruvo");
    // ExtractFile creates "ruvo" with O_EXCL, so this fails if the directory already holds a file
    // of that name.
    if (auto s = ExtractFile(archivePath, "ruvo", out); !s) {
        // The sentinel is replaced with a message naming the missing binary.
        if (s.error().Is(ErrEntryNotFound)) {
            return Fail(Wrap("failed to extract binary", Error("ruvo binary not found in archive")));
        }
        return Fail(Wrap("failed to extract binary", s.error()));
    }
    return out;
}

// Creating a file in the executable's directory is tested, not writing the binary itself, because
// Apply creates the staged file and the backup there.
Status Updater::CheckWritable() const {
    const std::string dir = util::DirName(binaryPath_);
    const std::string probe = util::JoinPath(dir, kProbeName);
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const Error cause = util::SysError("create", probe, errno);
        return Fail(
            Error(fmt::format("cannot write to {}: {}\nTry running with sudo or specify a writable install directory",
                              dir, cause.message())));
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return Ok();
}

Status Updater::Apply(const std::string& newPath) {
    if (auto s = CheckWritable(); !s) return s;
    const std::string dir = util::DirName(binaryPath_);
    const std::string staged = util::JoinPath(dir, kStagedName);
    const std::string backup = BackupPath();

    // 1. The new copy, complete and flushed, next to the executable.
    if (::unlink(staged.c_str()) != 0 && errno != ENOENT) {
        return Fail(Wrap("failed to create staged binary", util::SysError("remove", staged, errno)));
    }
    const int in = ::open(newPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail(Wrap("failed to open new binary", util::SysError("open", newPath, errno)));
    const int out = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return Fail(Wrap("failed to create staged binary", util::SysError("create", staged, err)));
    }
    Status st = CopyFd(in, newPath, out, staged);
    if (!st) st = Fail(Wrap("failed to copy new binary", st.error()));
    // fsync puts the data on disk before the rename makes it visible under the executable's name.
    if (st && (::fchmod(out, 0755) != 0 || ::fsync(out) != 0)) {
        st = Fail(Wrap("failed to copy new binary", util::SysError("sync", staged, errno)));
    }
    ::close(in);
    if (::close(out) != 0 && st)
        st = Fail(Wrap("failed to close staged binary", util::SysError("close", staged, errno)));
    if (!st) {
        ::unlink(staged.c_str());
        return st;
    }

    // 2. The old executable stays reachable as the backup.
    bool backedUp = false;
    struct stat cur {};
    // When no file exists at binaryPath_, no backup is made and the new file is simply installed.
    if (::lstat(binaryPath_.c_str(), &cur) == 0) {
        if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
            st = Fail(Wrap("failed to backup current binary", util::SysError("remove", backup, errno)));
        } else if (::link(binaryPath_.c_str(), backup.c_str()) != 0) {
            // Hard links may be refused (file system, protected links): copy.
            if (auto s = CopyNewFile(binaryPath_, backup, cur.st_mode & 07777); !s) {
                st = Fail(Wrap("failed to backup current binary", s.error()));
            }
        }
        // Records that this call made the backup, so a failed rename removes only a backup it
        // created.
        backedUp = static_cast<bool>(st);
    }
    if (!st) {
        ::unlink(staged.c_str());
        return st;
    }

    // 3. One rename swaps the new executable in.
    if (::rename(staged.c_str(), binaryPath_.c_str()) != 0) {
        st = Fail(Wrap("failed to replace binary", util::SysError("rename", staged, errno)));
        ::unlink(staged.c_str());
        if (backedUp) ::unlink(backup.c_str());
        return st;
    }
    return Ok();
}

// A missing backup counts as nothing to restore; restoring moves the backup back, so it no longer
// exists afterwards.
Status Updater::Rollback() {
    const std::string backup = BackupPath();
    struct stat st {};
    if (::lstat(backup.c_str(), &st) != 0) return Ok();
    if (::rename(backup.c_str(), binaryPath_.c_str()) != 0) return Fail(util::SysError("rename", backup, errno));
    return Ok();
}

// The result of unlink is ignored, so a missing backup is not an error.
void Updater::CleanupBackup() { ::unlink(BackupPath().c_str()); }

}  // namespace ruvo::updater
