// The `.ruvo` entry in gitignore files: where the user's global gitignore
// lives, whether a file already ignores `.ruvo`, and appending the entry.
//
// Files are read and written whole; a write goes through any symbolic link
// at the path (a global gitignore kept in a dotfiles repository stays a
// link). Stateless; safe to call from any thread.
#pragma once

#include <string>

#include "util/error.hpp"

namespace ruvo::git {

// The line appended to a gitignore file.
inline constexpr std::string_view kRuvoEntry = ".ruvo\n";

// The file git reads as the user's global gitignore: core.excludesfile from
// `git config --global` (a leading "~/" expanded against the home
// directory), else $XDG_CONFIG_HOME/git/ignore when XDG_CONFIG_HOME is set
// and non-empty, else ~/.config/git/ignore. Fails with "failed to get home
// directory: ..." when the last form is needed and there is no home.
Result<std::string> getGlobalGitignorePath();

// True when a line of the file, trimmed, is exactly ".ruvo" or ".ruvo/". A
// missing file gives false; other read errors are returned.
Result<bool> containsRuvoEntry(const std::string& path);

// Appends ".ruvo" (after a line feed when the file does not end in one),
// creating the file (0644) and its directories (0755) when missing. Does
// nothing when the entry is already there. Errors: "failed to create
// directory <dir>: ...", "failed to read <path>: ...", "failed to write
// <path>: ...".
Status addRuvoToGitignore(const std::string& path);

}  // namespace ruvo::git
