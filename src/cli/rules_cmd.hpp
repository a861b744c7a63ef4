// `ruvo rules`: write the rules text into the instruction files of the
// assistants the user picks, asking before anything is replaced.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "rules/rules.hpp"

namespace ruvo::cli {

struct RulesCmdOptions {
    std::string WorkDir;  // empty: the current directory
    // The flags.
    std::vector<std::string> Tools;
    bool All = false;
    bool Print = false;
};

std::unique_ptr<Command> newRulesCmd(std::shared_ptr<RulesCmdOptions> options);

// With `print`, writes the rules text and stops. Otherwise the tools are all
// seven (`all`), the given IDs ("unknown tool: \"x\"" before anything is
// written), or the user's choice; each file is written in turn and reported.
Status runRules(Command& cmd, const std::string& workDir, const std::vector<std::string>& toolIDs, bool all,
                bool print);

// Writes one tool's file, asking first when one exists: overwriting a
// dedicated file without markers defaults to no, updating a marked section
// to yes. A declined question gives the Exists outcome.
Result<rules::WriteResult> writeToolRules(Command& cmd, const std::string& dir, std::string_view content,
                                          const rules::Tool& tool);

// "  Created: <path> (<name>)" and the like.
void printWriteResult(Command& cmd, const rules::WriteResult& result);

// The numbered list of tools and "Enter numbers (comma-separated) or
// \"all\": ". An empty answer selects nothing.
Result<std::vector<rules::Tool>> promptToolSelection(Command& cmd);

// Asks `question` with " [Y/n]: " or " [y/N]: ". When nothing can be read the
// answer is no, whatever the default.
bool promptYesNo(Command& cmd, std::string_view question, bool defaultYes);

}  // namespace ruvo::cli
