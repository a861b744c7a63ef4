/*
 * Extracts one named regular file from a gzip-compressed tar by calling libarchive through
 * function pointers resolved at run time. Library loads the library once per process and caches
 * either the function table or the load error, so every later call gets the same outcome.
 * ExtractFile opens a Reader and walks the headers until a regular, non-hard-link entry's base
 * name matches. CopyEntry then streams that entry into a newly created file and removes the file
 * if any step fails.
 */
#include "updater/tar_gz.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "util/dynlib.hpp"
#include "util/errorf.hpp"
#include "util/file.hpp"

namespace ruvo::updater {

// Returned when the archive ends with no match; callers test for it with Is.
const Error ErrEntryNotFound = Error::Sentinel("entry not found in archive");

namespace {

constexpr std::string_view kWhat = "libarchive";
constexpr std::string_view kHint = "install the libarchive13 package";

// The part of libarchive's interface used here, named after the C
// functions.
// NOLINTBEGIN(readability-identifier-naming)
struct ArchiveApi {
    decltype(&archive_read_new) read_new = nullptr;
    decltype(&archive_read_support_filter_gzip) support_filter_gzip = nullptr;
    decltype(&archive_read_support_format_tar) support_format_tar = nullptr;
    decltype(&archive_read_open_filename) open_filename = nullptr;
    decltype(&archive_read_next_header) next_header = nullptr;
    decltype(&archive_read_data) read_data = nullptr;
    decltype(&archive_read_free) read_free = nullptr;
    decltype(&archive_filter_code) filter_code = nullptr;
    decltype(&archive_error_string) error_string = nullptr;
    decltype(&archive_entry_pathname) entry_pathname = nullptr;
    decltype(&archive_entry_filetype) entry_filetype = nullptr;
    decltype(&archive_entry_hardlink) entry_hardlink = nullptr;
};
// NOLINTEND(readability-identifier-naming)

Result<ArchiveApi> OpenArchiveLibrary() {
    // The versioned name is tried first, then the unversioned one.
    auto lib = util::OpenSharedLibrary(kWhat, {"libarchive.so.13", "libarchive.so"}, kHint);
    if (!lib) return Fail(lib.error());
    void* h = *lib;
    ArchiveApi api;
    // Every lookup runs before the loop, which reports the first failure in list order.
    for (ruvo::Status s : {
             util::LoadSymbol(h, kWhat, "archive_read_new", api.read_new),
             util::LoadSymbol(h, kWhat, "archive_read_support_filter_gzip", api.support_filter_gzip),
             util::LoadSymbol(h, kWhat, "archive_read_support_format_tar", api.support_format_tar),
             util::LoadSymbol(h, kWhat, "archive_read_open_filename", api.open_filename),
             util::LoadSymbol(h, kWhat, "archive_read_next_header", api.next_header),
             util::LoadSymbol(h, kWhat, "archive_read_data", api.read_data),
             util::LoadSymbol(h, kWhat, "archive_read_free", api.read_free),
             util::LoadSymbol(h, kWhat, "archive_filter_code", api.filter_code),
             util::LoadSymbol(h, kWhat, "archive_error_string", api.error_string),
             util::LoadSymbol(h, kWhat, "archive_entry_pathname", api.entry_pathname),
             util::LoadSymbol(h, kWhat, "archive_entry_filetype", api.entry_filetype),
             util::LoadSymbol(h, kWhat, "archive_entry_hardlink", api.entry_hardlink),
         }) {
        if (!s) return Fail(s.error());
    }
    return api;
}

Result<const ArchiveApi*> Library() {
    static std::once_flag once;
    static Result<ArchiveApi> loaded = Fail(Error("libarchive: not loaded"));
    // call_once makes concurrent first callers wait for a single load; the returned pointer refers
    // to this static and stays valid for the process's lifetime.
    std::call_once(once, [] { loaded = OpenArchiveLibrary(); });
    if (!loaded) return Fail(loaded.error());
    return &*loaded;
}

// The last element of an archive path, ignoring trailing slashes.
std::string_view BaseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Examples: "bin/ruvo/" becomes "bin/ruvo" and then "ruvo"; "/" stays "/" because one
    // character is always kept.
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Owns one libarchive read handle and frees it on destruction; copying is deleted so the handle is
// freed once. api_ is a reference, so the table must outlive the Reader.
class Reader {
public:
    // read_new may return null; ExtractFile checks get() before any use.
    explicit Reader(const ArchiveApi& api) : api_(api), a_(api.read_new()) {}
    ~Reader() {
        if (a_) api_.read_free(a_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    struct archive* get() const {
        return a_;
    }
    Error Err(std::string_view what) const {
        const char* msg = a_ ? api_.error_string(a_) : nullptr;
        return Errorf("{}: {}", what, msg ? msg : "unknown libarchive error");
    }

private:
    const ArchiveApi& api_;
    struct archive* a_;
};

Status CopyEntry(const ArchiveApi& api, const Reader& r, const std::string& outPath) {
    // O_EXCL with O_NOFOLLOW makes creation fail if outPath already exists, even as a symlink, so
    // no existing file is written through.
    const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) return Fail(util::SysError("create", outPath, errno));
    Status st = Ok();
    // The mode passed to open is reduced by the umask; fchmod sets 0755 exactly.
    if (::fchmod(fd, 0755) != 0) st = Fail(util::SysError("chmod", outPath, errno));
    std::vector<char> buf(1 << 16);
    // The loop stops on a read error, at the end of the entry (n == 0), or on a failed write.
    while (st) {
        const la_ssize_t n = api.read_data(r.get(), buf.data(), buf.size());
        if (n < 0) {
            st = Fail(r.Err("read archive entry"));
            break;
        }
        if (n == 0) break;
        st = util::WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)), outPath);
    }
    if (::close(fd) != 0 && st) st = Fail(util::SysError("close", outPath, errno));
    // Only a file this call created is removed, since O_EXCL refused any existing one.
    if (!st) ::unlink(outPath.c_str());
    return st;
}

}  // namespace

Status ExtractFile(const std::string& archivePath, std::string_view name, const std::string& outPath) {
    auto lib = Library();
    if (!lib) return Fail(lib.error());
    const ArchiveApi& api = **lib;
    Reader r(api);
    if (!r.get()) return Fail(Error("libarchive: cannot create a reader"));
    api.support_filter_gzip(r.get());
    api.support_format_tar(r.get());
    if (api.open_filename(r.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
        return Fail(r.Err("open " + archivePath));
    }
    // first is true only for the first header, so the compression check runs once and rejects a
    // plain tar instead of reading it.
    for (bool first = true;; first = false) {
        struct archive_entry* entry = nullptr;
        const int rc = api.next_header(r.get(), &entry);
        if (rc == ARCHIVE_EOF) return Fail(ErrEntryNotFound);
        // ARCHIVE_WARN still yields a usable header, so it is treated like ARCHIVE_OK.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(r.Err("read archive"));
        if (first && api.filter_code(r.get(), 0) != ARCHIVE_FILTER_GZIP) {
            return Fail(Error("read archive: not a gzip-compressed tar archive"));
        }
        // Links are skipped, never followed; a hard link entry is skipped
        // even in tar dialects that mark it as a regular file.
        if (api.entry_filetype(entry) != AE_IFREG || api.entry_hardlink(entry) != nullptr) continue;
        const char* path = api.entry_pathname(entry);
        if (path == nullptr || BaseName(path) != name) continue;
        // The first match is copied and the search ends there, and a match may sit in any
        // directory. For example, "dist/ruvo" matches the name "ruvo".
        return CopyEntry(api, r, outPath);
    }
}

}  // namespace ruvo::updater
