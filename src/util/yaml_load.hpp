// YAML reading: a non-throwing load into yaml-cpp's node tree, and the
// !!binary form of text. Only .cpp files include this header, so yaml-cpp
// stays out of the headers other rooms see.
#pragma once

#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "util/error.hpp"

namespace ruvo::util {

// The bytes of a !!binary scalar's base64 text: blanks and line breaks
// anywhere, the rest padded base64 (see Base64Decode); nothing otherwise.
std::optional<std::string> DecodeYamlBinary(const std::string& text);

// Parses a YAML document; the error is the decoder's message.
Result<YAML::Node> LoadYaml(const std::string& text);

}  // namespace ruvo::util
