/*
 * Manages the `.ruvo` line in gitignore files. getGlobalGitignorePath asks `git config` for
 * core.excludesfile and otherwise falls back to the XDG or home-directory default.
 * containsRuvoEntry reads the file and scans its lines with HasEntry. addRuvoToGitignore uses
 * containsRuvoEntry first, so it appends only when the entry is absent.
 */
#include "git/gitignore.hpp"

#include "config/paths.hpp"
#include "util/context.hpp"
#include "util/file.hpp"
#include "util/strings.hpp"
#include "util/subprocess.hpp"
#include "util/errorf.hpp"

namespace ruvo::git {

namespace {

// Splits on '\n' and trims each line, so "build\n  .ruvo/ \n" matches on its second line. Using
// `<=` also checks a last line with no line feed; a trailing '\n' only adds an empty line, which
// never matches.
bool HasEntry(std::string_view text) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view line = util::TrimSpace(text.substr(pos, nl - pos));
        if (line == ".ruvo" || line == ".ruvo/") return true;
        pos = nl + 1;
    }
    return false;
}

}  // namespace

Result<std::string> getGlobalGitignorePath() {
    // A failed command, such as git missing or the key unset, is not an error here; it just falls
    // through to the defaults below.
    auto out =
        util::RunCommand(util::Context::Background(), "git", {"config", "--global", "--get", "core.excludesfile"},
                         util::RunOptions{.DiscardStderr = true});
    if (out) {
        const std::string value(util::TrimSpace(*out));
        if (!value.empty()) {
            const std::string home = config::HomeDir();
            // Only a leading "~/" is expanded. With no home directory the value comes back
            // unexpanded, still starting with "~/".
            if (value.starts_with("~/") && !home.empty()) return util::JoinPath(home, value.substr(2));
            return value;
        }
    }
    // git's own default: the XDG configuration directory when one is set.
    if (const std::string xdg = config::Getenv("XDG_CONFIG_HOME"); !xdg.empty()) {
        return util::JoinPath(xdg, "git/ignore");
    }
    const std::string home = config::HomeDir();
    if (home.empty()) return Fail(Wrap("failed to get home directory", Error("$HOME is not defined")));
    return util::JoinPath(home, ".config/git/ignore");
}

Result<bool> containsRuvoEntry(const std::string& path) {
    auto text = util::ReadFile(path);
    if (!text) {
        if (text.error().Is(ErrNotExist)) return false;
        return Fail(text.error());
    }
    return HasEntry(*text);
}

Status addRuvoToGitignore(const std::string& path) {
    // A read error other than a missing file stops the work before any directory is created.
    auto has = containsRuvoEntry(path);
    if (!has) return Fail(has.error());
    if (*has) return Ok();
    const std::string dir = util::DirName(path);
    if (auto s = util::MakeDirs(dir, 0755); !s) return Fail(Wrapf(s.error(), "failed to create directory {}", dir));
    std::string text;
    if (auto current = util::ReadFile(path)) {
        text = std::move(*current);
    } else if (!current.error().Is(ErrNotExist)) {
        return Fail(Wrapf(current.error(), "failed to read {}", path));
    }
    // Keeps the entry on its own line: "build" becomes "build\n.ruvo\n", and an empty or new file
    // becomes just ".ruvo\n".
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += kRuvoEntry;
    // An existing file keeps its mode; a new one is created 0644.
    if (auto s = util::WriteFile(path, text, 0644); !s) return Fail(Wrapf(s.error(), "failed to write {}", path));
    return Ok();
}

}  // namespace ruvo::git
