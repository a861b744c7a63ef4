// What readers see of an issue: the Markdown file with its YAML front matter
// and the .index.json documents. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "github/issue.hpp"
#include "util/time.hpp"

namespace ruvo::github {

// Appends the Markdown document of an item file to `out`.
void AppendIssueMarkdown(std::string& out, const GitHubIssueItemFile& file);
std::string RenderIssueMarkdown(const GitHubIssueItemFile& file);
// The length RenderIssueMarkdown would return, without building the text.
int64_t RenderedMarkdownSize(const GitHubIssueItemFile& file);

// Whether a front-matter value must be double-quoted.
bool NeedsYamlQuoting(std::string_view text);
// The value as written after "key: " in the front matter.
std::string YamlEscape(std::string_view text);

// One element of .index.json: the issue and its comments (of which the
// index shows author, body and created_at).
struct IndexEntry : Issue {
    std::vector<Comment> Comments;
};

IndexEntry ConvertToIndexEntry(const GitHubIssueItemFile& file);
IndexEntry ConvertToIndexEntry(GitHubIssueItemFile&& file);

// The .index.json document: the entries sorted by updated_at, newest first,
// as a JSON array indented by two spaces, without a trailing line feed.
std::string GenerateIndexJSON(const std::vector<IndexEntry>& entries);

// The pieces of that document, for producing it piecewise: the order of the
// entries (newest first; entries updated at the same time keep their order),
// and one element as it follows the document's "[" or an element's ",":
// a line feed, two spaces and the entry's object. A document of n > 0
// entries is "[" + element 1 + ("," + element i)... + "\n]"; of none, "[]".
void SortIndexEntries(std::vector<const IndexEntry*>& entries);
void AppendIndexElement(std::string& out, const IndexEntry& entry);

}  // namespace ruvo::github
