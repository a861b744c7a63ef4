// `ruvo profile` (list, add, remove): the authentication profiles of
// profiles.yaml and their tokens in the token store.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/authenticator.hpp"
#include "cli/command.hpp"
#include "cli/token_source.hpp"
#include "config/profiles.hpp"
#include "core/credentials.hpp"

namespace ruvo::cli {

// Options of `profile add`; empty members mean the defaults.
struct ProfileAddCmdOptions {
    std::string ProfilesPath;                           // empty: ProfilesPath()
    std::shared_ptr<cli::Authenticator> Authenticator;  // empty: the device flow
    std::shared_ptr<core::TokenStore> TokenStore;       // empty: NewCoreTokenStore()
    // empty: save to the profiles path
    std::function<Status(const config::ProfilesConfig&)> ProfilesSaver;
    cli::UserLookup UserLookup;  // empty: GitHub's user request
};

// Options of `profile remove`; empty members mean the defaults.
struct ProfileRemoveCmdOptions {
    std::string ProfilesPath;                      // empty: ProfilesPath()
    std::string ProjectsPath;                      // empty: ProjectsPath()
    std::shared_ptr<core::TokenStore> TokenStore;  // empty: NewCoreTokenStore()
};

// Options of the whole group.
struct ProfileCmdOptions {
    std::string ProfilesPath;  // for listing; empty: ProfilesPath()
    ProfileAddCmdOptions Add;
    ProfileRemoveCmdOptions Remove;
};

std::unique_ptr<Command> newProfileCmd(std::shared_ptr<ProfileCmdOptions> options);

Status runProfileList(Command& cmd, const std::string& profilesPath, const std::string& format);
// `name` empty: asked for after the authorisation. With a token the user
// brings (`token` set), no device flow runs and an empty `name` means the
// token's GitHub login.
Status runProfileAdd(Command& cmd, const ProfileAddCmdOptions& options, const std::string& name,
                     const TokenFlags& token = {});
Status runProfileRemove(Command& cmd, const ProfileRemoveCmdOptions& options, const std::string& name, bool force);

}  // namespace ruvo::cli
