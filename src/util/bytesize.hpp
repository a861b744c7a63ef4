// Sizes in bytes: reading size texts (512MB, 2 GB, 1024), writing them back,
// and the human-readable form used in status reports.
//
// Units are powers of 1024: B, KB, MB, GB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace ruvo::util {

// Reads a size text. Errors, for example: "invalid byte size: empty string",
// "invalid byte size: missing number before KB", "invalid byte size \"-1MB\":
// negative value".
Result<int64_t> parseByteSize(std::string_view text);

// The size text written to the settings file: 0, 1KB, 3MB, 2GB, 1537.
std::string ByteSizeText(int64_t bytes);

// Human-readable size: "0 B", "1023 B", "1.5 KB", "1024.0 KB", "5.0 GB".
std::string formatByteSize(int64_t bytes);

}  // namespace ruvo::util
