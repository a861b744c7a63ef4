// What readers see of a pull request: the Markdown file and its element of
// the .index.json documents. Pure functions, safe from any thread.
//
// The Markdown file opens with YAML front matter in the issue files' style,
// then the description, the conversation (comments and submitted reviews
// with their verdict, oldest first) and the review threads grouped by file:
// each with its line, the diff hunk it refers to and its comments in order,
// and "resolved"/"unresolved" only where the stored copy knows.
#pragma once

#include <string>

#include "github/pull.hpp"

namespace ruvo::github {

std::string RenderPullMarkdown(const GitHubPullItemFile& file);

// The pull request's element of an index document, as it follows the
// document's "[" or an element's ",": a line feed, two spaces and the
// object (the issue element's members plus the pull request's own).
void AppendPullIndexElement(std::string& out, const GitHubPullItemFile& file);

}  // namespace ruvo::github
