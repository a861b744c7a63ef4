// The daemon's poller, built from the configuration: the provider assembly
// with the token store, each GitHub provider connected to the path index the
// filesystem reads, and the polling scheduler behind the daemon's Poller
// interface.
//
// Runs on the start-up or reload task; the poller it returns is safe for
// concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/profiles.hpp"
#include "config/projects.hpp"
#include "config/settings.hpp"
#include "core/credentials.hpp"
#include "daemon/daemon.hpp"
#include "daemon/project_mappings.hpp"
#include "logging/logger.hpp"
#include "polling/scheduler.hpp"
#include "polling/sync_state.hpp"
#include "store/shadow_store.hpp"
#include "util/context.hpp"

namespace ruvo::daemon {

struct PollingSetup {
    std::shared_ptr<daemon::Poller> Poller;  // null: the daemon runs without polling
    // Why polling is off for every project, naming the project at fault;
    // empty when polling runs or simply has nothing to poll.
    std::string Error;
};

// Never fails: an unusable project disables polling for all (warning "failed
// to initialize app for polling"), a scheduler that cannot be made likewise
// ("failed to setup polling"); no polled project gives no poller (info "no
// polling targets found"). `tokenStore` null means NewCoreTokenStore().
// `onChanged` hears of every poll that wrote into a project (the mount then
// drops what the kernel cached of it). `syncBook`, when set, receives the
// scheduler's sync state; it then holds exactly the polled projects (none
// when nothing is polled).
PollingSetup setupPolling(const util::Context& ctx, const config::Config& settings, const config::Projects& projects,
                          const config::ProfilesConfig& profiles, std::shared_ptr<store::ShadowStore> shadow,
                          const PathIndexMap& pathIndexes, const logging::Logger& logger,
                          std::shared_ptr<core::TokenStore> tokenStore = nullptr,
                          std::function<void(const std::string& project)> onChanged = {},
                          std::shared_ptr<polling::SyncBook> syncBook = nullptr);

// The book's projects in the daemon.status form.
std::vector<ipc::ProjectSyncStatus> syncStatusOf(const polling::SyncBook& book);

// Lets every GitHub directory of `projects` serve its project's state from
// `book` as the hidden `.sync.json`.
void attachSyncDocuments(const fuse::ProjectMap& projects, std::shared_ptr<polling::SyncBook> book);

// The scheduler as the daemon's Poller.
std::shared_ptr<Poller> NewSchedulerPoller(std::shared_ptr<polling::PollingScheduler> scheduler);

}  // namespace ruvo::daemon
