// The provider model: a source of one repository's mirrored items
// ("github"), the services it offers, and the registry of factories that
// build providers from credentials.
//
// A ProviderFactory bound to one repository (WithRepository) creates a
// Provider from credentials and the store access for that repository; a
// Provider offers named services, each with a Fetcher, and tells when its
// repository last saw activity.
//
// Thread safety: providers, services and fetchers are safe for concurrent
// use. ProviderRegistry guards its map with a reader-writer lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/credentials.hpp"
#include "core/item.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"

namespace ruvo::core {

// What a fetcher lists.
struct Filter {
    std::string State;  // items in this state; empty: the provider's default
};

// The generic read path of a service.
class Fetcher {
public:
    virtual ~Fetcher() = default;
    // `filter` may be null (the provider's default listing).
    virtual Result<std::vector<std::shared_ptr<Item>>> List(const util::Context& ctx, const Filter* filter) = 0;
    virtual Result<std::shared_ptr<Item>> Get(const util::Context& ctx, const std::string& id) = 0;
};

class Service {
public:
    virtual ~Service() = default;
    // "issues" for GitHub.
    virtual std::string Name() const = 0;
    virtual std::shared_ptr<core::Fetcher> Fetcher() const = 0;
};

class PollTarget;

// What a poll target takes from the polling settings.
struct PollSettings {
    // A first sync sends no request while the token's remaining requests are
    // at or below this.
    int64_t RateLimitReserve = 0;
    // Pull requests are polled beside the issues.
    bool Pulls = false;
};

class Provider {
public:
    virtual ~Provider() = default;
    // The provider kind, e.g. "github".
    virtual std::string Name() const = 0;
    // The services the provider offers; none unless it says otherwise.
    virtual std::vector<std::shared_ptr<Service>> Services() const { return {}; }
    // When the repository last saw activity; the zero time when it has none.
    virtual Result<util::Time> LastActivityAt(const util::Context& ctx) = 0;
    // The repository the provider mirrors as "owner/repo"; empty when it
    // names none.
    virtual std::string Repository() const { return {}; }
    // A target that keeps `project`'s copy of the repository fresh; null when
    // the provider cannot poll (it has no store, or does not poll at all).
    virtual std::shared_ptr<PollTarget> CreatePollTarget(const std::string& /*project*/,
                                                         const PollSettings& /*settings*/) {
        return nullptr;
    }
};

// Builds providers of one kind.
class ProviderFactory {
public:
    virtual ~ProviderFactory() = default;
    // A new factory bound to owner/repo; the receiver is not changed.
    virtual std::shared_ptr<ProviderFactory> WithRepository(const std::string& owner,
                                                            const std::string& repo) const = 0;
    // A provider for the bound repository. `writer` may be null (no store).
    virtual Result<std::shared_ptr<Provider>> Create(const util::Context& ctx, Credentials& credentials,
                                                     std::shared_ptr<ShadowWriter> writer) const = 0;
};

// Provider name -> factory.
class ProviderRegistry {
public:
    // Stores the factory, replacing an earlier one of that name.
    void Register(const std::string& name, std::shared_ptr<ProviderFactory> factory);
    // (factory, found).
    std::pair<std::shared_ptr<ProviderFactory>, bool> Get(const std::string& name) const;
    // The registered names, in no particular order.
    std::vector<std::string> List() const;

private:
    mutable util::SharedMutex mu_;
    std::map<std::string, std::shared_ptr<ProviderFactory>> factories_ RUVO_GUARDED_BY(mu_);
};

std::shared_ptr<ProviderRegistry> NewProviderRegistry();

}  // namespace ruvo::core
