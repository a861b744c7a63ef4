// Output formats for listing commands: an aligned table for people, and JSON,
// TSV and CSV for scripts. Formatters hold no shared state and never fail.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::output {

using Row = std::vector<std::string>;

class Formatter {
public:
    virtual ~Formatter() = default;
    // The whole output for `headers` and `rows`; every line ends in a line feed.
    virtual std::string Format(const std::vector<std::string>& headers, const std::vector<Row>& rows) const = 0;
    // "Table", "JSON", "TSV" or "CSV".
    virtual std::string Name() const = 0;
};

// Columns padded to their widest cell (in bytes), two spaces apart; the last
// column is never padded.
class TableFormatter : public Formatter {
public:
    std::string Format(const std::vector<std::string>& headers, const std::vector<Row>& rows) const override;
    std::string Name() const override { return "Table"; }
};

// A compact array of objects keyed by header, members sorted by name.
class JSONFormatter : public Formatter {
public:
    std::string Format(const std::vector<std::string>& headers, const std::vector<Row>& rows) const override;
    std::string Name() const override { return "JSON"; }
};

// Tab-separated cells, written verbatim.
class TSVFormatter : public Formatter {
public:
    explicit TSVFormatter(bool withHeader) : withHeader_(withHeader) {}
    std::string Format(const std::vector<std::string>& headers, const std::vector<Row>& rows) const override;
    std::string Name() const override { return "TSV"; }

private:
    bool withHeader_;
};

// Comma-separated records, quoted where needed, each ending in a line feed.
class CSVFormatter : public Formatter {
public:
    explicit CSVFormatter(bool withHeader) : withHeader_(withHeader) {}
    std::string Format(const std::vector<std::string>& headers, const std::vector<Row>& rows) const override;
    std::string Name() const override { return "CSV"; }

private:
    bool withHeader_;
};

std::unique_ptr<Formatter> NewTableFormatter();
std::unique_ptr<Formatter> NewJSONFormatter();
std::unique_ptr<Formatter> NewTSVFormatter(bool withHeader);
std::unique_ptr<Formatter> NewCSVFormatter(bool withHeader);

// Maps csv, tsv, json, csv-with-header, tsv-with-header to their formatter;
// any other name gives the table.
std::unique_ptr<Formatter> NewFormatter(std::string_view format);

// True for the machine formats, which use lower-case headers.
bool IsMachineFormat(std::string_view format);

}  // namespace ruvo::output
