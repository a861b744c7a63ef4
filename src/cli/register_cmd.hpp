// `ruvo register` (and `ruvo` alone): register the current directory's git
// working tree as a project, link `.ruvo` into the mount, then offer the
// gitignore entry and the assistant rules. `project register <path>` shares
// the steps (see project_cmd.hpp).
//
// Registration only edits projects.yaml and the link; a running daemon picks
// the change up through its configuration watcher.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "config/profiles.hpp"
#include "git/git_client.hpp"

namespace ruvo::cli {

// Empty members mean the defaults: the standard projects and profiles files,
// the mount base from the settings, the current directory, the real git
// client, the global gitignore git reads.
struct RegisterCmdOptions {
    std::string ProjectsPath;
    std::string ProfilesPath;
    std::string MountBasePath;
    std::string WorkDir;
    std::shared_ptr<git::GitClient> GitClient;
    bool Force = false;  // --force
    std::string GlobalGitignorePath;
    std::string RemoteName;  // --remote-name
    std::string Profile;     // --profile
};

std::unique_ptr<Command> newRegisterCmd(std::shared_ptr<RegisterCmdOptions> options);

Status runRegister(Command& cmd, const RegisterCmdOptions& options);

// The GitHub remote to use: the one named `remoteName` ("remote \"x\" not
// found"), the only one, or the user's numbered choice.
Result<git::Remote> selectRemote(Command& cmd, const std::vector<git::Remote>& githubRemotes,
                                 const std::string& remoteName);

// The profile to use: the one named `profileName`, the only one, the
// default, or the user's numbered choice.
Result<std::string> selectProfile(Command& cmd, const config::ProfilesConfig& profiles, const std::string& profileName);

// Refuses a project name that is not one path segment ("", ".", "..", or
// holding "/"): the link's target would leave the mount.
Status validateProjectName(const std::string& name);

// Makes `linkPath` a link to `realPath` when the mount directory exists and
// returns the status line for the report. With the mount directory missing
// (the daemon is not running) no link is made, but a file or directory in the
// link's place is still refused: the daemon would never replace it.
Result<std::string> handleRegisterSymlink(const std::string& linkPath, const std::string& realPath);

// "Generate AI assistant rules? [Y/n]: "; anything but n or no runs the
// rules command for `dir`.
Status promptGenerateRules(Command& cmd, const std::string& dir);

}  // namespace ruvo::cli
