/*
 * Builds the command tree. Before any command runs, the root's PersistentPreRun checks that ruvo
 * is initialized and offers to run init, unless the command or an ancestor opts out. Running
 * `ruvo` with no subcommand runs the register command's own Run with no arguments. Main hands the
 * arguments after the program name to the tree and maps success to exit status 0 and failure to 1.
 */
#include "cli/root.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "cli/build_info.hpp"
#include "cli/config_cmd.hpp"
#include "cli/daemon_cmd.hpp"
#include "cli/doctor_cmd.hpp"
#include "cli/ignore_cmd.hpp"
#include "cli/init_cmd.hpp"
#include "cli/profile_cmd.hpp"
#include "cli/project_cmd.hpp"
#include "cli/register_cmd.hpp"
#include "cli/rules_cmd.hpp"
#include "cli/service_cmd.hpp"
#include "cli/status_cmd.hpp"
#include "cli/test_auth.hpp"
#include "cli/update_cmd.hpp"
#include "config/paths.hpp"
#include "util/strings.hpp"

namespace ruvo::cli {

namespace {

constexpr const char* kNotInitialized = "ruvo is not initialized. Run 'ruvo init' first";

Status RunInit(Command& command, InitOptions* initOptions) {
    // A null InitOptions runs init with default-constructed options.
    return runInit(command, initOptions ? *initOptions : InitOptions{});
}

std::unique_ptr<Command> NewVersionCmd() {
    auto cmd = std::make_unique<Command>("version", "Print the version information");
    cmd->LongHelp = "Print the version number, commit hash, and build date of ruvo.";
    // version opts out of the initialization check, so it works before init.
    cmd->Annotations["skipInitCheck"] = "true";
    cmd->Run = [](Command& c, const std::vector<std::string>&) -> Status {
        c.Out() << versionInfo();
        return Ok();
    };
    return cmd;
}

}  // namespace

std::string versionInfo() {
    return fmt::format("ruvo version {}\ncommit: {}\nbuilt: {}\n", kVersion, kCommit, kBuildTime);
}

bool shouldSkipInitCheck(const Command& command) {
    // Walks from the command up through Parent() to the root, so an annotation on a group covers
    // all of its subcommands.
    for (const Command* c = &command; c != nullptr; c = c->Parent()) {
        auto it = c->Annotations.find("skipInitCheck");
        if (it != c->Annotations.end() && it->second == "true") return true;
    }
    const std::string name = command.Name();
    return name == "help" || name == "completion";
}

Status promptInit(Command& command, InitOptions* initOptions) {
    command.Out() << "ruvo is not initialized. Run 'ruvo init' to set up? [y/N]: ";
    command.Out().flush();
    std::string line;
    std::getline(command.In(), line);
    // An empty failed read and any answer other than y or yes both fail with kNotInitialized;
    // "YES" or " y " are accepted after lowering and trimming.
    if (line.empty() && command.In().fail()) return Fail(kNotInitialized);
    const std::string answer(util::TrimSpace(util::ToLower(line)));
    if (answer != "y" && answer != "yes") return Fail(kNotInitialized);
    command.Out() << "\n";
    return RunInit(command, initOptions);
}

std::unique_ptr<Command> newRootCmdWithOptions(const RootCmdOptions* options) {
    RootCmdOptions opts = options ? *options : RootCmdOptions{};
    auto root = std::make_unique<Command>("ruvo", "ruvo is a FUSE filesystem for GitHub issues");
    root->LongHelp =
        "ruvo is a FUSE filesystem for GitHub issues and projects.\n\nIt allows you to mount GitHub issues as a "
        "local filesystem,\nmaking it easy to view and navigate issues using standard file tools.\n\nWhen run "
        "without arguments in a Git repository with a GitHub remote,\nruvo will register the current directory as "
        "a project.";
    root->Args = ArgsRule::NoArgs();
    root->Version = versionInfo();
    // The lambda copies the InitOptions pointer, so the object it points to must outlive the tree.
    root->PersistentPreRun = [initOpts = opts.InitOpts](Command& cmd) -> Status {
        if (shouldSkipInitCheck(cmd)) return Ok();
        if (config::IsInitialized()) return Ok();
        return promptInit(cmd, initOpts);
    };
    root->AddCommand(newInitCmd(opts.InitOpts));
    root->AddCommand(NewVersionCmd());
    root->AddCommand(newConfigCmd(""));
    root->AddCommand(newProfileCmd(nullptr));
    // `ruvo` alone registers the current directory, as `ruvo register` with
    // its flags at their defaults.
    Command& reg = root->AddCommand(newRegisterCmd(opts.RegisterOpts));
    // reg refers to the command owned by root's tree; the lambda holds it by reference, which
    // stays valid as long as root lives.
    root->Run = [&reg](Command&, const std::vector<std::string>&) { return reg.Run(reg, {}); };
    root->AddCommand(newUnregisterCmd(nullptr));
    root->AddCommand(newRefreshCmd(nullptr));
    root->AddCommand(newProjectCmd(nullptr));
    root->AddCommand(newStatusCmd(nullptr));
    root->AddCommand(newDaemonCmd(nullptr));
    root->AddCommand(newIgnoreCmd(nullptr));
    root->AddCommand(newRulesCmd(nullptr));
    root->AddCommand(newServiceCmd(nullptr));
    root->AddCommand(newDoctorCmd(nullptr));
    root->AddCommand(newUpdateCmd(nullptr));
    AddDefaultCommands(*root);
    return root;
}

int Main(int argc, char** argv) {
    // The device-flow test runs before, and outside, the command tree.
    if (argc > 1 && std::string_view(argv[1]) == "test-auth") return runTestAuth(std::cout, std::cerr, nullptr);
    // argv[0], the program name, is dropped.
    std::vector<std::string> args(argv + 1, argv + argc);
    auto root = newRootCmdWithOptions(nullptr);
    // Execute's result is tested as a boolean: success gives 0, failure gives 1.
    return root->Execute(args) ? 0 : 1;
}

}  // namespace ruvo::cli
