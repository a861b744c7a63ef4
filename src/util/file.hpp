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

// An error for a failed system call: "<op> <path>: <strerror(errnum)>".
// ENOENT errors match ErrNotExist.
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
// names the file in the error.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Writes `data` to a temporary file in the same directory, sets `mode`,
// flushes it and renames it over `path`. Readers see the old or the new
// content, never a mix. The temporary file is removed on failure. When
// `path` is a symbolic link, the file it leads to is replaced (in that
// file's directory) and the link stays as it is.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The directory part of a path ("." when there is none).
std::string DirName(std::string_view path);
// Joins path elements with "/" and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);
// Lexical cleaning: removes doubled and trailing separators, "." and "..".
std::string CleanPath(std::string_view path);

}  // namespace ruvo::util
