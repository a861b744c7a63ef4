// The daemon as an OS user service.
//
// A Manager installs, removes, starts, stops and queries the per-user
// service that runs `ruvo daemon start` while the user is logged in. On
// Linux it writes a systemd user unit and drives `systemctl --user` through
// a CommandRunner, which tests replace or point at a fake systemctl.
//
// Each home directory gets its own service label (DeriveServiceLabel), so
// installations with different RUVO_HOME values coexist.
//
// Thread safety: a Manager is used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/subprocess.hpp"

namespace ruvo::service {

// What the service manager says about the service.
enum class Status { Unknown, Running, Stopped, NotInstalled, Failed };

// "unknown", "running", "stopped", "not installed", "failed".
std::string_view String(Status status);

// Runs an external program to its end. The default runs it from the search
// path with its standard error merged into the output.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Fails only when the program cannot be started or the context ended;
    // a non-zero exit is an outcome, not an error.
    virtual Result<util::CommandOutcome> Run(const util::Context& ctx, const std::string& program,
                                             const std::vector<std::string>& args) = 0;
};

std::shared_ptr<CommandRunner> NewCommandRunner();

// The service definition handed to the platform layer.
struct Config {
    std::string Name;         // the service label
    std::string DisplayName;  // label + " daemon"
    std::string Description;
    std::string Executable;
    std::vector<std::string> Arguments;
    bool UserService = true;
    bool RunAtLoad = true;
    std::string LogDirectory;  // empty: absent
    std::vector<std::pair<std::string, std::string>> Environment;
};

inline constexpr std::string_view kDescription = "ruvo - GitHub Issues as Local Files";

// Construction options; empty members mean the defaults.
struct ManagerOptions {
    std::string ExecutablePath;             // empty: the running executable
    std::string HomeDir;                    // the home directory in use; made absolute
    std::string DefaultHomeDir;             // empty: ~/.ruvo (nothing without a home directory)
    std::shared_ptr<CommandRunner> Runner;  // empty: NewCommandRunner()
    // Limit for each systemctl call.
    std::chrono::nanoseconds CommandTimeout = std::chrono::seconds(60);
};

class Manager {
public:
    virtual ~Manager() = default;
    // Registers the service; "failed to install service: %w".
    virtual ruvo::Status Install() = 0;
    // Removes it; "failed to uninstall service: %w".
    virtual ruvo::Status Uninstall() = 0;
    // Queries it; a missing service is NotInstalled and a failed one Failed,
    // neither an error. Other problems: "failed to get service status: %w".
    virtual Result<service::Status> Status() = 0;
    // "failed to start service: %w".
    virtual ruvo::Status Start() = 0;
    // "failed to stop service: %w".
    virtual ruvo::Status Stop() = 0;
};

// The manager for this platform. Fails with "failed to determine executable
// path: %w", "failed to resolve RUVO_HOME to absolute path: %w" or "failed
// to create service: %w".
Result<std::shared_ptr<Manager>> NewManager(const ManagerOptions& options = {});

// The definition NewManager hands to the platform layer.
Result<Config> BuildConfig(const ManagerOptions& options);

// The service label for a home directory: "ruvo" for the default home or a
// directory named .ruvo, "ruvo-<rest>" for a directory named .ruvo-<rest>,
// else "ruvo-" and eight hexadecimal digits of the path's SHA-256 digest.
std::string DeriveServiceLabel(std::string_view home, std::string_view defaultHome);

}  // namespace ruvo::service
