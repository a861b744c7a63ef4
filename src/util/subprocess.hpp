// Child processes: run an external program to completion under a Context.
//
// The program is looked up on the search path. Its standard input is
// /dev/null; standard output and standard error are captured together
// (RunCommandOutcome can drop standard error instead). When the context ends
// first, the child is killed (SIGKILL) and reaped.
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
    // Standard error goes to /dev/null instead of into the captured output.
    bool DiscardStderr = false;
    // The child leads a process group of its own, and ending the context
    // kills the whole group: what a shell command started goes too.
    bool OwnProcessGroup = false;
};

// How a child that ran to its end ended, with what it printed.
struct CommandOutcome {
    std::string Output;
    int ExitStatus = 0;  // when it exited
    int Signal = 0;      // when a signal ended it; 0 otherwise

    bool Success() const { return Signal == 0 && ExitStatus == 0; }
    // "exit status N" or "signal: <description>"; empty on success.
    std::string Describe() const;
};

// Runs `program` and reports how it ended, leaving the judgement to the
// caller (whose error messages may not want the output in them). Fails only
// with "start <program>: <reason>" or, when the context ended, a wrap of
// ErrCancelled / ErrDeadlineExceeded ("<program>: <context error>").
Result<CommandOutcome> RunCommandOutcome(const Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args, const RunOptions& options);

// RunCommand with options: a non-zero exit is an error as above.
Result<std::string> RunCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                               const RunOptions& options);

}  // namespace ruvo::util
