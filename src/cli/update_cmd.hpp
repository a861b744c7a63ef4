// `ruvo update`: replace the executable with a newer release.
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "ipc/client.hpp"
#include "service/manager.hpp"
#include "util/context.hpp"
#include "util/http.hpp"

namespace ruvo::cli {

// Options of the update command; empty members mean the defaults.
struct UpdateCmdOptions {
    std::string CurrentVersion;                     // empty: the build's version
    std::string BinaryPath;                         // empty: the running executable
    std::shared_ptr<ipc::IPCExecutor> IPCExecutor;  // empty: a client for the default socket
    std::shared_ptr<util::HttpClient> HTTPClient;   // empty: the libcurl client
    std::string ReleasesURL;                        // empty: resolveReleasesURL()
    bool SkipDaemonRestart = false;
    // The user service that may run the daemon; empty: the one of the base
    // directory (see getServiceManager).
    std::shared_ptr<service::Manager> ServiceManager;
};

std::unique_ptr<Command> newUpdateCmd(std::shared_ptr<UpdateCmdOptions> options);

// The releases endpoint: RUVO_RELEASES_URL when set, else releases_url of
// the settings file, else the built-in one. "failed to resolve releases URL:
// %w" when the settings file cannot be loaded.
Result<std::string> resolveReleasesURL();

// The whole update; `targetVersion` empty means the latest.
Status runUpdate(Command& cmd, const UpdateCmdOptions& options, bool check, bool force,
                 const std::string& targetVersion);

// Stops a running daemon and waits until it is gone; returns whether one
// was running.
Result<bool> stopDaemonIfRunning(Command& cmd, const UpdateCmdOptions& options);

// The user service when it is installed and active (so it runs the daemon
// and would start another one after a daemon stopped behind its back);
// null otherwise, also when the service manager cannot tell.
std::shared_ptr<service::Manager> activeUserService(const UpdateCmdOptions& options);

// The options' executor, or a client for the default socket; null when no
// socket path can be determined.
std::shared_ptr<ipc::IPCExecutor> getUpdateIPCExecutor(const UpdateCmdOptions& options);

// Runs `<path> version` and checks that it answers like ruvo.
Status verifyBinary(const util::Context& ctx, const std::string& path);

// Starts `<path> daemon start` detached from this process.
Status startDaemon(const std::string& path);

}  // namespace ruvo::cli
