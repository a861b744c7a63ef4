// File helpers: whole-file reads, atomic replacement, directory creation.
//
// Error messages follow the "op path: reason" form ("open /x/y: no such file
// or directory"); a missing file matches ErrNotExist through Is().
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace ruvo::util {

// An error for a failed system call: "<op> <path>: <strerror(errnum)>", or
// "<op>: <strerror(errnum)>" when `path` is empty. ENOENT errors match
// ErrNotExist.
Error SysError(std::string_view op, std::string_view path, int errnum);

// Reads the whole file.
Result<std::string> ReadFile(const std::string& path);

// Creates `path` and its missing ancestors with `mode` (existing ones are
// left as they are).
Status MakeDirs(const std::string& path, mode_t mode);

// Writes `data` to `path` in place (truncating), creating it with `mode`.
// An existing file keeps its content until the write; use WriteFileAtomic for
// files that must never be seen half-written.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes all of `data` to `fd`, retrying short writes and EINTR; `path`
// names the file in the error ("write <path>: <reason>"). When `written` is
// given it receives the number of bytes written, also on failure.
Status WriteAll(int fd, std::string_view data, std::string_view path, size_t* written = nullptr);

// Whether WriteFileAtomic waits for the new content to reach the disk.
enum class Durability {
    // The file and then its directory are flushed before returning: once the
    // call succeeds, the new content survives a power loss.
    Synced,
    // Nothing is flushed. Readers still see the old or the new content, never
    // a mix, but a power loss soon after may leave the old content (or, on
    // some filesystems, an empty file).
    Unsynced,
};

// What WriteFileAtomic does when `path` is a symbolic link.
enum class LinkHandling {
    // The file the link leads to is replaced (in that file's directory); the
    // link stays as it is. Suits files a user may keep elsewhere and link to.
    Follow,
    // The link itself is replaced by the new file. Suits files in directories
    // this program owns, where a link leads nowhere it should write.
    Replace,
};

// The steps of WriteFileAtomic, in order, for callers whose messages name
// the step that failed.
enum class AtomicWriteStep { ResolveLink, CreateTemp, Chmod, Write, Sync, Close, Rename, SyncDir };

struct AtomicWriteOptions {
    util::Durability Durability = util::Durability::Synced;
    LinkHandling Links = LinkHandling::Follow;
    // When set, receives the step that failed.
    AtomicWriteStep* FailedStep = nullptr;
};

// Replaces `path` with `data` atomically: writes a new temporary file
// ".tmp-<decimal digits>" in the target's directory (created exclusively,
// owner-only, close-on-exec), sets it to `mode`, flushes it as `options`
// say and renames it over `path`. Readers see the old or the new content,
// never a mix; on failure the temporary file is removed and the old content
// stays. Every writer that replaces a whole file goes through here and
// states its durability.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       const AtomicWriteOptions& options = {});

// What a path names.
enum class FileKind { Missing, Symlink, Directory, Other };

// The kind of file at `path`, following a final symbolic link. A missing
// file (or a link leading nowhere) is Missing, not an error; other failures
// give "stat <path>: <reason>".
Result<FileKind> StatKind(const std::string& path);
// The kind of file at `path` itself: a symbolic link is Symlink. Fails with
// "lstat <path>: <reason>" for anything but a missing file.
Result<FileKind> LstatKind(const std::string& path);

// The target of the symbolic link at `path`, as written in the link. Fails
// with "readlink <path>: <reason>".
Result<std::string> ReadLink(const std::string& path);

// Creates a symbolic link at `linkPath` that leads to `target`. Fails with
// "symlink <target> <linkPath>: <reason>" (EEXIST when something is there).
Status MakeSymlink(const std::string& target, const std::string& linkPath);

// Removes the file or symbolic link at `path` (not a directory). Fails with
// "remove <path>: <reason>".
Status RemoveFile(const std::string& path);

// The path of the running executable (the target of /proc/self/exe).
// Fails with "readlink /proc/self/exe: <reason>" or "readlink
// /proc/self/exe: path too long".
Result<std::string> RunningExecutable();

// The directory part of a path ("." when there is none).
std::string DirName(std::string_view path);
// Joins path elements with "/" and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);
// Lexical cleaning: removes doubled and trailing separators, "." and "..".
std::string CleanPath(std::string_view path);

}  // namespace ruvo::util
