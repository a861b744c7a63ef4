// Rules files for AI coding assistants: the seven supported assistants, the
// rules text, and writing it into each assistant's instruction file.
//
// The text sits between two marker lines, so a later write replaces exactly
// that section and leaves the rest of a shared file alone. Dedicated files
// belong to ruvo alone; append files are shared with other instructions.
// Everything here is plain file work without prompts (the `rules` command
// asks the questions). Stateless; safe from any thread.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace ruvo::rules {

inline constexpr std::string_view kBeginMarker = "<!-- ruvo:begin -->";
inline constexpr std::string_view kEndMarker = "<!-- ruvo:end -->";

// The rules text: starts with the begin marker line, ends with the end
// marker and one line feed.
extern const std::string_view rulesContent;

enum class WriteMode { Dedicated, Append };

struct Tool {
    std::string ID;    // command-line name, e.g. claude-code
    std::string Name;  // display name, e.g. Claude Code
    std::string Path;  // instruction file, relative to the project directory
    WriteMode Mode = WriteMode::Dedicated;
};

enum class Outcome { Created, Updated, Overwritten, Appended, Exists };

struct WriteResult {
    rules::Tool Tool;
    std::string FilePath;  // project directory joined with Tool.Path
    rules::Outcome Outcome = Outcome::Exists;
};

// The seven tools, always in the same order.
const std::vector<Tool>& Registry();
// The tool with exactly this ID.
const Tool* FindByID(std::string_view id);

// True when the text holds the begin marker and the end marker, anywhere.
bool HasMarkers(std::string_view text);

// Replaces the first marked section (begin marker up to the first end marker
// after it, plus one directly following line feed) with `content`; text
// outside the markers is kept byte for byte. Without a complete section the
// text comes back unchanged.
std::string replaceMarkerSection(std::string_view existing, std::string_view content);

// The permission bits of an existing file, or 0644.
mode_t fileMode(const std::string& path);

// WriteAppend or WriteDedicated by the tool's mode.
Result<WriteResult> WriteRules(const std::string& dir, std::string_view content, bool overwrite, const Tool& tool);

// A missing file is created (directories 0755, file 0644); a file with
// markers gets its section replaced; a file without markers is replaced whole
// only with `overwrite` (else Exists and nothing is written). Errors:
// "failed to read <path>: ...", "failed to create directory <dir>: ...",
// "failed to write <path>: ...".
Result<WriteResult> WriteDedicated(const std::string& dir, std::string_view content, bool overwrite, const Tool& tool);

// Like WriteDedicated for missing and marked files; a file without markers
// gets the text appended after at least one empty line.
Result<WriteResult> WriteAppend(const std::string& dir, std::string_view content, const Tool& tool);

}  // namespace ruvo::rules
