// `ruvo ignore`, and the gitignore offers `register` and `init` make: keep
// the `.ruvo` link out of version control through the global gitignore or
// the project's own .gitignore.
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "git/git_client.hpp"

namespace ruvo::cli {

// Empty members mean the defaults: the global gitignore git reads, the
// current directory, the real git client.
struct IgnoreOptions {
    std::string GlobalGitignorePath;
    std::string WorkDir;
    std::shared_ptr<git::GitClient> GitClient;
};

// The command; it skips the initialisation check, so it works before init.
std::unique_ptr<Command> newIgnoreCmd(std::shared_ptr<IgnoreOptions> options);

// Offers the global file, and when the user declines and the directory is in
// a git working tree, the project's .gitignore.
Status runIgnore(Command& cmd, const IgnoreOptions& options);

// Asks "Add .ruvo to the global gitignore (<path>)? [Y/n]: " unless the file
// already ignores .ruvo; appends the entry on yes.
Status promptAddToGlobalGitignore(Command& cmd, const std::string& globalPath);

// Unless the global file ignores .ruvo, offers to add it to
// <projectDir>/.gitignore; declining prints the warning box.
Status ensureRuvoIgnored(Command& cmd, const std::string& projectDir, const std::string& globalPath);

// The box that explains why .ruvo must not be committed.
void printRuvoIgnoreWarning(Command& cmd);

}  // namespace ruvo::cli
