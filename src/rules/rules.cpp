/*
 * Writes the rules text into an assistant's instruction file by creating it, replacing its marked
 * section, overwriting it or appending to it. WriteRules dispatches on the tool's mode. Both
 * writers first read the file through ReadExisting, then let CreateOrUpdate handle the missing and
 * marked cases. They fall through to their own behaviour only for a file that exists without
 * markers. Rewrites pass the existing permission bits from fileMode. The Registry table is built
 * once on first use and returned by reference, so pointers from FindByID stay valid for the life
 * of the program.
 */
#include "rules/rules.hpp"

#include <sys/stat.h>

#include "util/file.hpp"
#include "util/errorf.hpp"

namespace ruvo::rules {

namespace {

// A file's content, or `missing` when it does not exist.
struct Existing {
    // Tells a missing file from an empty one: both have empty Text, but only a missing file gets
    // created.
    bool Missing = false;
    std::string Text;
};

Result<Existing> ReadExisting(const std::string& path) {
    auto text = util::ReadFile(path);
    if (text) return Existing{false, std::move(*text)};
    // Only a not-exist error becomes Missing; any other read failure is returned wrapped, and
    // nothing is written.
    if (text.error().Is(ErrNotExist)) return Existing{true, ""};
    return Fail(Wrapf(text.error(), "failed to read {}", path));
}

Status Create(const std::string& path, std::string_view content) {
    const std::string dir = util::DirName(path);
    // Parent directories are made first because a dedicated path such as .claude/rules/ruvo.md may
    // sit in directories that do not exist yet.
    if (auto s = util::MakeDirs(dir, 0755); !s) return Fail(Wrapf(s.error(), "failed to create directory {}", dir));
    if (auto s = util::WriteFile(path, content, 0644); !s) return Fail(Wrapf(s.error(), "failed to write {}", path));
    return Ok();
}

// Rewrites an existing file in place: it keeps its permission bits, and a
// symbolic link (a shared instruction file linked under two names) stays one.
Status Rewrite(const std::string& path, std::string_view content) {
    // fileMode falls back to 0644 when the file cannot be stat'ed.
    if (auto s = util::WriteFile(path, content, fileMode(path)); !s) {
        return Fail(Wrapf(s.error(), "failed to write {}", path));
    }
    return Ok();
}

// What both modes do alike: a missing file is created with `content`, a file
// with both markers gets its section replaced. False when neither applies
// (the file exists without markers) and `result` is unchanged.
Result<bool> CreateOrUpdate(WriteResult& result, const Existing& existing, std::string_view content) {
    // Missing is tested first because a missing file's Text is empty and would fail HasMarkers
    // anyway.
    if (existing.Missing) {
        if (auto s = Create(result.FilePath, content); !s) return Fail(s.error());
        result.Outcome = Outcome::Created;
        return true;
    }
    if (HasMarkers(existing.Text)) {
        // Only the first marked section is replaced; a second one further on stays as it is.
        if (auto s = Rewrite(result.FilePath, replaceMarkerSection(existing.Text, content)); !s) return Fail(s.error());
        result.Outcome = Outcome::Updated;
        return true;
    }
    // False means the file exists without markers; result.Outcome is still Exists, which the
    // callers rely on.
    return false;
}

}  // namespace

const std::vector<Tool>& Registry() {
    static const std::vector<Tool> tools = {
        {"claude-code", "Claude Code", ".claude/rules/ruvo.md", WriteMode::Dedicated},
        {"copilot", "GitHub Copilot", ".github/copilot-instructions.md", WriteMode::Append},
        {"cursor", "Cursor", ".cursor/rules/ruvo.md", WriteMode::Dedicated},
        {"windsurf", "Windsurf", ".windsurf/rules/ruvo.md", WriteMode::Dedicated},
        {"cline", "Cline", ".clinerules/ruvo.md", WriteMode::Dedicated},
        {"aider", "Aider", "CONVENTIONS.md", WriteMode::Append},
        {"agents-md", "AGENTS.md", "AGENTS.md", WriteMode::Append},
    };
    return tools;
}

const Tool* FindByID(std::string_view id) {
    for (const auto& t : Registry()) {
        if (t.ID == id) return &t;
    }
    return nullptr;
}

bool HasMarkers(std::string_view text) {
    // Each marker is looked up on its own, so their order is not checked here.
    return text.find(kBeginMarker) != std::string_view::npos && text.find(kEndMarker) != std::string_view::npos;
}

std::string replaceMarkerSection(std::string_view existing, std::string_view content) {
    const size_t begin = existing.find(kBeginMarker);
    if (begin == std::string_view::npos) return std::string(existing);
    // The search starts past the begin marker, so an end marker that comes before it is ignored.
    const size_t end = existing.find(kEndMarker, begin + kBeginMarker.size());
    if (end == std::string_view::npos) return std::string(existing);
    size_t after = end + kEndMarker.size();
    // Example: "A\n<begin>\nold\n<end>\nB" with content ending in a line feed becomes "A\n" +
    // content + "B". Consuming that one line feed keeps blank lines from piling up on each
    // rewrite.
    if (after < existing.size() && existing[after] == '\n') ++after;
    std::string out(existing.substr(0, begin));
    out += content;
    out += existing.substr(after);
    return out;
}

mode_t fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0644;
    // The mask keeps only the read, write and execute bits for user, group and others, dropping
    // the file type and the setuid, setgid and sticky bits.
    return st.st_mode & 0777;
}

Result<WriteResult> WriteRules(const std::string& dir, std::string_view content, bool overwrite, const Tool& tool) {
    switch (tool.Mode) {
        case WriteMode::Append: return WriteAppend(dir, content, tool);
        case WriteMode::Dedicated: return WriteDedicated(dir, content, overwrite, tool);
    }
    // Reached only for a value outside the enum, since both cases return.
    return Fail(Errorf("unknown write mode: {}", static_cast<int>(tool.Mode)));
}

Result<WriteResult> WriteDedicated(const std::string& dir, std::string_view content, bool overwrite, const Tool& tool) {
    // Exists is the starting outcome, which is the answer whenever nothing gets written.
    WriteResult result{tool, util::JoinPath(dir, tool.Path), Outcome::Exists};
    auto existing = ReadExisting(result.FilePath);
    if (!existing) return Fail(existing.error());
    auto done = CreateOrUpdate(result, *existing, content);
    if (!done) return Fail(done.error());
    if (*done) return result;
    // Without overwrite, an unmarked file at the dedicated path is left untouched and reported as
    // Exists.
    if (!overwrite) return result;
    // Overwrite replaces the whole file with the rules text and drops whatever it held.
    if (auto s = Rewrite(result.FilePath, content); !s) return Fail(s.error());
    result.Outcome = Outcome::Overwritten;
    return result;
}

Result<WriteResult> WriteAppend(const std::string& dir, std::string_view content, const Tool& tool) {
    WriteResult result{tool, util::JoinPath(dir, tool.Path), Outcome::Exists};
    auto existing = ReadExisting(result.FilePath);
    if (!existing) return Fail(existing.error());
    auto done = CreateOrUpdate(result, *existing, content);
    if (!done) return Fail(done.error());
    if (*done) return result;
    // Moving the text out is fine because existing is not read again.
    std::string text = std::move(existing->Text);
    // Example: "x" gains "\n\n", "x\n" gains one "\n", and "x\n\n" gains nothing, so exactly one
    // empty line precedes the section. An empty file gains nothing, and the text starts at the
    // top.
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    if (!text.empty() && !text.ends_with("\n\n")) text += '\n';
    text += content;
    if (auto s = Rewrite(result.FilePath, text); !s) return Fail(s.error());
    result.Outcome = Outcome::Appended;
    return result;
}

}  // namespace ruvo::rules
