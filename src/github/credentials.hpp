// Credentials of a profile: how a GitHub token is obtained, and the checks
// the diagnostics run on a profile.
//
// A profile's credentials.auth_method chooses the kind:
//   token          the token written in the profile         (TokenCredentials)
//   env            the value of an environment variable      (EnvCredentials)
//   token_command  the output of `sh -c <command>`           (TokenCommandCredentials)
//   device_flow    a token from GitHub's OAuth device flow,  (DeviceFlowCredentials,
//                  kept in the token store under "github/<profile name>"   device_flow.hpp)
//
// Tokens never appear in an error message: a failing token command's output
// is not quoted, and its standard error is not shown.
//
// Thread safety: the three simple kinds hold no mutable state and may be
// called from any thread; a token command blocks its caller until it ends or
// the context ends (which kills it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/profiles.hpp"
#include "core/credentials.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace ruvo::github {

class TokenCredentials : public core::Credentials {
public:
    explicit TokenCredentials(std::string token) : token_(std::move(token)) {}
    // The token; "token is empty" when there is none.
    Result<std::string> GetToken(const util::Context& ctx) override;
    Status Refresh(const util::Context&) override { return Ok(); }

private:
    std::string token_;
};

class EnvCredentials : public core::Credentials {
public:
    explicit EnvCredentials(std::string env_var) : envVar_(std::move(env_var)) {}
    // The variable's value at the time of the call; "env_var is empty", or
    // "environment variable X is not set or empty".
    Result<std::string> GetToken(const util::Context& ctx) override;
    Status Refresh(const util::Context&) override { return Ok(); }

private:
    std::string envVar_;
};

class TokenCommandCredentials : public core::Credentials {
public:
    explicit TokenCommandCredentials(std::string command) : command_(std::move(command)) {}
    // Runs `sh -c <command>` anew on every call (no input, standard error
    // hidden, killed when `ctx` ends) and returns its output without leading
    // and trailing white space. Fails with "token_command is empty", "token
    // command failed: <how it ended>" or "token command returned empty output".
    Result<std::string> GetToken(const util::Context& ctx) override;
    Status Refresh(const util::Context&) override { return Ok(); }

private:
    std::string command_;
};

// The credentials object for a profile. The name and the store are used only
// by device_flow, whose name must be one safe path segment (it names the
// token store entry). Fails with "<field> is required for auth_method
// '<method>'" or "unknown auth method: <method>".
Result<std::unique_ptr<core::Credentials>> GetCredentialsForProfile(const std::string& profile_name,
                                                                    std::shared_ptr<core::TokenStore> token_store,
                                                                    const config::Profile& profile);

class ProfileDiagnoser {
public:
    // A static check of the credential fields: always exactly one result.
    std::vector<core::DiagnosticResult> ValidateProfile(const config::Profile& profile) const;

    // Builds the credentials, gets a token and asks GitHub whose it is.
    // A device_flow profile is judged by its stored record alone: never an
    // authorisation, never a refresh. An expired but refreshable record gives
    // a result with Unchecked set; a missing or unusable one fails with
    // "failed to get token: no usable stored token: <why>" (matching
    // ErrNoUsableToken). Other failures: "failed to create credentials:
    // ...", "failed to get token: ..." or the user request's error.
    Result<core::ConnectivityResult> CheckConnectivity(const util::Context& ctx, const std::string& profile_name,
                                                       const config::Profile& profile,
                                                       std::shared_ptr<core::TokenStore> token_store) const;
};

}  // namespace ruvo::github
