// Values fixed when the executable is built.
#pragma once

namespace ruvo::cli {

extern const char* const kVersion;    // release version, from the project version
extern const char* const kCommit;     // short commit hash, or "unknown"
extern const char* const kBuildTime;  // RFC 3339, UTC

}  // namespace ruvo::cli
