// A provider: the source of one repository's mirrored items ("github").
//
// Only what the polling scheduler needs lives here for now; services,
// fetchers and factories join it with the provider assembly.
// Implementations are safe for concurrent use.
#pragma once

#include <string>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace ruvo::core {

class Provider {
public:
    virtual ~Provider() = default;
    // The provider kind, e.g. "github".
    virtual std::string Name() const = 0;
    // When the repository last saw activity; the zero time when it has none.
    virtual Result<util::Time> LastActivityAt(const util::Context& ctx) = 0;
};

}  // namespace ruvo::core
