// The settings file config.yaml: record, defaults, load and save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/time.hpp"

namespace ruvo::config {

// A signed count of bytes; written as 0, 1KB, 3MB, 2GB or a plain number.
struct ByteSize {
    int64_t Value = 0;
    int64_t Bytes() const { return Value; }
    std::string Text() const;  // the YAML text form
    friend bool operator==(const ByteSize&, const ByteSize&) = default;
};

// A span of time in nanoseconds; written as 5m0s, 720h0m0s.
struct Duration {
    util::Duration Value{0};
    util::Duration duration() const { return Value; }
    bool IsZero() const { return Value.count() == 0; }
    std::string Text() const;
    friend bool operator==(const Duration&, const Duration&) = default;
};

struct PollingConfig {
    std::optional<bool> Enabled;  // absent means enabled
    Duration Interval;            // zero means not set
    Duration ActivityThreshold;   // zero means not set
    // Requests a first sync leaves to the token's other users: it pauses
    // until GitHub's reset rather than take the remaining count below this.
    // Absent means 1,000; negative values count as 0.
    std::optional<int> RateLimitReserve;
    // Whether pull requests are kept and served beside the issues; absent
    // means yes.
    std::optional<bool> Pulls;

    bool IsEnabled() const { return Enabled.value_or(true); }
    bool PullsEnabled() const { return Pulls.value_or(true); }
    friend bool operator==(const PollingConfig&, const PollingConfig&) = default;
};

inline constexpr int64_t kDefaultMemoryLimit = 2LL * 1024 * 1024 * 1024;
inline constexpr int64_t kDefaultLogMaxSize = 10LL * 1024 * 1024;
inline constexpr int kDefaultLogMaxBackups = 3;
inline constexpr util::Duration kDefaultCacheTTL = std::chrono::minutes(5);
inline constexpr util::Duration kDefaultPollInterval = std::chrono::minutes(5);
inline constexpr util::Duration kDefaultActivityThreshold = std::chrono::hours(720);
inline constexpr int kDefaultRateLimitReserve = 1000;

// Where releases are published; a build setting.
std::string DefaultReleasesURL();

struct Config {
    Duration CacheTTL;
    std::string MountPath;
    ByteSize MemoryLimit;
    std::string LogLevel;
    std::string LogFile;
    ByteSize LogMaxSize;
    std::optional<int> LogMaxBackups;
    std::optional<PollingConfig> Polling;
    std::string ReleasesURL;

    // LogMaxBackups, or 3 when absent.
    int MaxBackups() const { return LogMaxBackups.value_or(kDefaultLogMaxBackups); }
};

// The record a missing file loads as.
Config DefaultConfig();

// Parses a span of time: a whole number of days ("7d") or the standard
// duration grammar.
Result<util::Duration> parseDuration(std::string_view text);

// Loads ConfigPath(); fails with "failed to determine config path: home
// directory not found" without a base path.
Result<Config> LoadConfig();
// Loads a settings file over the defaults and validates it. A missing file
// gives DefaultConfig(); read and decode errors are returned unchanged.
Result<Config> LoadConfigFrom(const std::string& path);

Status SaveConfig(const Config& config);
// Writes the record as YAML (0644, parent directories 0755).
Status SaveConfigTo(const Config& config, const std::string& path);

// The YAML text SaveConfigTo writes.
std::string EncodeConfig(const Config& config);

// Merges project and global polling settings over the built-in defaults.
PollingConfig ResolvePollingConfig(const std::optional<PollingConfig>& project,
                                   const std::optional<PollingConfig>& global);

}  // namespace ruvo::config
