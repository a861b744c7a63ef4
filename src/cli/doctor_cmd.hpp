// `ruvo doctor`: one line per check of everything a user can get wrong (the
// three YAML files, profiles and credentials, project paths and links, the
// shadow store directory, polling settings, the daemon, the FUSE mount, the
// record of failed mount attempts), each with its outcome, what is wrong and
// what to do about it.
//
// Doctor only reads: it changes no file, sends the daemon nothing but a
// status request, and never starts an authorisation that waits for the user.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "config/profiles.hpp"
#include "core/credentials.hpp"
#include "ipc/client.hpp"
#include "util/context.hpp"

namespace ruvo::cli {

// How a provider's profiles are checked.
class ProfileDiagnoser {
public:
    virtual ~ProfileDiagnoser() = default;
    // Checks of the profile's settings that need no network.
    virtual std::vector<core::DiagnosticResult> ValidateProfile(const config::Profile& profile) const = 0;
    // An authenticated call to the provider: whose credentials these are, or
    // nothing, or an error.
    virtual Result<std::optional<core::ConnectivityResult>> CheckConnectivity(
        const util::Context& ctx, const std::string& profileName, const config::Profile& profile,
        std::shared_ptr<core::TokenStore> tokenStore) const = 0;
};

// {"github": the GitHub diagnoser}.
std::map<std::string, std::shared_ptr<ProfileDiagnoser>> defaultDiagnosers();

// Options of `doctor`; empty members mean the defaults.
struct DoctorCmdOptions {
    std::string ConfigPath;         // empty: ConfigPath()
    std::string ProfilesPath;       // empty: ProfilesPath()
    std::string ProjectsPath;       // empty: ProjectsPath()
    std::string SocketPath;         // empty: DefaultSocketPath()
    std::string MountAttemptsPath;  // empty: <base>/mount-attempts.json
    std::optional<std::map<std::string, std::shared_ptr<ProfileDiagnoser>>> Diagnosers;  // nullopt: defaults
    std::shared_ptr<core::TokenStore> TokenStore;                                        // empty: NewCoreTokenStore()
    std::shared_ptr<ipc::IPCExecutor> IPCExecutor;            // empty: a client for the socket
    std::function<bool(const std::string&)> MountRegistered;  // empty: IsMountRegistered
};

// One line of the report.
struct CheckResult {
    bool OK = false;
    std::string Name;
    std::string Detail;
    std::string Guide;
    friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

std::unique_ptr<Command> newDoctorCmd(std::shared_ptr<DoctorCmdOptions> options);

// Every check, in report order.
std::vector<CheckResult> runDoctorChecks(const DoctorCmdOptions& options);

// Runs the checks and prints the report in `format`; fails with the silent
// "doctor found issues" when a check failed.
Status runDoctor(Command& cmd, const DoctorCmdOptions& options, const std::string& format);

}  // namespace ruvo::cli
