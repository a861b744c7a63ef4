// UTF-8 decoding helpers used by the JSON, YAML and log writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ruvo::util {

// Decodes the UTF-8 sequence starting at s[i] into `cp`. Returns the
// sequence's length in bytes, or 0 when the bytes at i are not valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp);

// Appends the UTF-8 encoding of `cp` to `out`.
void AppendRune(std::string& out, uint32_t cp);

// Returns `s` with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// True when `s` is entirely valid UTF-8.
bool IsValidUTF8(std::string_view s);

}  // namespace ruvo::util
