// Runs the command tree in-process with captured streams.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cli/root.hpp"

namespace ruvo::testing {

// OK reports whether Execute succeeded; Out and Err hold everything the command wrote to each
// stream.
struct CliResult {
    bool OK;
    std::string Out;
    std::string Err;
};

// Builds a fresh root command for each call, so no flag state carries between runs. `input`
// becomes the command's standard input.
inline CliResult RunCli(const std::vector<std::string>& args, const std::string& input = "") {
    auto root = cli::newRootCmdWithOptions(nullptr);
    std::ostringstream out, err;
    std::istringstream in(input);
    root->SetOut(&out);
    root->SetErr(&err);
    root->SetIn(&in);
    const bool ok = root->Execute(args).has_value();
    return {ok, out.str(), err.str()};
}

}  // namespace ruvo::testing
