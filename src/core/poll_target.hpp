// The contract between the polling scheduler and what it polls: a target
// keeps one project's store copy fresh, one Poll at a time.
//
// The scheduler uses a target only under its run lock, so implementations
// need not guard against two polls at once.
#pragma once

#include <memory>
#include <string>

#include "core/provider.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace ruvo::core {

struct PollResult {
    int Fetched = 0;  // items the remote listed in this poll
    int Updated = 0;  // item files written, new ones included
    int New = 0;      // item files written that did not exist before
};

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
};

}  // namespace ruvo::core
