// `ruvo service install|uninstall|status`.
#pragma once

#include <memory>

#include "cli/command.hpp"
#include "service/manager.hpp"

namespace ruvo::cli {

// Options of the service commands; an empty manager means the real one.
struct ServiceCmdOptions {
    std::shared_ptr<service::Manager> Manager;
};

std::unique_ptr<Command> newServiceCmd(std::shared_ptr<ServiceCmdOptions> options);

// The options' manager, or one for the base directory (RUVO_HOME or
// ~/.ruvo); fails with "failed to create service manager: %w".
Result<std::shared_ptr<service::Manager>> getServiceManager(const ServiceCmdOptions& options);

}  // namespace ruvo::cli
