// The contract between the polling scheduler and what it polls: a target
// keeps one project's store copy fresh, one Poll at a time.
//
// The scheduler uses a target only under its run lock, so implementations
// need not guard against two polls at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/provider.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace ruvo::core {

struct PollResult {
    int Fetched = 0;  // items the remote listed in this poll
    int Updated = 0;  // item files written, new ones included
    int New = 0;      // item files written that did not exist before
};

// What a target can tell about its project between polls, for the sync
// state the daemon reports. Unknown figures stay at their defaults.
struct TargetReport {
    int64_t Open = -1;    // issues stored in the open state; -1: unknown
    int64_t Closed = -1;  // issues stored in the closed state; -1: unknown
    // The remote's request quota as its last answer gave it.
    std::optional<int64_t> RateRemaining;
    util::Time RateReset;
    // While a first sync waits for the quota's reset because the remaining
    // requests reached the reserve: the reset it waits for, and the reserve.
    // Zero when it is not waiting.
    util::Time PausedUntil;
    int64_t RateLimitReserve = 0;
};

// A poll's error in a user's words: its kind ("not_found", "unauthorized",
// "unreachable", "rate_limited", or "error" for anything else) and one plain
// line that says what went wrong and with what.
struct PollErrorInfo {
    std::string Kind;
    std::string Message;
};

// How far a poll has come; reported after every page of the listing.
struct PollProgress {
    bool FirstSync = false;  // the project's first sync (possibly resumed)
    int64_t Listed = 0;      // items listed so far in this poll
    int64_t Stored = 0;      // of those, stored or found current
    int64_t Expected = 0;    // items the listing will hold in all, estimated from its pages; 0 when unknown
};

// Called during a poll, after every page of the listing.
using PollProgressFunc = std::function<void(const PollProgress&)>;
// Called during a poll when it starts waiting for the quota's reset at the
// reserve (`until` is the reset) and when it goes on (`until` is zero).
using PollPauseFunc = std::function<void(const util::Time& until, int64_t reserve)>;

class PollTarget {
public:
    virtual ~PollTarget() = default;
    // The provider the target belongs to (its Name and LastActivityAt).
    virtual std::shared_ptr<core::Provider> Provider() const = 0;
    // The project name from projects.yaml.
    virtual std::string Project() const = 0;
    // True until the first successful poll has been marked done.
    virtual bool IsFirstFetch() = 0;
    virtual void MarkFirstFetchDone() = 0;
    // Polls once. `result` holds the counts also when an error is returned
    // (work done before a late failure).
    virtual Status Poll(const util::Context& ctx, PollResult& result) = 0;

    // Sets the progress hook; called before the first poll, from the thread
    // that then polls. The default target reports no progress.
    virtual void SetProgressFunc(PollProgressFunc) {}
    // Sets the pause hook, like the progress hook. The default target never
    // pauses.
    virtual void SetPauseFunc(PollPauseFunc) {}
    // Counts and quota as they stand; called only by the poller, between polls.
    virtual TargetReport Report() { return {}; }
    // `err`, returned by Poll, in a user's words.
    virtual PollErrorInfo DescribeError(const Error& err) { return {"error", err.message()}; }
};

}  // namespace ruvo::core
