/*
 * Implements `ruvo rules` in four steps. It first settles which assistant tools to write for: the
 * --print shortcut, every tool with --all, the IDs given to --tool, or an interactive numbered
 * menu. For each tool in turn, writeToolRules reads any existing file and asks a yes/no question
 * before replacing it, and printWriteResult prints one report line. The menu, the help text, the
 * completion list and the unknown-tool message all list tools in rules::Registry order.
 * newRulesCmd binds the flags to a shared RulesCmdOptions that the Run lambda reads after parsing
 * has filled it.
 */
#include "cli/rules_cmd.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "cli/prompt.hpp"
#include "util/file.hpp"

namespace ruvo::cli {

namespace {

// "claude-code, copilot, ...": the IDs --tool accepts, in registry order.
std::string ToolIDList() {
    std::string out;
    // Puts a separator before each ID after the first, so three IDs give "a, b, c" and an empty
    // registry gives an empty string.
    for (const auto& t : rules::Registry()) out += (out.empty() ? "" : ", ") + t.ID;
    return out;
}

}  // namespace

bool promptYesNo(Command& cmd, std::string_view question, bool defaultYes) {
    cmd.Out() << question << (defaultYes ? " [Y/n]: " : " [y/N]: ");
    const InputLine line = ReadInputLine(cmd);
    // Input that cannot be read counts as no even when yes is the default, so a question nobody
    // can answer declines.
    if (line.Nothing) return false;
    const std::string a = NormalizeAnswer(line.Text);
    // The answer is compared after NormalizeAnswer. With a yes default only "n" or "no" declines,
    // so a bare Enter accepts; with a no default only "y" or "yes" accepts.
    if (defaultYes) return a != "n" && a != "no";
    return a == "y" || a == "yes";
}

Result<std::vector<rules::Tool>> promptToolSelection(Command& cmd) {
    const auto& registry = rules::Registry();
    std::string out = "Select tools to generate rules for:\n";
    // Menu numbers are 1-based positions in the registry; the parsing below maps n back to
    // registry[n - 1].
    for (size_t i = 0; i < registry.size(); ++i) {
        out += fmt::format("  {}) {} ({})\n", i + 1, registry[i].Name, registry[i].Path);
    }
    out += "Enter numbers (comma-separated) or \"all\": ";
    cmd.Out() << out;
    const InputLine line = ReadInputLine(cmd);
    // Unlike promptYesNo, failing to read here is an error rather than an empty choice.
    if (line.Nothing) return Fail(InputError(line));
    const std::string answer = TrimSpace(line.Text);
    // "all" selects the whole registry only when it is the entire answer, not one comma-separated
    // piece among others.
    if (NormalizeAnswer(answer) == "all") return registry;

    std::vector<rules::Tool> chosen;
    std::vector<long long> seen;
    size_t pos = 0;
    // The <= lets the piece after the last comma be read. For "2, ,3", the pieces are "2", then a
    // blank piece that is skipped, then "3", after which pos becomes 6 and the loop ends. An empty
    // answer yields one empty piece and an empty selection.
    while (pos <= answer.size()) {
        size_t comma = answer.find(',', pos);
        if (comma == std::string::npos) comma = answer.size();
        const std::string piece = TrimSpace(std::string_view(answer).substr(pos, comma - pos));
        pos = comma + 1;
        if (piece.empty()) continue;
        const auto n = ParseDecimal(piece);
        // One bad piece fails the whole selection, even after valid ones; with a registry of
        // seven, "8" or "x" gives "invalid selection: 8" or "invalid selection: x".
        if (!n || *n < 1 || *n > static_cast<long long>(registry.size())) {
            return Fail(fmt::format("invalid selection: {}", piece));
        }
        // Repeats are dropped and order is kept, so "3,1,3" yields tool 3 then tool 1.
        if (std::find(seen.begin(), seen.end(), *n) != seen.end()) continue;
        seen.push_back(*n);
        chosen.push_back(registry[static_cast<size_t>(*n - 1)]);
    }
    return chosen;
}

Result<rules::WriteResult> writeToolRules(Command& cmd, const std::string& dir, std::string_view content,
                                          const rules::Tool& tool) {
    const std::string path = util::JoinPath(dir, tool.Path);
    // Returned whenever the user declines; it reuses the Exists outcome, which printWriteResult
    // shows as Skipped.
    const rules::WriteResult skipped{tool, path, rules::Outcome::Exists};
    // A failed read is handled like a missing file, so the tool is written without any question.
    auto existing = util::ReadFile(path);
    if (existing) {
        const bool marked = rules::HasMarkers(*existing);
        // A dedicated file without markers is replaced only after an explicit yes, through
        // WriteDedicated with its third argument true, where the other path passes false.
        if (tool.Mode == rules::WriteMode::Dedicated && !marked) {
            if (!promptYesNo(cmd, fmt::format("{} already exists. Overwrite?", tool.Path), false)) return skipped;
            return rules::WriteDedicated(dir, content, true, tool);
        }
        // A marked file, dedicated or shared, has its marked section updated, so this question
        // defaults to yes.
        if (marked) {
            if (!promptYesNo(cmd, fmt::format("Update ruvo rules in {}?", tool.Path), true)) return skipped;
        }
    }
    // Reached when there is no file, the read failed, an update was accepted, or a shared file has
    // no markers yet; that last case is written without asking.
    return rules::WriteRules(dir, content, false, tool);
}

void printWriteResult(Command& cmd, const rules::WriteResult& result) {
    // Stays "Skipped" for any outcome the switch does not list.
    const char* label = "Skipped";
    switch (result.Outcome) {
        case rules::Outcome::Created: label = "Created"; break;
        case rules::Outcome::Updated: label = "Updated"; break;
        case rules::Outcome::Overwritten: label = "Overwritten"; break;
        case rules::Outcome::Appended: label = "Appended"; break;
        case rules::Outcome::Exists: label = "Skipped"; break;
    }
    cmd.Out() << fmt::format("  {}: {} ({})\n", label, result.FilePath, result.Tool.Name);
}

Status runRules(Command& cmd, const std::string& workDir, const std::vector<std::string>& toolIDs, bool all,
                bool print) {
    if (print) {
        cmd.Out() << rules::rulesContent;
        return Ok();
    }
    std::string dir = workDir;
    if (dir.empty()) {
        auto cwd = CurrentDir();
        if (!cwd) return Fail(cwd.error());
        dir = *cwd;
    }

    std::vector<rules::Tool> tools;
    if (all) {
        // --all, --tool and --print are mutually exclusive, so at most one of these branches is
        // driven by a flag.
        tools = rules::Registry();
    } else if (!toolIDs.empty()) {
        for (const auto& id : toolIDs) {
            const rules::Tool* t = rules::FindByID(id);
            // Every ID is looked up before any file is written, so one unknown ID writes nothing;
            // the message quotes the ID and lists the valid ones.
            if (t == nullptr) return Fail(fmt::format("unknown tool: {} (tool IDs: {})", Quote(id), ToolIDList()));
            tools.push_back(*t);
        }
    } else {
        auto chosen = promptToolSelection(cmd);
        if (!chosen) return Fail(chosen.error());
        // An empty menu answer is reported and ends the command successfully without writing
        // anything.
        if (chosen->empty()) {
            cmd.Out() << "No tools selected.\n";
            return Ok();
        }
        tools = std::move(*chosen);
    }

    for (const auto& tool : tools) {
        auto result = writeToolRules(cmd, dir, rules::rulesContent, tool);
        // The first failed write stops the loop; tools handled before it keep their files and
        // report lines.
        if (!result) return Fail(result.error());
        printWriteResult(cmd, *result);
    }
    cmd.Out() << "\nFeel free to edit the generated files to customize the rules for your project.\n";
    return Ok();
}

namespace {

// One --tool value may name several tools separated by commas.
std::vector<std::string> SplitToolIDs(const std::vector<std::string>& values) {
    std::vector<std::string> ids;
    for (const auto& v : values) {
        // An empty flag value adds nothing, unlike an empty piece between commas.
        if (v.empty()) continue;
        size_t pos = 0;
        // Same <= loop as the menu parser, but the pieces are not trimmed or skipped: "a," gives
        // "a" and "", and "a, b" gives "a" and " b", and all of them reach runRules as IDs.
        while (pos <= v.size()) {
            size_t comma = v.find(',', pos);
            if (comma == std::string::npos) comma = v.size();
            ids.push_back(v.substr(pos, comma - pos));
            pos = comma + 1;
        }
    }
    return ids;
}

}  // namespace

std::unique_ptr<Command> newRulesCmd(std::shared_ptr<RulesCmdOptions> options) {
    // A null pointer gets default options, so WorkDir is empty and runRules uses the current
    // directory.
    if (!options) options = std::make_shared<RulesCmdOptions>();
    auto cmd = std::make_unique<Command>("rules", "Generate AI assistant rules for .ruvo directory");
    cmd->LongHelp =
        "Generate rules files that teach AI coding assistants how to read the GitHub issues\n"
        "in the .ruvo directory.\n\n"
        "Assistants with a rules directory get a file of their own; for assistants that share\n"
        "one instruction file, the rules are added between ruvo markers, so running the\n"
        "command again updates only that section.\n\n"
        "Tool IDs for --tool:\n" +
        [] {
            std::string rows;
            // {:<13} pads each ID to 13 columns so the names line up; a longer ID pushes its name
            // to the right.
            for (const auto& t : rules::Registry()) rows += fmt::format("  {:<13}{} ({})\n", t.ID, t.Name, t.Path);
            // The registry must not be empty here, since pop_back on an empty string is undefined
            // behaviour; this drops the last row's newline.
            rows.pop_back();
            return rows;
        }();
    cmd->Example =
        "  # Choose the assistants interactively\n  ruvo rules\n\n"
        "  # Write the rules for two assistants\n  ruvo rules --tool claude-code,cursor\n\n"
        "  # Write the rules for every supported assistant\n  ruvo rules --all\n\n"
        "  # Show the rules text\n  ruvo rules --print";
    cmd->Args = ArgsRule::NoArgs();
    cmd->StringListFlag("tool", 0, "Tool ID to generate rules for (can be specified multiple times)", &options->Tools);
    cmd->BoolFlag("all", 0, "Generate rules for all supported tools", &options->All);
    cmd->BoolFlag("print", 0, "Print rules content to stdout", &options->Print);
    cmd->MarkFlagsMutuallyExclusive({"tool", "all", "print"});
    std::string ids;
    // Space-separated, unlike ToolIDList's comma list, and stored as the completion annotation for
    // --tool.
    for (const auto& t : rules::Registry()) ids += (ids.empty() ? "" : " ") + t.ID;
    cmd->Annotations["completion:--tool"] = ids;
    // The lambda shares options with the flag bindings, so it sees the values parsing stored
    // before Run is called.
    cmd->Run = [options](Command& c, const std::vector<std::string>&) {
        return runRules(c, options->WorkDir, SplitToolIDs(options->Tools), options->All, options->Print);
    };
    return cmd;
}

}  // namespace ruvo::cli
