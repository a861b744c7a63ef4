// Reading and writing the YAML of the configuration files: typed readers
// with the decoder's messages ("yaml: line N: ..."), shared by the settings,
// profiles and projects files. Private to the config room: only its .cpp
// files include it, so yaml-cpp stays out of the headers other rooms see.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "util/error.hpp"
#include "util/yaml.hpp"
#include "util/yaml_load.hpp"

namespace ruvo::config::yamlcodec {

// "yaml: line N: <what>" (without the line when the node has no position).
Error DecodeError(const YAML::Node& node, std::string_view what);
// A scalar's text; a !!binary scalar gives its decoded bytes. `type` names
// the wanted type in the error.
Result<std::string> ReadString(const YAML::Node& node, std::string_view type);
// Reads text into `out`; absent and null leave it unchanged.
Status ReadOptionalString(const YAML::Node& node, std::string& out);
// Appends a sequence of texts to `out`; absent and null add nothing.
Status ReadStringList(const YAML::Node& node, std::vector<std::string>& out);
Result<PollingConfig> ReadPolling(const YAML::Node& node);
Result<Duration> ReadDuration(const YAML::Node& node);
Result<ByteSize> ReadByteSize(const YAML::Node& node);
Result<bool> ReadBool(const YAML::Node& node);
Result<int> ReadInt(const YAML::Node& node);
// The error of the value of `key`: "yaml: line N: key: <what>".
Error WithKey(std::string_view key, const Error& err);
// A file's error for the user: "<kind> <path>, line N: <what>", or
// "<kind> <path>: <what>" when no line is known.
Error InFile(std::string_view kind, const std::string& path, const Error& err);
// Absent (not in the map) or null.
bool IsAbsent(const YAML::Node& node);
util::YamlNode EncodePolling(const PollingConfig& p);

}  // namespace ruvo::config::yamlcodec
