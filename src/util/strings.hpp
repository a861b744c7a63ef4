// Small text helpers shared by every room: ASCII case folding, trimming and
// strict integer parsing. Texts are bytes; only ASCII letters and blanks are
// looked at, everything else passes through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace ruvo::util {

// `s` with ASCII letters in lower / upper case.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// `s` without leading and trailing ASCII white space (blank, \t, \n, \v, \f,
// \r).
std::string_view TrimSpace(std::string_view s);

// A base-10 signed 64-bit integer, the strict way: an optional sign, then
// digits only. Fails with "parsing \"x\": invalid syntax" or "parsing \"x\":
// value out of range".
Result<int64_t> ParseInt(std::string_view s);

}  // namespace ruvo::util
