/*
 * Register passes the addresses of OutputFlags' own fields to six boolean flags, so parsing sets
 * the struct directly. FormatName later reads those fields, checking them in a fixed order and
 * falling back to table when none is set.
 */
#include "cli/output_flags.hpp"

namespace ruvo::cli {

void OutputFlags::Register(Command& cmd) {
    cmd.BoolFlag("table", 0, "Output in table format (default)", &Table);
    cmd.BoolFlag("json", 0, "Output in JSON format", &JSON);
    cmd.BoolFlag("tsv", 0, "Output in TSV format", &TSV);
    cmd.BoolFlag("tsv-with-header", 0, "Output in TSV format with header", &TSVWithHeader);
    cmd.BoolFlag("csv", 0, "Output in CSV format", &CSV);
    cmd.BoolFlag("csv-with-header", 0, "Output in CSV format with header", &CSVWithHeader);
    cmd.MarkFlagsMutuallyExclusive({"table", "json", "tsv", "tsv-with-header", "csv", "csv-with-header"});
}

// --table is never read here; it gives the same result as setting no flag at all.
std::string OutputFlags::FormatName() const {
    if (JSON) return "json";
    if (TSV) return "tsv";
    if (TSVWithHeader) return "tsv-with-header";
    if (CSV) return "csv";
    if (CSVWithHeader) return "csv-with-header";
    return "table";
}

}  // namespace ruvo::cli
