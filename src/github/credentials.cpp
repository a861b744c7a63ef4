/*
 * Turns a profile's credential settings into an object that yields a GitHub token, and runs the
 * diagnostics' static and live checks on a profile. GetCredentialsForProfile picks one of four
 * credential kinds from auth_method. The device_flow kind is built through a helper that first
 * validates the profile name. ProfileDiagnoser reports the first faulty field. CheckConnectivity
 * either reads a device_flow record directly or goes through GetCredentialsForProfile, then asks
 * GitHub who owns the token.
 */
#include "github/credentials.hpp"

#include <cstdlib>

#include "github/device_flow.hpp"
#include "github/user.hpp"
#include "util/errorf.hpp"
#include "util/subprocess.hpp"

namespace ruvo::github {

namespace {

// Shown in the diagnostics' hints; it names the same four methods that GetCredentialsForProfile
// and ValidateProfile accept.
constexpr const char* kValidMethods = "device_flow, token, token_command, env";

// Strips the same six white-space characters from both ends, and text made only of white space
// yields "". For "  abc\n", first is 2 and last is 4, so three characters remain: "abc".
std::string TrimSpace(std::string_view s) {
    constexpr const char* kSpace = " \t\n\r\v\f";
    const size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return "";
    const size_t last = s.find_last_not_of(kSpace);
    return std::string(s.substr(first, last - first + 1));
}

}  // namespace

Result<std::string> TokenCredentials::GetToken(const util::Context&) {
    if (token_.empty()) return Fail("token is empty");
    return token_;
}

// The variable is read on every call, so the next call sees any change to the environment. A
// variable that is set but empty counts as unset.
Result<std::string> EnvCredentials::GetToken(const util::Context&) {
    if (envVar_.empty()) return Fail("env_var is empty");
    const char* value = std::getenv(envVar_.c_str());
    if (value == nullptr || *value == '\0') return Fail(Errorf("environment variable {} is not set or empty", envVar_));
    return std::string(value);
}

Result<std::string> TokenCommandCredentials::GetToken(const util::Context& ctx) {
    if (command_.empty()) return Fail("token_command is empty");
    // Standard error is not shown, and neither it nor the output ever goes
    // into an error message: either may hold the token.
    // Cancelling kills the shell and whatever it started.
    auto outcome = util::RunCommandOutcome(ctx, "sh", {"-c", command_},
                                           util::RunOptions{.DiscardStderr = true, .OwnProcessGroup = true});
    // Fails here when the command could not be run or waited for. The next check covers a command
    // that ran but did not succeed, and only the description of how it ended goes into that
    // message.
    if (!outcome) return Fail(Wrap("token command failed", outcome.error()));
    if (!outcome->Success()) return Fail(Wrap("token command failed", Error(outcome->Describe())));
    // Trimming drops the trailing newline that most commands print.
    std::string token = TrimSpace(outcome->Output);
    if (token.empty()) return Fail("token command returned empty output");
    return token;
}

namespace {

// Shared by GetCredentialsForProfile and CheckConnectivity, so both reject the same profile names
// before a DeviceFlowCredentials is made.
Result<std::unique_ptr<DeviceFlowCredentials>> deviceFlowCredentials(const std::string& profile_name,
                                                                     std::shared_ptr<core::TokenStore> token_store) {
    // The name becomes the token store entry's name.
    if (auto st = config::ValidateProfileName(profile_name); !st) return Fail(st.error());
    return std::make_unique<DeviceFlowCredentials>(profile_name, std::move(token_store));
}

}  // namespace

// Method names are compared exactly, so case matters, and an empty auth_method ends as "unknown
// auth method: ". Only device_flow uses the profile name and the store; the other kinds drop them.
Result<std::unique_ptr<core::Credentials>> GetCredentialsForProfile(const std::string& profile_name,
                                                                    std::shared_ptr<core::TokenStore> token_store,
                                                                    const config::Profile& profile) {
    const config::Credentials& c = profile.Credentials;
    const std::string& method = c.AuthMethod;
    if (method == "env") {
        if (c.EnvVar.empty()) return Fail("env_var is required for auth_method 'env'");
        return std::make_unique<EnvCredentials>(c.EnvVar);
    }
    if (method == "token") {
        if (c.Token.empty()) return Fail("token is required for auth_method 'token'");
        return std::make_unique<TokenCredentials>(c.Token);
    }
    if (method == "device_flow") return deviceFlowCredentials(profile_name, std::move(token_store));
    if (method == "token_command") {
        if (c.TokenCommand.empty()) return Fail("token_command is required for auth_method 'token_command'");
        return std::make_unique<TokenCommandCredentials>(c.TokenCommand);
    }
    return Fail(Errorf("unknown auth method: {}", method));
}

// Checks run in order and only the first failure is returned: an unset method, then an unknown
// method, then the one field the method needs. device_flow has no field to check, so it reaches
// the passing result.
std::vector<core::DiagnosticResult> ProfileDiagnoser::ValidateProfile(const config::Profile& profile) const {
    const config::Credentials& c = profile.Credentials;
    const std::string& m = c.AuthMethod;
    if (m.empty()) {
        return {{false, "auth_method", "auth_method is not set",
                 fmt::format("Set auth_method in the profile. Valid methods: {}.", kValidMethods)}};
    }
    if (m != "device_flow" && m != "token" && m != "token_command" && m != "env") {
        return {{false, "auth_method", fmt::format("unknown auth_method {}", Quote(m)),
                 fmt::format("Valid methods: {}.", kValidMethods)}};
    }
    if (m == "token" && c.Token.empty()) {
        return {
            {false, "token", "token field is empty for auth_method 'token'", "Set the token field in the profile."}};
    }
    if (m == "token_command" && c.TokenCommand.empty()) {
        return {{false, "token_command", "token_command field is empty for auth_method 'token_command'",
                 "Set the token_command field in the profile."}};
    }
    if (m == "env" && c.EnvVar.empty()) {
        return {{false, "env_var", "env_var field is empty for auth_method 'env'",
                 "Set the env_var field in the profile."}};
    }
    return {{true, "auth_method", "", ""}};
}

Result<core::ConnectivityResult> ProfileDiagnoser::CheckConnectivity(
    const util::Context& ctx, const std::string& profile_name, const config::Profile& profile,
    std::shared_ptr<core::TokenStore> token_store) const {
    std::string token;
    // Every other method, including an unknown one, takes the else branch, and an unknown one
    // fails when the credentials are built.
    if (profile.Credentials.AuthMethod == "device_flow") {
        auto device = deviceFlowCredentials(profile_name, std::move(token_store));
        if (!device) return Fail(Wrap("failed to create credentials", device.error()));
        // A check must not start an authorisation that waits for the user,
        // nor spend the single-use refresh token the daemon relies on.
        StoredTokenCheck stored = (*device)->CheckStoredToken();
        switch (stored.State) {
            case StoredTokenCheck::Usability::Usable: token = std::move(stored.Token); break;
            // Reported as a result rather than a failure, with an empty login and the record's
            // reason.
            case StoredTokenCheck::Usability::Refreshable: return core::ConnectivityResult{"", stored.Reason};
            case StoredTokenCheck::Usability::Unusable:
                return Fail(Wrap("failed to get token",
                                 Error::Like(ErrNoUsableToken, "no usable stored token: " + stored.Reason)));
        }
    } else {
        // For token_command this runs the command once, under the same context.
        auto creds = GetCredentialsForProfile(profile_name, std::move(token_store), profile);
        if (!creds) return Fail(Wrap("failed to create credentials", creds.error()));
        auto got = (*creds)->GetToken(ctx);
        if (!got) return Fail(Wrap("failed to get token", got.error()));
        token = std::move(*got);
    }
    // The token is proven only when GitHub names its owner; this request's error is returned
    // without a wrapper.
    auto login = GetGitHubUsername(ctx, token);
    if (!login) return Fail(login.error());
    return core::ConnectivityResult{*login};
}

}  // namespace ruvo::github
