// A token the user brings, for the commands that create a profile (`init`,
// `profile add`): a personal access token read from standard input
// (`--with-token`), the name of an environment variable (`--token-env`) or a
// command that prints one (`--token-command`). The token is checked with
// GitHub's user request before anything is written, and the profile records
// how to get it again: a `token` profile holds the token itself (the
// profiles file is owner-only), `env` and `token_command` profiles hold only
// the variable's name or the command.
#pragma once

#include <functional>
#include <string>

#include "cli/command.hpp"
#include "config/profiles.hpp"
#include "util/error.hpp"

namespace ruvo::cli {

// The three flags; at most one is set (the flag group says so).
struct TokenFlags {
    bool WithToken = false;
    std::string TokenEnv;
    std::string TokenCommand;

    bool Any() const { return WithToken || !TokenEnv.empty() || !TokenCommand.empty(); }
    // Adds --with-token, --token-env and --token-command to `cmd` as one
    // mutually exclusive group; `this` must outlive the command.
    void Register(Command& cmd);
};

// Whose token is this: the GitHub login, or why GitHub would not say.
using UserLookup = std::function<Result<std::string>(const std::string& token)>;

// The default lookup: the user request against the configured API host.
UserLookup DefaultUserLookup();

struct BroughtToken {
    config::Credentials Credentials;  // what the profile records
    std::string Login;                // the GitHub login the token belongs to
};

// Obtains the token the flags name, checks it with `lookup` and returns the
// profile's credentials. From standard input the first line is read; on a
// terminal the user is asked for it with echo turned off. Errors: "failed
// to read token: ...", "no token given on standard input", the credential
// kind's own ("environment variable X is not set or empty", "token command
// failed: ..."), "failed to verify token: ...". The token never appears in
// any of them.
Result<BroughtToken> ObtainToken(Command& cmd, const TokenFlags& flags, const UserLookup& lookup);

// The advice given when the device flow has no OAuth client ID: bring a
// token instead. `command` is "init" or "profile add".
std::string NoClientIDAdvice(const std::string& command);

// Whether the device flow can run (an OAuth client ID is configured).
bool DeviceFlowConfigured();

}  // namespace ruvo::cli
