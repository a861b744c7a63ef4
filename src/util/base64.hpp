// Base64 with the standard RFC 4648 alphabet (A-Z, a-z, 0-9, +, /), as
// used by the !!binary form of YAML text. Pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace ruvo::util {

// Decodes padded base64. Fails on a length that is not a multiple of 4, a
// byte outside the alphabet (blanks and line breaks included), misplaced
// padding or non-zero trailing bits, with a message naming the offending
// input byte. Reads nothing outside `text` whatever its bytes.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace ruvo::util
