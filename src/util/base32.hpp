// Base32 with the standard RFC 4648 alphabet (A-Z, 2-7), as used for file
// names. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace ruvo::util {

// Encodes `data`; `pad` adds the trailing '=' to a multiple of 8 characters.
std::string Base32Encode(std::string_view data, bool pad = true);

// Decodes padded base32 (upper case only). Fails on a length that is not a
// multiple of 8, a character outside the alphabet, misplaced padding or
// non-zero trailing bits, with a message naming the offending input byte.
Result<std::string> Base32Decode(std::string_view text);

}  // namespace ruvo::util
