// The Linux platform layer: a systemd user unit and `systemctl --user`.
//
// Install writes <label>.service into the user's unit directory and enables
// it; Status asks `is-active` and, for an inactive unit, `list-unit-files`
// to tell a stopped service from a missing one.
//
// Thread safety: one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/manager.hpp"

namespace ruvo::service {

// $XDG_CONFIG_HOME/systemd/user when that is an absolute path, else
// ~/.config/systemd/user; fails without a home directory.
Result<std::string> UserUnitDir();

// The unit file text for a definition. Paths are quoted and escaped so that
// systemd reads them back as written; control characters are refused.
Result<std::string> RenderUserUnit(const Config& config);

class SystemdUserService {
public:
    SystemdUserService(Config config, std::shared_ptr<CommandRunner> runner, std::chrono::nanoseconds timeout);

    std::string UnitName() const { return config_.Name + ".service"; }

    // Fails with "Init already exists: <path>" when the unit file exists.
    ruvo::Status Install();
    ruvo::Status Uninstall();
    ruvo::Status Start();
    ruvo::Status Stop();
    Result<service::Status> Status();

private:
    // Runs systemctl --user <args>; fails unless it exits with status 0.
    Result<std::string> Systemctl(const std::vector<std::string>& args);
    // Runs it and returns the outcome whatever the exit status.
    Result<util::CommandOutcome> SystemctlOutcome(const std::vector<std::string>& args);

    Config config_;
    std::shared_ptr<CommandRunner> runner_;
    std::chrono::nanoseconds timeout_;
};

}  // namespace ruvo::service
