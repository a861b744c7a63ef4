// One polled project's sync as it stands: the record the scheduler keeps,
// the daemon reports over IPC (daemon.status), and the hidden `.sync.json`
// files show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/time.hpp"

namespace ruvo::core {

struct ProjectSync {
    std::string Project;
    std::string State;       // first_sync, idle, polling, failing, paused, inactive
    bool FirstSync = false;  // the first full copy is not complete yet
    int64_t Open = -1;       // issues stored, by state; -1: not known yet
    int64_t Closed = -1;
    util::Time LastPollAt;     // when the last poll ended; zero: none yet
    std::string LastResult;    // "ok", "failed", or empty before the first poll
    std::string ErrorKind;     // of the last poll when it failed: not_found, unauthorized, unreachable, ...
    std::string LastError;     // of the last poll when it failed, one plain line
    util::Time LastSuccessAt;  // zero: none in this daemon's life
    util::Time NextPollAt;     // zero: not scheduled (refresh only)
    int64_t Stored = 0;        // progress of the poll under way, or of the last one
    int64_t Listed = 0;
    int64_t Fetched = 0;  // counts of the last successful poll
    int64_t Updated = 0;
    int64_t New = 0;
    std::optional<int64_t> RateRemaining;  // the token's remaining requests, when known
    util::Time RateReset;
    // A first sync waiting at the rate limit reserve: the reset it waits
    // for and the reserve; zero when it is not waiting.
    util::Time PausedUntil;
    int64_t RateLimitReserve = 0;

    friend bool operator==(const ProjectSync&, const ProjectSync&) = default;
};

}  // namespace ruvo::core
