// `ruvo daemon start|stop|status`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "ipc/client.hpp"
#include "util/context.hpp"

namespace ruvo::cli {

// Options shared by the three subcommands; empty members mean defaults.
struct DaemonCmdOptions {
    std::string SocketPath;                                    // empty: DefaultSocketPath()
    std::string ConfigPath;                                    // settings file for start; empty: the default
    bool Debug = false;                                        // the --debug flag of start
    std::shared_ptr<ipc::IPCExecutor> IPCExecutor;             // instead of a new client
    std::function<Status(const util::Context&)> DaemonRunner;  // instead of the real daemon
};

std::unique_ptr<Command> newDaemonCmd(std::shared_ptr<DaemonCmdOptions> options);

// The executor to use: the injected one, else a client for the socket with
// the 10-second timeout.
Result<std::shared_ptr<ipc::IPCExecutor>> getIPCExecutor(const DaemonCmdOptions& options);

// The five status lines.
std::string FormatDaemonStatus(const ipc::DaemonStatusPayload& status);

}  // namespace ruvo::cli
