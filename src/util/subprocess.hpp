// Child processes: run an external program to completion under a Context.
//
// The program is looked up on the search path. Its standard input is
// /dev/null; standard output and standard error are captured together unless
// the options say otherwise. When the context ends first, the child is killed
// (SIGKILL) and reaped.
//
// Thread safety: RunCommand may be called from several threads at once.
#pragma once

#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace ruvo::util {

// Runs `program` with `args` and returns its combined output. Fails with
// "start <program>: <reason>", "<program>: exit status N: <output>",
// "<program>: killed by signal N" or, when the context ended, a wrap of
// ErrCancelled / ErrDeadlineExceeded ("<program>: <context error>").
Result<std::string> RunCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

struct RunOptions {
    // Standard error goes to /dev/null: the result (and the exit-status
    // error) holds standard output alone, for programs whose output is parsed
    // and whose diagnostics are not for the user.
    bool discardStderr = false;
};

// RunCommand with options.
Result<std::string> RunCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                               const RunOptions& options);

}  // namespace ruvo::util
