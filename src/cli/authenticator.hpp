// Who the user is on GitHub, for the commands that authorise them (`init`,
// `profile add`): an interface tests replace, and the device flow behind it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "cli/command.hpp"
#include "github/device_flow.hpp"
#include "util/error.hpp"

namespace ruvo::cli {

class Authenticator {
public:
    virtual ~Authenticator() = default;
    // Authorises the user; (token record, GitHub login). Errors are the
    // authoriser's own ("authentication failed: ...", "failed to get GitHub
    // username: ...").
    virtual Result<std::pair<github::GitHubTokenData, std::string>> Authenticate() = 0;
};

// DeviceFlowAuthenticator behind the interface.
class DeviceFlowAuthenticatorAdapter : public Authenticator {
public:
    explicit DeviceFlowAuthenticatorAdapter(github::DeviceFlowAuthenticator::Options options)
        : auth_(std::move(options)) {}
    Result<std::pair<github::GitHubTokenData, std::string>> Authenticate() override { return auth_.Authenticate(); }

private:
    github::DeviceFlowAuthenticator auth_;
};

// The default: GitHub's device flow with the browser opened, and the prompt
// and warnings on the command's output.
inline std::shared_ptr<Authenticator> DefaultAuthenticator(Command& cmd) {
    github::DeviceFlowAuthenticator::Options o;
    o.Auth.Flow.Out = &cmd.Out();
    o.Auth.Prompter = std::make_shared<github::DefaultUserPrompter>(true, &cmd.Out());
    return std::make_shared<DeviceFlowAuthenticatorAdapter>(std::move(o));
}

}  // namespace ruvo::cli
