// Points in time with their UTC offset, and spans of time.
//
// Time keeps the offset it was read with, so a time read as
// "2024-01-02T03:04:05+02:00" is written back the same way. The default
// value is the zero time, 0001-01-01T00:00:00Z, which stands for "unset".
// Durations are std::chrono::nanoseconds and print as 5m0s, 1h30m0s, 300ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace ruvo::util {

using Duration = std::chrono::nanoseconds;

class Time {
public:
    // The zero time (unset).
    Time() = default;
    // `unix_seconds` and `nanos` (0..999,999,999) give the instant; `offset`
    // is the zone offset in seconds east of UTC used when printing.
    static Time FromUnix(int64_t unix_seconds, int32_t nanos = 0, int32_t offset = 0);
    static Time FromUnixNanos(int64_t unix_nanos);
    static Time FromSystem(std::chrono::system_clock::time_point tp);

    // Current time in UTC, and in the local zone's offset.
    static Time Now();
    static Time NowLocal();

    bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
    int64_t UnixSeconds() const { return seconds_; }
    int32_t Nanos() const { return nanos_; }
    int32_t Offset() const { return offset_; }
    // Nanoseconds since 1970; times outside about 1678..2262 give the
    // int64 limit of their side.
    int64_t UnixNanos() const;
    std::chrono::system_clock::time_point ToSystem() const;

    // Same instant shown in UTC / in the given offset.
    Time UTC() const { return FromUnix(seconds_, nanos_, 0); }
    Time In(int32_t offset) const { return FromUnix(seconds_, nanos_, offset); }
    // The local zone's offset for this instant.
    Time Local() const;

    Time Add(Duration d) const;
    // this - other; spans beyond about 292 years give Duration::min/max.
    Duration Sub(const Time& other) const;

    // Instants compare regardless of their offsets.
    friend bool operator==(const Time& a, const Time& b) { return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_; }
    friend auto operator<=>(const Time& a, const Time& b) {
        if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
        return a.nanos_ <=> b.nanos_;
    }
    // Same instant and same offset.
    bool Identical(const Time& o) const { return *this == o && offset_ == o.offset_; }

    static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

private:
    int64_t seconds_ = kZeroSeconds;
    int32_t nanos_ = 0;
    int32_t offset_ = 0;
};

// Parses RFC 3339 ("2006-01-02T15:04:05Z", optional fraction of up to nine
// digits, "Z" or "+hh:mm"/"-hh:mm"). Fails with a message naming the text.
Result<Time> ParseRFC3339(std::string_view text);

// RFC 3339 with whole seconds: 2006-01-02T15:04:05Z / +02:00.
std::string FormatRFC3339(const Time& t);
// RFC 3339 with the fraction only when non-zero, trailing zeros dropped.
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 with exactly three fractional digits (log records).
std::string FormatRFC3339Millis(const Time& t);

// Parses the standard duration grammar: "300ms", "-1.5h", "1h30m", "0".
// Units: ns, us, µs, ms, s, m, h.
Result<Duration> ParseDuration(std::string_view text);
// As ParseDuration, and also a whole number of days: "7d" is 168h.
Result<Duration> ParseDurationWithDays(std::string_view text);
// The standard duration text: 5m0s, 720h0m0s, 1.5s, 300ms, 0s.
std::string FormatDuration(Duration d);

}  // namespace ruvo::util
