/*
 * Carries out the gitignore offers that keep the .ruvo link out of version control. runIgnore
 * finds the global gitignore path, offers the global entry through promptAddToGlobalGitignore,
 * then reads the global file again to learn the user's choice. Only when .ruvo is still not
 * ignored there, and the directory is a git repository, does it hand over to ensureRuvoIgnored for
 * the project's .gitignore. Every step asks git::containsRuvoEntry before writing, so an entry
 * already present is reported rather than appended a second time. Declining the project offer
 * prints the box from printRuvoIgnoreWarning.
 */
#include "cli/ignore_cmd.hpp"

#include <ostream>

#include <fmt/format.h>

#include "cli/prompt.hpp"
#include "git/gitignore.hpp"
#include "util/file.hpp"

namespace ruvo::cli {

// Every row is padded to kWidth columns so the right border lines up. The padding is computed from
// text.size(), a byte count, which equals the column count because every row's text is ASCII.
void printRuvoIgnoreWarning(Command& cmd) {
    constexpr int kWidth = 62;  // inside the borders
    std::string rule;
    // The rule is built by repetition because "═" is several bytes in UTF-8, and std::string(n, c)
    // can only repeat a single char.
    for (int i = 0; i < kWidth; ++i) rule += "═";
    auto line = [&](std::string_view text) {
        return fmt::format("║{}{}║\n", text, std::string(kWidth - text.size(), ' '));
    };
    // Non-empty rows get a one-space left margin; an empty row stays empty and becomes a blank
    // bordered line.
    auto content = [&](std::string_view text) { return line(text.empty() ? "" : " " + std::string(text)); };
    std::string out = "\n";
    out += "╔" + rule + "╗\n";
    // 27 + 7 + 28 = 62, so the title row fills kWidth exactly.
    out += line(std::string(27, ' ') + "WARNING" + std::string(28, ' '));
    out += "╠" + rule + "╣\n";
    out += content("");
    out += content(".ruvo is a symlink to the ruvo mount point.");
    out += content("If committed to version control:");
    out += content("");
    out += content("  - The symlink target may not exist on other machines,");
    out += content("    causing broken references in the repository.");
    out += content("  - If the mount is active, a large number of unrelated");
    out += content("    files (GitHub issues) could be staged for commit.");
    out += content("");
    out += content("Run 'ruvo ignore' to add .ruvo to gitignore at any time.");
    out += "╚" + rule + "╝\n";
    out += "\n";
    cmd.Out() << out;
}

// A failed read of the global file fails the command before anything is asked.
Status promptAddToGlobalGitignore(Command& cmd, const std::string& globalPath) {
    auto has = git::containsRuvoEntry(globalPath);
    if (!has) return Fail(Wrap("failed to check global gitignore", has.error()));
    if (*has) {
        cmd.Out() << fmt::format(".ruvo is already in the global gitignore ({}).\n", globalPath);
        return Ok();
    }
    cmd.Out() << fmt::format("Add .ruvo to the global gitignore ({})? [Y/n]: ", globalPath);
    const InputLine answer = ReadInputLine(cmd);
    // When nothing could be read, the command fails instead of taking the silence as yes.
    if (answer.Nothing) return Fail(InputError(answer));
    const std::string a = NormalizeAnswer(answer.Text);
    // Only n or no, after NormalizeAnswer, declines. Every other answer adds the entry, as the
    // capital Y in the prompt promises.
    if (a == "n" || a == "no") return Ok();
    if (auto s = git::addRuvoToGitignore(globalPath); !s) {
        return Fail(Wrap("failed to add .ruvo to global gitignore", s.error()));
    }
    cmd.Out() << fmt::format("Added .ruvo to {}\n", globalPath);
    return Ok();
}

// The global file is checked first, so callers other than runIgnore can use this directly and get
// no prompt when the global entry already covers every repository.
Status ensureRuvoIgnored(Command& cmd, const std::string& projectDir, const std::string& globalPath) {
    auto global = git::containsRuvoEntry(globalPath);
    if (!global) return Fail(Wrap("failed to check global gitignore", global.error()));
    if (*global) return Ok();
    const std::string projectFile = util::JoinPath(projectDir, ".gitignore");
    auto has = git::containsRuvoEntry(projectFile);
    if (!has) return Fail(Wrap("failed to check project .gitignore", has.error()));
    if (*has) {
        cmd.Out() << fmt::format(".ruvo is already in the project .gitignore ({}).\n", projectFile);
        return Ok();
    }
    cmd.Out() << fmt::format("Add .ruvo to the project .gitignore ({})? [Y/n]: ", projectFile);
    const InputLine answer = ReadInputLine(cmd);
    if (answer.Nothing) return Fail(InputError(answer));
    const std::string a = NormalizeAnswer(answer.Text);
    // Declining is not an error: the warning is shown and the command still succeeds.
    if (a == "n" || a == "no") {
        printRuvoIgnoreWarning(cmd);
        return Ok();
    }
    if (auto s = git::addRuvoToGitignore(projectFile); !s) {
        return Fail(Wrap("failed to add .ruvo to project .gitignore", s.error()));
    }
    cmd.Out() << fmt::format("Added .ruvo to {}\n", projectFile);
    return Ok();
}

Status runIgnore(Command& cmd, const IgnoreOptions& options) {
    std::string globalPath = options.GlobalGitignorePath;
    if (globalPath.empty()) {
        auto p = git::getGlobalGitignorePath();
        if (!p) return Fail(Wrap("failed to determine global gitignore path", p.error()));
        globalPath = *p;
    }
    if (auto s = promptAddToGlobalGitignore(cmd, globalPath); !s) return s;
    // The prompt returns Ok whether the user accepted or declined, so only the file itself tells
    // which.
    auto has = git::containsRuvoEntry(globalPath);
    if (!has) return Fail(Wrap("failed to re-check global gitignore", has.error()));
    // A global entry covers every repository, so the project's .gitignore needs nothing.
    if (*has) return Ok();

    std::string dir = options.WorkDir;
    if (dir.empty()) {
        auto cwd = CurrentDir();
        if (!cwd) return Fail(cwd.error());
        dir = *cwd;
    }
    std::shared_ptr<git::GitClient> client = options.GitClient;
    if (!client) client = std::make_shared<git::RealGitClient>();
    // Outside a git working tree there is no project .gitignore to offer, and the command ends
    // successfully.
    if (!client->IsRepository(dir)) return Ok();
    return ensureRuvoIgnored(cmd, dir, globalPath);
}

std::unique_ptr<Command> newIgnoreCmd(std::shared_ptr<IgnoreOptions> options) {
    // A null options pointer is replaced by defaults. The lambda holds the shared pointer, which
    // keeps the options alive as long as the command exists.
    if (!options) options = std::make_shared<IgnoreOptions>();
    auto cmd = std::make_unique<Command>("ignore", "Add .ruvo to gitignore");
    cmd->LongHelp =
        "Add .ruvo to gitignore to prevent it from being tracked by version control.\n\nThis command will:\n"
        "1. Check if .ruvo is already in the global gitignore\n2. If not, offer to add it to the global gitignore\n"
        "3. If the current directory is a Git repository and .ruvo is not globally ignored,\n"
        "   offer to add it to the project's .gitignore";
    cmd->Args = ArgsRule::NoArgs();
    // This annotation lets the command run before `ruvo init` has written any configuration.
    cmd->Annotations["skipInitCheck"] = "true";
    cmd->Run = [options](Command& c, const std::vector<std::string>&) { return runIgnore(c, *options); };
    return cmd;
}

}  // namespace ruvo::cli
