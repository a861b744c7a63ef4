/*
 * Renders issue item files as Markdown with YAML front matter and as index JSON. NeedsYamlQuoting
 * decides whether a front-matter value must be quoted, and AppendEscaped writes it.
 * RenderedMarkdownSize mirrors AppendIssueMarkdown byte for byte, so callers can know the length
 * without rendering, and any change to the text must be made in both. For the index,
 * ConvertToIndexEntry moves an item into an IndexEntry. WriteIndexEntry writes one object, shared
 * by GenerateIndexJSON for the whole document and by AppendIndexElement for a single element;
 * SortIndexEntries sets the newest-first order.
 */
#include "github/render.hpp"

#include <algorithm>

#include "util/json.hpp"

namespace ruvo::github {

namespace {

// YAML indicator characters and line or tab whitespace; any one of them anywhere in a value forces
// quoting.
bool IsQuotingChar(char c) {
    switch (c) {
        case ':':
        case '#':
        case '{':
        case '}':
        case '[':
        case ']':
        case '&':
        case '*':
        case '!':
        case '|':
        case '>':
        case '\'':
        case '"':
        case '%':
        case '@':
        case '`':
        case '\\':
        case '\n':
        case '\r':
        case '\t': return true;
        default: return false;
    }
}

// Only ASCII A–Z in text are folded, so word must already be lowercase: "TRUE" matches "true".
bool EqualsLower(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// Only backslash, double quote, \n, \r and \t are escaped; every other byte passes through. For
// example, say "hi" is written as "say \"hi\"".
void AppendEscaped(std::string& out, std::string_view text) {
    if (!NeedsYamlQuoting(text)) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '"': out += "\\\""; break;
            default: out.push_back(c);
        }
    }
    out.push_back('"');
}

// This must count exactly what AppendEscaped writes: two quotes plus one extra byte per escaped
// character. For a"b that is 3 + 2 + 1 = 6, the length of "a\"b" with its quotes.
size_t EscapedSize(std::string_view text) {
    if (!NeedsYamlQuoting(text)) return text.size();
    size_t n = text.size() + 2;
    for (char c : text) {
        if (c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '"') ++n;
    }
    return n;
}

// The time is formatted to be measured, so the size always matches FormatRFC3339's output.
size_t TimeSize(const util::Time& t) { return util::FormatRFC3339(t).size(); }

}  // namespace

bool NeedsYamlQuoting(std::string_view text) {
    for (char c : text) {
        if (IsQuotingChar(c)) return true;
    }
    // Leading or trailing spaces, or a leading dash, would change the value's meaning in YAML and
    // are quoted.
    if (!text.empty() && (text.front() == ' ' || text.back() == ' ' || text.front() == '-')) return true;
    // These words are read as null or booleans by YAML parsers. The match ignores case, so "Yes"
    // is quoted as well.
    for (std::string_view word : {"~", "no", "on", "off", "yes", "null", "true", "false"}) {
        if (EqualsLower(text, word)) return true;
    }
    return false;
}

std::string YamlEscape(std::string_view text) {
    std::string out;
    AppendEscaped(out, text);
    return out;
}

// Title, state and url are always written; author, labels, assignees and milestone are omitted
// when empty. The comments section appears only when there are comments.
void AppendIssueMarkdown(std::string& out, const GitHubIssueItemFile& f) {
    out += "---\n";
    out += "number: ";
    out += std::to_string(f.Number);
    out += "\ntitle: ";
    AppendEscaped(out, f.Title);
    out += "\nstate: ";
    AppendEscaped(out, f.State);
    out += '\n';
    if (!f.Author.empty()) {
        out += "author: ";
        AppendEscaped(out, f.Author);
        out += '\n';
    }
    out += "url: ";
    AppendEscaped(out, f.URL);
    out += "\ncreated_at: ";
    out += util::FormatRFC3339(f.CreatedAt);
    out += "\nupdated_at: ";
    out += util::FormatRFC3339(f.UpdatedAt);
    out += '\n';
    if (!f.Labels.empty()) {
        out += "labels:\n";
        for (const auto& l : f.Labels) {
            out += "  - ";
            AppendEscaped(out, l);
            out += '\n';
        }
    }
    if (!f.Assignees.empty()) {
        out += "assignees:\n";
        for (const auto& a : f.Assignees) {
            out += "  - ";
            AppendEscaped(out, a);
            out += '\n';
        }
    }
    if (!f.Milestone.empty()) {
        out += "milestone: ";
        AppendEscaped(out, f.Milestone);
        out += '\n';
    }
    out += "---\n\n";
    if (!f.Body.empty()) {
        out += f.Body;
        out += '\n';
    }
    if (!f.Comments.empty()) {
        out += "\n---\n\n## Comments\n\n";
        for (const auto& c : f.Comments) {
            out += "### @";
            out += c.Author;
            out += " (";
            out += util::FormatRFC3339(c.CreatedAt);
            out += ")\n\n";
            out += c.Body;
            out += "\n\n";
        }
    }
}

std::string RenderIssueMarkdown(const GitHubIssueItemFile& f) {
    std::string out;
    // Reserving the measured size means the string is never reallocated while it is built.
    out.reserve(static_cast<size_t>(RenderedMarkdownSize(f)));
    AppendIssueMarkdown(out, f);
    return out;
}

// Each constant is the length of the literal beside it. The comment lines count "### @" as 5, " ("
// as 2, ")\n\n" as 3 and the trailing "\n\n" as 2.
int64_t RenderedMarkdownSize(const GitHubIssueItemFile& f) {
    size_t n = 4;                                  // "---\n"
    // Worked example: number 42 adds 8 + 2 + 1 = 11 bytes, for "number: 42\n".
    n += 8 + std::to_string(f.Number).size() + 1;  // "number: %d\n"
    n += 7 + EscapedSize(f.Title) + 1;             // "title: "
    n += 7 + EscapedSize(f.State) + 1;             // "state: "
    if (!f.Author.empty()) n += 8 + EscapedSize(f.Author) + 1;
    n += 5 + EscapedSize(f.URL) + 1;      // "url: "
    n += 12 + TimeSize(f.CreatedAt) + 1;  // "created_at: "
    n += 12 + TimeSize(f.UpdatedAt) + 1;  // "updated_at: "
    if (!f.Labels.empty()) {
        n += 8;  // "labels:\n"
        for (const auto& l : f.Labels) n += 4 + EscapedSize(l) + 1;
    }
    if (!f.Assignees.empty()) {
        n += 11;  // "assignees:\n"
        for (const auto& a : f.Assignees) n += 4 + EscapedSize(a) + 1;
    }
    if (!f.Milestone.empty()) n += 11 + EscapedSize(f.Milestone) + 1;
    n += 5;  // "---\n\n"
    if (!f.Body.empty()) n += f.Body.size() + 1;
    if (!f.Comments.empty()) {
        n += 19;  // "\n---\n\n## Comments\n\n"
        for (const auto& c : f.Comments) {
            n += 5 + c.Author.size() + 2 + TimeSize(c.CreatedAt) + 3 + c.Body.size() + 2;
        }
    }
    return static_cast<int64_t>(n);
}

// The const overload copies the file and hands the copy to the moving overload.
IndexEntry ConvertToIndexEntry(const GitHubIssueItemFile& f) { return ConvertToIndexEntry(GitHubIssueItemFile(f)); }

IndexEntry ConvertToIndexEntry(GitHubIssueItemFile&& f) {
    IndexEntry e;
    // Assigning through the Issue base copies only the shared members into the entry and moves
    // their contents out of f.
    static_cast<Issue&>(e) = std::move(static_cast<Issue&>(f));
    e.Comments = std::move(f.Comments);
    return e;
}

namespace {

// One index entry as an object of the writer's current array.
void WriteIndexEntry(util::JsonWriter& w, const IndexEntry& e) {
    // Labels and assignees are always written as arrays, even when empty. Other strings are
    // omitted when empty, and created_at and updated_at are always present.
    w.BeginObject();
    w.Key("number").Int(e.Number);
    w.Key("title").String(e.Title);
    w.Key("state").String(e.State);
    if (!e.Author.empty()) w.Key("author").String(e.Author);
    w.Key("labels").BeginArray();
    for (const auto& l : e.Labels) w.String(l);
    w.EndArray();
    w.Key("assignees").BeginArray();
    for (const auto& a : e.Assignees) w.String(a);
    w.EndArray();
    if (!e.Milestone.empty()) w.Key("milestone").String(e.Milestone);
    if (!e.URL.empty()) w.Key("url").String(e.URL);
    w.Key("created_at").TimeValue(e.CreatedAt);
    w.Key("updated_at").TimeValue(e.UpdatedAt);
    if (!e.Body.empty()) w.Key("body").String(e.Body);
    if (!e.Comments.empty()) {
        w.Key("comments").BeginArray();
        for (const auto& c : e.Comments) {
            w.BeginObject();
            if (!c.Author.empty()) w.Key("author").String(c.Author);
            if (!c.Body.empty()) w.Key("body").String(c.Body);
            w.Key("created_at").TimeValue(c.CreatedAt);
            w.EndObject();
        }
        w.EndArray();
    }
    w.EndObject();
}

}  // namespace

void SortIndexEntries(std::vector<const IndexEntry*>& entries) {
    // The sort is stable and descending by UpdatedAt, so entries updated at the same instant keep
    // their input order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const IndexEntry* a, const IndexEntry* b) { return a->UpdatedAt > b->UpdatedAt; });
}

void AppendIndexElement(std::string& out, const IndexEntry& entry) {
    // The first element of an array is written exactly as every later one
    // after its comma: a line feed, the indentation, the object.
    util::JsonWriter w(2);
    w.BeginArray();
    WriteIndexEntry(w, entry);
    const std::string& text = w.str();
    // Skipping the first character drops the writer's "[", leaving the line feed, the indentation
    // and the object.
    out.append(text, 1, std::string::npos);
}

std::string GenerateIndexJSON(const std::vector<IndexEntry>& entries) {
    std::vector<const IndexEntry*> sorted;
    sorted.reserve(entries.size());
    for (const auto& e : entries) sorted.push_back(&e);
    SortIndexEntries(sorted);
    // Large indexes are tens of megabytes: size the buffer once.
    size_t estimate = 2;
    for (const IndexEntry* e : sorted) {
        estimate += 420 + e->Title.size() + e->Author.size() + e->Milestone.size() + e->URL.size() + e->Body.size();
        for (const auto& l : e->Labels) estimate += 10 + l.size();
        for (const auto& a : e->Assignees) estimate += 10 + a.size();
        for (const auto& c : e->Comments) estimate += 110 + c.Author.size() + c.Body.size();
    }
    util::JsonWriter w(2);
    w.Reserve(estimate + estimate / 16);
    w.BeginArray();
    for (const IndexEntry* e : sorted) WriteIndexEntry(w, *e);
    // With no entries the writer's array is empty, which the header gives as "[]". Take moves the
    // text out of the writer.
    w.EndArray();
    return w.Take();
}

}  // namespace ruvo::github
