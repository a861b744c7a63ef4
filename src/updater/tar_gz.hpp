// Reading gzip-compressed tar archives through libarchive.
//
// libarchive is loaded at the first use (the executable does not link it);
// when it is missing, extraction fails with an error naming the library.
//
// Thread safety: ExtractFile may be called from several threads.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace ruvo::updater {

// Copies the first regular file of the archive whose base name is `name` to
// `outPath`, created new (never through an existing file or link) with mode
// 0755. Links, directories and other entries of the archive are skipped,
// never followed. Fails with ErrEntryNotFound when no entry matches, or with
// libarchive's or the file system's message.
Status ExtractFile(const std::string& archivePath, std::string_view name, const std::string& outPath);

// No regular file of the wanted name in the archive.
extern const Error ErrEntryNotFound;

}  // namespace ruvo::updater
