// From the configuration files to providers and a polling scheduler.
//
// An App is built once per daemon start or configuration reload:
//   App app; app.RegisterDefaultProviders(config);  // with the path indexes
//   app.Initialize(...);            // one provider per usable project profile
//   app.SetupPolling(...);          // one poll target per polled project
//   app.Scheduler();                // null when nothing is polled
//
// Thread safety: an App is built and used on one thread; the providers and
// the scheduler it hands out are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/profiles.hpp"
#include "config/projects.hpp"
#include "config/settings.hpp"
#include "core/credentials.hpp"
#include "core/provider.hpp"
#include "github/provider.hpp"
#include "logging/logger.hpp"
#include "polling/scheduler.hpp"
#include "store/shadow_store.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace ruvo::app {

// "owner/repo" -> (owner, repo), split at the first slash (further slashes
// stay in the repository). Errors: "invalid repository format: <text>
// (expected owner/repo)" without a slash, "invalid repository format:
// <text>" when the slash is the first or last character.
Result<std::pair<std::string, std::string>> ParseRepository(std::string_view text);

class App {
public:
    App() : registry_(core::NewProviderRegistry()) {}

    // Registers the GitHub factory under "github", built with `gitHub` (its
    // owner and repository are set per project).
    void RegisterDefaultProviders(github::FactoryConfig gitHub = {});

    // Builds the providers, project by project in the configured order, each
    // project's profiles in list order; projects without profiles and
    // profiles missing from the profiles file are skipped. The first error
    // ends the walk (providers made before it stay): "invalid repository for
    // project <name>: ...", "unknown provider <p> for profile <name>",
    // "failed to get credentials for profile <name>: ...", "failed to create
    // provider for project <name>: ...". `store` may be null (providers get
    // no writer and so no poll target).
    Status Initialize(const util::Context& ctx, const config::ProfilesConfig& profiles,
                      const config::Projects& projects, std::shared_ptr<core::TokenStore> tokenStore,
                      std::shared_ptr<store::ShadowStore> store, const logging::Logger& logger);

    // Gives each polled project the poll target of the first GitHub provider
    // of its repository and builds the scheduler from the global polling
    // settings; no target at all leaves Scheduler() null. Only a project's
    // `enabled` and `pulls` count. Error: "failed to create polling scheduler: ...".
    // `onChanged`, when set, is called with the project name after every
    // poll of that project that wrote an item file.
    Status SetupPolling(const config::Config& settings, const config::Projects& projects, const logging::Logger& logger,
                        std::function<void(const std::string&)> onChanged = {});

    // Where the scheduler SetupPolling builds keeps its sync state; unset: a
    // book of the scheduler's own.
    void SetSyncBook(std::shared_ptr<polling::SyncBook> book) { syncBook_ = std::move(book); }

    const std::vector<std::shared_ptr<core::Provider>>& Providers() const { return providers_; }
    std::shared_ptr<polling::PollingScheduler> Scheduler() const { return scheduler_; }
    core::ProviderRegistry& Registry() { return *registry_; }
    // The project the last failed Initialize stopped at; empty otherwise.
    const std::string& FailedProject() const { return failedProject_; }

private:
    std::shared_ptr<core::ProviderRegistry> registry_;
    std::vector<std::shared_ptr<core::Provider>> providers_;
    std::shared_ptr<polling::PollingScheduler> scheduler_;
    std::shared_ptr<polling::SyncBook> syncBook_;
    std::string failedProject_;
};

}  // namespace ruvo::app
