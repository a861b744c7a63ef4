// Self-update: find, fetch, verify and install a newer release.
//
// Releases live under a base address B:
//   B/latest/version.txt            the latest version ("1.2.0" or "v1.2.0")
//   B/v<V>/ruvo_<V>_<os>_<arch>.tar.gz
//   B/v<V>/ruvo_<V>_checksums.txt   "<sha256 hex>  <file name>" lines
//
// Installing never leaves the executable's path without a working program:
// the new copy is staged next to it, the old one is kept as <path>.bak by a
// hard link (or a copy), and the staged copy is renamed over the path in one
// step. Version texts are checked before they go into an address or a file
// name.
//
// Thread safety: an Updater is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/http.hpp"

namespace ruvo::updater {

struct UpdateInfo {
    std::string LatestVersion;  // without a leading v
    bool HasUpdate = false;
};

// The operating system and architecture of this build (linux, amd64).
struct Platform {
    std::string OS;
    std::string Arch;

    // "ruvo_<version>_<os>_<arch>.tar.gz"
    std::string ArchiveFilename(std::string_view version) const;
    // "ruvo_<version>_checksums.txt"
    std::string ChecksumFilename(std::string_view version) const;
};

Platform CurrentPlatform();

// Where the program's home page is, for the development-build messages.
inline constexpr std::string_view kHomePage = "https://ruvo.dev";

// Compares two version texts by their first three numeric parts (a leading
// v and a pre-release suffix are ignored): -1, 0 or 1.
int compareVersions(std::string_view a, std::string_view b);

// Checks that a version (without a leading v) is digits and dots with an
// optional pre-release suffix of letters, digits, dots and hyphens:
// "invalid version %q: ...".
Status ValidateVersion(std::string_view version);

// The digest listed for `name` in a checksum file's text: the first field of
// the first line whose second field is exactly `name` (lines trimmed, blank
// lines skipped, fields split at runs of white space). Fails with "checksum
// entry for <name> not found in checksums file".
Result<std::string> FindChecksum(std::string_view sums, std::string_view name);

// The lower-case hexadecimal SHA-256 digest of the archive must match the
// line for `archiveName` in the checksum file.
Status verifyChecksum(const std::string& archivePath, const std::string& checksumPath, const std::string& archiveName);

class Updater {
public:
    // `httpClient` empty: the libcurl client (no overall time limit; a
    // transfer without a byte for 60 s is aborted).
    Updater(std::string releasesURL, std::string currentVersion, std::string binaryPath, Platform platform,
            std::shared_ptr<util::HttpClient> httpClient = nullptr);

    // Asks the endpoint for the latest version. Fails on a development build
    // ("cannot check for updates on a development build ..."), on transport
    // and HTTP errors, and on a version text that does not look like one.
    Result<UpdateInfo> CheckForUpdate(const util::Context& ctx);

    // Fetches the release's archive and checksum file into `directory`,
    // verifies the archive and extracts the executable; returns its path.
    Result<std::string> Download(const util::Context& ctx, const UpdateInfo& info, const std::string& directory);

    // Creates and removes a probe file next to the executable: "cannot write
    // to <dir>: %w\nTry running with sudo or specify a writable install
    // directory".
    Status CheckWritable() const;

    // Installs `newPath` at the executable's path, keeping the old one as the
    // backup. On failure the path still holds the old executable.
    Status Apply(const std::string& newPath);

    // Renames the backup back over the executable's path (when there is one).
    Status Rollback();

    // Removes the backup; failures are ignored.
    void CleanupBackup();

    const std::string& BinaryPath() const { return binaryPath_; }
    std::string BackupPath() const { return binaryPath_ + ".bak"; }

private:
    Status Fetch(const util::Context& ctx, const std::string& url, const std::string& path);
    util::HttpClient& Http();

    std::string releasesURL_;
    std::string currentVersion_;
    std::string binaryPath_;
    Platform platform_;
    std::shared_ptr<util::HttpClient> http_;
};

}  // namespace ruvo::updater
