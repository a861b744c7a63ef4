// `ruvo init`: authorise with GitHub, store the token, write the three
// configuration files, offer the global gitignore entry and install the
// user service.
#pragma once

#include <memory>
#include <string>

#include "cli/authenticator.hpp"
#include "cli/command.hpp"
#include "cli/token_source.hpp"
#include "core/credentials.hpp"
#include "service/manager.hpp"

namespace ruvo::cli {

// Options of `init` (and of the initialisation prompt); empty members mean
// the defaults.
struct InitOptions {
    std::string ConfigDir;                              // empty: BasePath()
    std::shared_ptr<cli::Authenticator> Authenticator;  // empty: the device flow
    std::shared_ptr<core::TokenStore> TokenStore;       // empty: NewCoreTokenStore()
    bool SkipPrompt = false;                            // overwrite without asking
    std::string GlobalGitignorePath;                    // empty: getGlobalGitignorePath()
    std::shared_ptr<service::Manager> ServiceManager;   // empty: NewManager for configDir
    // A token the user brings instead of the device flow (the flags).
    TokenFlags Token;
    cli::UserLookup UserLookup;  // empty: GitHub's user request
};

// The command; `options` (may be null) must outlive it.
std::unique_ptr<Command> newInitCmd(InitOptions* options);

// The whole of `init`. Fails only before the configuration is written in
// full; the gitignore offer and the service only warn.
Status runInit(Command& cmd, const InitOptions& options);

}  // namespace ruvo::cli
