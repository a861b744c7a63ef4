#include "cli/output_flags.hpp"

namespace ruvo::cli {

void OutputFlags::Register(Command& cmd) {
    cmd.BoolFlag("table", 0, "Output in table format (default)", &table);
    cmd.BoolFlag("json", 0, "Output in JSON format", &json);
    cmd.BoolFlag("tsv", 0, "Output in TSV format", &tsv);
    cmd.BoolFlag("tsv-with-header", 0, "Output in TSV format with header", &tsvWithHeader);
    cmd.BoolFlag("csv", 0, "Output in CSV format", &csv);
    cmd.BoolFlag("csv-with-header", 0, "Output in CSV format with header", &csvWithHeader);
    cmd.MarkFlagsMutuallyExclusive({"table", "json", "tsv", "tsv-with-header", "csv", "csv-with-header"});
}

std::string OutputFlags::FormatName() const {
    if (json) return "json";
    if (tsv) return "tsv";
    if (tsvWithHeader) return "tsv-with-header";
    if (csv) return "csv";
    if (csvWithHeader) return "csv-with-header";
    return "table";
}

}  // namespace ruvo::cli
