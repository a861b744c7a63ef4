/*
 * Builds `ruvo service` with install, uninstall and status subcommands. Each subcommand gets a
 * service::Manager from getServiceManager and calls its Status, Stop, Uninstall, Install or Start
 * operations. Install is the one with an order to keep. It reads the current status, asks before
 * replacing an existing service unless --force is set, and stops the service when it may be
 * running. It then uninstalls the old service, installs the new one and starts it. The parent
 * command is annotated skipInitCheck and shares one ServiceCmdOptions with all three subcommands;
 * its Manager member lets a caller supply its own manager.
 */
#include "cli/service_cmd.hpp"

#include <algorithm>
#include <cctype>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "config/paths.hpp"
#include "util/errorf.hpp"

namespace ruvo::cli {

namespace {

// Lowercases first and then trims the whitespace set, so " Yes\r\n" becomes "yes"; an all-blank
// line gives "".
std::string Answer(std::string line) {
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto first = line.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return "";
    const auto last = line.find_last_not_of(" \t\r\n\v\f");
    return line.substr(first, last - first + 1);
}

ruvo::Status RunInstall(Command& cmd, const ServiceCmdOptions& opts, bool force) {
    auto mgr = getServiceManager(opts);
    if (!mgr) return Fail(mgr.error());
    service::Manager& m = **mgr;
    auto status = m.Status();
    if (!status) return Fail(status.error());

    // Any state but NotInstalled, including Unknown, is treated as an existing service to replace.
    if (*status != service::Status::NotInstalled) {
        if (!force) {
            cmd.Out() << "Service already exists. Overwrite? [y/N]: ";
            // Flushed so the question is visible before getline blocks.
            cmd.Out().flush();
            std::string line;
            std::getline(cmd.In(), line);
            // Only a bad stream is an error; at end of input the line stays empty, reads as no,
            // and aborts.
            if (cmd.In().bad()) return Fail(Wrap("failed to read input", Error("input stream error")));
            const std::string answer = Answer(line);
            if (answer != "y" && answer != "yes") {
                cmd.Out() << "Aborted.\n";
                // Declining returns success, so the exit status stays 0.
                return Ok();
            }
        }
        // Stop is tried only when the service may be running; its failure is just a warning
        // because Uninstall follows anyway.
        if (*status == service::Status::Unknown || *status == service::Status::Running) {
            if (auto s = m.Stop(); !s) cmd.Out() << fmt::format("Warning: failed to stop service: {}\n", s.error());
        }
        // An uninstall failure is returned as is, before any install is tried.
        if (auto s = m.Uninstall(); !s) return s;
    }

    if (auto s = m.Install(); !s) return s;
    cmd.Out() << "Service installed successfully.\n";
    // A failed start still returns success, since the service is installed; the user is told how
    // to start it by hand.
    if (auto s = m.Start(); !s) {
        cmd.Out() << fmt::format("Warning: failed to start service: {}\n", s.error());
        cmd.Out() << "You can start the service manually with 'ruvo daemon start'.\n";
        return Ok();
    }
    cmd.Out() << "Service started.\n";
    return Ok();
}

ruvo::Status RunUninstall(Command& cmd, const ServiceCmdOptions& opts) {
    auto mgr = getServiceManager(opts);
    if (!mgr) return Fail(mgr.error());
    if (auto s = (*mgr)->Uninstall(); !s) return s;
    cmd.Out() << "Service uninstalled successfully.\n";
    return Ok();
}

ruvo::Status RunStatus(Command& cmd, const ServiceCmdOptions& opts) {
    auto mgr = getServiceManager(opts);
    if (!mgr) return Fail(mgr.error());
    auto status = (*mgr)->Status();
    if (!status) return Fail(status.error());
    cmd.Out() << fmt::format("Status: {}\n", service::String(*status));
    return Ok();
}

}  // namespace

Result<std::shared_ptr<service::Manager>> getServiceManager(const ServiceCmdOptions& options) {
    // A supplied manager is used as is; otherwise each call makes a new one for
    // config::BasePath().
    if (options.Manager) return options.Manager;
    service::ManagerOptions mo;
    mo.HomeDir = config::BasePath();
    auto m = service::NewManager(mo);
    if (!m) return Fail(Wrap("failed to create service manager", m.error()));
    return *m;
}

std::unique_ptr<Command> newServiceCmd(std::shared_ptr<ServiceCmdOptions> options) {
    if (!options) options = std::make_shared<ServiceCmdOptions>();
    auto cmd = std::make_unique<Command>("service", "Manage ruvo OS service");
    cmd->LongHelp =
        "Manage the ruvo daemon as an OS user service (systemd on Linux), so that it starts when you log in.";
    cmd->Annotations["skipInitCheck"] = "true";
    cmd->Args = ArgsRule::NoArgs();

    // --force is kept in a shared_ptr so the flag binding and the Run lambda both reach it after
    // newServiceCmd returns.
    auto force = std::make_shared<bool>(false);
    auto install = std::make_unique<Command>("install", "Install ruvo as an OS service");
    install->LongHelp = "Install the ruvo daemon as an OS user service and start it.";
    install->Args = ArgsRule::NoArgs();
    install->BoolFlag("force", 0, "Overwrite existing service without confirmation", force.get());
    install->Run = [options, force](Command& c, const std::vector<std::string>&) {
        return RunInstall(c, *options, *force);
    };
    cmd->AddCommand(std::move(install));

    auto uninstall = std::make_unique<Command>("uninstall", "Uninstall ruvo OS service");
    uninstall->LongHelp = "Remove the ruvo OS user service.";
    uninstall->Args = ArgsRule::NoArgs();
    uninstall->Run = [options](Command& c, const std::vector<std::string>&) { return RunUninstall(c, *options); };
    cmd->AddCommand(std::move(uninstall));

    auto status = std::make_unique<Command>("status", "Show ruvo service status");
    status->LongHelp = "Show whether the ruvo OS user service is installed and running.";
    status->Args = ArgsRule::NoArgs();
    status->Run = [options](Command& c, const std::vector<std::string>&) { return RunStatus(c, *options); };
    cmd->AddCommand(std::move(status));
    return cmd;
}

}  // namespace ruvo::cli
