/*
 * Implements the prompt helpers. ReadInputLine flushes the command's output before reading, so a
 * question written without a line feed is visible, and it records whether the line ended with a
 * line feed. Callers then trim or normalize the text, and ParseDecimal turns a numbered answer
 * into an integer. CurrentDir grows its buffer until getcwd fits.
 */
#include "cli/prompt.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <istream>
#include <ostream>

namespace ruvo::cli {

namespace {
constexpr std::string_view kSpace = " \t\r\n\v\f";
}  // namespace

InputLine ReadInputLine(Command& cmd) {
    cmd.Out().flush();
    std::istream& in = cmd.In();
    InputLine line;
    std::getline(in, line.Text);
    // getline sets eofbit when input ends before a line feed, so only a line read with its line
    // feed counts as complete; a last line without one keeps its text but is reported as short.
    if (!in.eof() && !in.fail()) {
        line.Complete = true;
        return line;
    }
    // failbit is set only when getline extracted nothing, so a partial last line gives Nothing
    // false and Failure "EOF".
    line.Nothing = in.fail();
    line.Failure = in.bad() ? "read error" : "EOF";
    return line;
}

Error InputError(const InputLine& line) {
    return Wrap("failed to read input", Error(line.Failure.empty() ? "EOF" : line.Failure));
}

std::string TrimSpace(std::string_view text) {
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return "";
    // For "  ab \n", first is 2 and the last non-space is 4, giving "ab".
    return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

std::string NormalizeAnswer(std::string_view text) {
    std::string s = TrimSpace(text);
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

Result<std::string> CurrentDir() {
    std::string buf(4096, '\0');
    // ERANGE means the buffer is too small, so it doubles and retries; any other errno fails.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return Fail(Wrap("failed to get current directory", Error(std::strerror(errno))));
        buf.resize(buf.size() * 2);
    }
    // c_str cuts the string at getcwd's terminating NUL, dropping the unused rest of the buffer.
    return std::string(buf.c_str());
}

std::optional<long long> ParseDecimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Checking the digits here rejects an empty body, a second sign, spaces and any other
    // character before from_chars runs.
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits beyond long long's range give result_out_of_range, so "-9223372036854775808" is
    // rejected because its digits overflow before the negation.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace ruvo::cli
