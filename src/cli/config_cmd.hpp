// `ruvo config [key[=value]]`: list, read and set six keys of config.yaml.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace ruvo::cli {

// `configPath` empty means the standard settings file.
std::unique_ptr<Command> newConfigCmd(const std::string& configPath);

// The command's steps, callable on their own.
Status runConfig(std::ostream& out, const std::string& configPath, const std::vector<std::string>& args,
                 const std::string& format);
Status listConfig(std::ostream& out, const std::string& configPath, const std::string& format);
Status getConfig(std::ostream& out, const std::string& configPath, const std::string& key);
Status setConfig(const std::string& configPath, const std::string& key, const std::string& value);

}  // namespace ruvo::cli
