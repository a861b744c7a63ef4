// Shell completion scripts generated from the command tree.
#pragma once

#include <string>

#include "cli/command.hpp"

namespace ruvo::cli {

// Scripts that complete subcommand names and each command's flags.
std::string BashCompletion(Command& root);
std::string ZshCompletion(Command& root);
std::string FishCompletion(Command& root);

// The `completion` command with its bash, zsh and fish children.
std::unique_ptr<Command> NewCompletionCmd();
// The `help [command]` command.
std::unique_ptr<Command> NewHelpCmd();

}  // namespace ruvo::cli
