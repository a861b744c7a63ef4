// The program's entry point and the root of the command tree.
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"

namespace ruvo::cli {

struct InitOptions;         // defined by the init command
struct RegisterCmdOptions;  // register_cmd.hpp

// Construction options of the root command; empty members mean defaults.
struct RootCmdOptions {
    InitOptions* InitOpts = nullptr;
    // Handed to `register`, which also runs when `ruvo` has no subcommand.
    std::shared_ptr<RegisterCmdOptions> RegisterOpts;
};

// The complete command tree.
std::unique_ptr<Command> newRootCmdWithOptions(const RootCmdOptions* options);

// True when the command or one of its ancestors carries skipInitCheck=true,
// or the command's own name is help or completion.
bool shouldSkipInitCheck(const Command& command);

// Asks whether to run init now; runs it on yes, fails otherwise.
Status promptInit(Command& command, InitOptions* initOptions);

// "ruvo version %s\ncommit: %s\nbuilt: %s\n"
std::string versionInfo();

// Runs the program; returns the process exit status.
int Main(int argc, char** argv);

}  // namespace ruvo::cli
