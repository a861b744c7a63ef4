/*
 * Turns one header list and its rows into the text of a listing in four formats. The table sizes
 * each column to its widest cell, then pads lines. JSON maps each row onto its headers, TSV joins
 * cells with tabs, and CSV quotes only the fields that need it. NewFormatter picks the formatter
 * by name, falling back to the table.
 */
#include "output/formatter.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "util/json.hpp"

namespace ruvo::output {

std::string TableFormatter::Format(const std::vector<std::string>& headers, const std::vector<Row>& rows) const {
    // With no headers nothing is printed, even when rows exist.
    if (headers.empty()) return "";
    std::vector<size_t> widths(headers.size());
    for (size_t i = 0; i < headers.size(); ++i) widths[i] = headers[i].size();
    for (const auto& row : rows) {
        // Widths come only from columns that have a header; cells past the last header are printed
        // but never padded. Example: headers {"ID","NAME"} and the row {"1234","x"} give widths
        // {4,4}, so the lines are "ID    NAME" and "1234  x".
        for (size_t i = 0; i < row.size() && i < headers.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::string out;
    auto line = [&](const std::vector<std::string>& cells) {
        for (size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) out += "  ";
            out += cells[i];
            const bool last = i + 1 == cells.size();
            // A row's last cell is not padded, so lines carry no trailing blanks; a short row
            // simply ends early.
            if (!last && i < headers.size() && cells[i].size() < widths[i]) {
                out.append(widths[i] - cells[i].size(), ' ');
            }
        }
        out += "\n";
    };
    line(headers);
    for (const auto& row : rows) line(row);
    return out;
}

std::string JSONFormatter::Format(const std::vector<std::string>& headers, const std::vector<Row>& rows) const {
    util::JsonWriter w;
    w.BeginArray();
    for (const auto& row : rows) {
        // Later headers of the same text win; members come out sorted by name.
        std::map<std::string, std::string> members;
        // A row shorter than the headers leaves out the missing members, and cells past the last
        // header are dropped. No rows give "[]".
        for (size_t i = 0; i < headers.size() && i < row.size(); ++i) members[headers[i]] = row[i];
        w.BeginObject();
        for (const auto& [k, v] : members) w.Key(k).String(v);
        w.EndObject();
    }
    w.EndArray();
    return w.Take() + "\n";
}

namespace {

std::string JoinTabs(const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += "\t";
        out += cells[i];
    }
    return out + "\n";
}

bool NeedsCSVQuotes(const std::string& f) {
    if (f.empty()) return false;
    // A field that is exactly a backslash followed by a dot is always quoted.
    if (f == "\\.") return true;
    if (f.find_first_of(",\"\r\n") != std::string::npos) return true;
    // A leading white-space character (ASCII or the common Unicode blanks).
    const auto c = static_cast<unsigned char>(f[0]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
    if (f.starts_with("\xC2\x85") || f.starts_with("\xC2\xA0") || f.starts_with("\xE1\x9A\x80") ||
        f.starts_with("\xE2\x80\xA8") || f.starts_with("\xE2\x80\xA9") || f.starts_with("\xE2\x80\xAF") ||
        f.starts_with("\xE2\x81\x9F") || f.starts_with("\xE3\x80\x80")) {
        return true;
    }
    if (f.size() >= 3 && f.starts_with("\xE2\x80") && static_cast<unsigned char>(f[2]) >= 0x80 &&
        static_cast<unsigned char>(f[2]) <= 0x8A) {
        return true;  // U+2000..U+200A
    }
    return false;
}

std::string CSVRecord(const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += ",";
        const std::string& f = cells[i];
        // Empty fields and plain fields go out bare.
        if (!NeedsCSVQuotes(f)) {
            out += f;
            continue;
        }
        out += '"';
        // Inner quotes are doubled: a"b becomes "a""b".
        for (char c : f) {
            if (c == '"') out += "\"\"";
            else out += c;
        }
        out += '"';
    }
    return out + "\n";
}

}  // namespace

std::string TSVFormatter::Format(const std::vector<std::string>& headers, const std::vector<Row>& rows) const {
    std::string out;
    if (withHeader_ && !headers.empty()) out += JoinTabs(headers);
    for (const auto& row : rows) out += JoinTabs(row);
    return out;
}

std::string CSVFormatter::Format(const std::vector<std::string>& headers, const std::vector<Row>& rows) const {
    std::string out;
    if (withHeader_ && !headers.empty()) out += CSVRecord(headers);
    for (const auto& row : rows) out += CSVRecord(row);
    return out;
}

std::unique_ptr<Formatter> NewTableFormatter() { return std::make_unique<TableFormatter>(); }
std::unique_ptr<Formatter> NewJSONFormatter() { return std::make_unique<JSONFormatter>(); }
std::unique_ptr<Formatter> NewTSVFormatter(bool withHeader) { return std::make_unique<TSVFormatter>(withHeader); }
std::unique_ptr<Formatter> NewCSVFormatter(bool withHeader) { return std::make_unique<CSVFormatter>(withHeader); }

// Names are matched exactly, so "CSV", "table" or the empty string all give the table.
std::unique_ptr<Formatter> NewFormatter(std::string_view format) {
    if (format == "csv") return NewCSVFormatter(false);
    if (format == "tsv") return NewTSVFormatter(false);
    if (format == "json") return NewJSONFormatter();
    if (format == "csv-with-header") return NewCSVFormatter(true);
    if (format == "tsv-with-header") return NewTSVFormatter(true);
    return NewTableFormatter();
}

bool IsMachineFormat(std::string_view format) {
    // Must list the same five names that NewFormatter maps to a machine formatter.
    return format == "json" || format == "tsv" || format == "tsv-with-header" || format == "csv" ||
           format == "csv-with-header";
}

}  // namespace ruvo::output
