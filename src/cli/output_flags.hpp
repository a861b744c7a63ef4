// The six output flags every listing command carries, and the rule that
// turns them into a format name.
#pragma once

#include <string>

#include "cli/command.hpp"

namespace ruvo::cli {

struct OutputFlags {
    bool Table = false;
    bool JSON = false;
    bool TSV = false;
    bool TSVWithHeader = false;
    bool CSV = false;
    bool CSVWithHeader = false;

    // Adds --table, --json, --tsv, --tsv-with-header, --csv and
    // --csv-with-header to `cmd` as one mutually exclusive group.
    void Register(Command& cmd);
    // json, tsv, tsv-with-header, csv or csv-with-header (the first set, in
    // that order), else table.
    std::string FormatName() const;
};

}  // namespace ruvo::cli
