// Reading answers to interactive questions from a command's input stream,
// and the working directory commands default to.
//
// Questions are written without a line feed; the output is flushed before
// each read so the question shows before the program waits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "util/error.hpp"

namespace ruvo::cli {

// One line of input.
struct InputLine {
    std::string Text;       // without the line feed
    bool Complete = false;  // ended with a line feed
    bool Nothing = false;   // nothing at all could be read (end of input or a read error)
    std::string Failure;    // why the read stopped short: "EOF" or "read error"; empty when complete
};

// Flushes the command's output, then reads one line from its input.
InputLine ReadInputLine(Command& cmd);

// "failed to read input: <why>" for a read that stopped short.
Error InputError(const InputLine& line);

// White space removed from both ends.
std::string TrimSpace(std::string_view text);
// Trimmed and lower-cased, as answers are compared.
std::string NormalizeAnswer(std::string_view text);

// The working directory; "failed to get current directory: ..." when it
// cannot be read.
Result<std::string> CurrentDir();

// A decimal integer: optional sign, then digits only; nullopt otherwise or
// when it does not fit.
std::optional<long long> ParseDecimal(std::string_view text);

}  // namespace ruvo::cli
