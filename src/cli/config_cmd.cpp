/*
 * Implements the `config` command, which lists, reads or changes the six settings named in kKeys.
 * runConfig picks the action from the positional arguments. Each action loads the configuration
 * from the given path, or from the default location when the path is empty. setConfig checks the
 * value through Apply and saves to the same place it loaded from, and list and get both print
 * through Render, so they show the same text.
 */
#include "cli/config_cmd.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "cli/output_flags.hpp"
#include "config/settings.hpp"
#include "logging/logger.hpp"
#include "output/formatter.hpp"
#include "util/bytesize.hpp"
#include "util/errorf.hpp"
#include "util/strings.hpp"

namespace ruvo::cli {

namespace {

// The order here is the row order of `ruvo config`, and get accepts only these keys; Render and
// Apply must handle each one.
constexpr std::array<const char*, 6> kKeys = {"cache_ttl", "log_max_backups", "log_file",
                                              "log_level", "log_max_size",    "memory_limit"};

Result<config::Config> Load(const std::string& path) {
    // An empty path means the default location; the same rule picks the save target in setConfig.
    auto cfg = path.empty() ? config::LoadConfig() : config::LoadConfigFrom(path);
    if (!cfg) return Fail(Wrap("failed to load config", cfg.error()));
    return cfg;
}

// The listed form of a key's value.
Result<std::string> Render(const config::Config& c, const std::string& key) {
    if (key == "cache_ttl") return c.CacheTTL.Text();
    if (key == "log_max_backups") return std::to_string(c.MaxBackups());
    if (key == "log_file") return c.LogFile;
    if (key == "log_level") return c.LogLevel;
    if (key == "log_max_size") return c.LogMaxSize.Text();
    if (key == "memory_limit") return c.MemoryLimit.Text();
    // Reached only for a key outside kKeys, since getConfig checks the key first and listConfig
    // passes only listed keys.
    return Fail("unknown config key: " + key);
}

// A base-10 integer that fits the setting's int.
Result<int> ParseInt(const std::string& s) {
    auto v = util::ParseInt(s);
    if (!v) return Fail(v.error());
    // util::ParseInt yields a value that can exceed int, so it is narrowed here: "3000000000" is
    // above 2147483647 and fails as out of range.
    if (*v > std::numeric_limits<int>::max() || *v < std::numeric_limits<int>::min()) {
        return Fail("parsing " + Quote(s) + ": value out of range");
    }
    return static_cast<int>(*v);
}

// Validates `value` for `key` and stores it in `c`.
Status Apply(config::Config& c, const std::string& key, const std::string& value) {
    // Every branch validates before assigning, so a bad value leaves the config unchanged and
    // setConfig saves nothing.
    if (key == "cache_ttl") {
        auto d = util::ParseDuration(value);
        if (!d) return Fail(Wrap("invalid duration for " + key, d.error()));
        c.CacheTTL.Value = *d;
    } else if (key == "log_max_backups") {
        auto n = ParseInt(value);
        if (!n) return Fail(Wrap("invalid number for " + key, n.error()));
        // Zero is allowed; "-1" fails with "must not be negative".
        if (*n < 0) return Fail("invalid number for " + key + ": must not be negative");
        c.LogMaxBackups = *n;
    } else if (key == "log_file") {
        c.LogFile = value;
    } else if (key == "log_level") {
        auto level = logging::ParseLevel(value);
        if (!level) return Fail("invalid log level for " + key + ": must be one of debug, info, warn, error");
        // The lowercased text is stored, not the parsed level, so "DEBUG" is saved as "debug".
        c.LogLevel = util::ToLower(value);
    } else if (key == "log_max_size" || key == "memory_limit") {
        // Both byte-size keys share this branch; the ternary below picks which field receives the
        // parsed size.
        auto b = util::parseByteSize(value);
        if (!b) return Fail(Wrap("invalid byte size for " + key, b.error()));
        (key == "memory_limit" ? c.MemoryLimit : c.LogMaxSize).Value = *b;
    } else {
        return Fail("unknown config key: " + key);
    }
    return Ok();
}

}  // namespace

Status listConfig(std::ostream& out, const std::string& configPath, const std::string& format) {
    auto cfg = Load(configPath);
    if (!cfg) return Fail(cfg.error());
    std::vector<output::Row> rows;
    for (const char* key : kKeys) {
        auto v = Render(*cfg, key);
        if (!v) return Fail(Wrapf(v.error(), "failed to format {}", key));
        rows.push_back({key, *v});
    }
    // Machine formats get lowercase headers; the other formats get uppercase headers.
    const std::vector<std::string> headers = output::IsMachineFormat(format) ? std::vector<std::string>{"key", "value"}
                                                                             : std::vector<std::string>{"KEY", "VALUE"};
    out << output::NewFormatter(format)->Format(headers, rows);
    return Ok();
}

Status getConfig(std::ostream& out, const std::string& configPath, const std::string& key) {
    auto cfg = Load(configPath);
    if (!cfg) return Fail(cfg.error());
    // An unknown key fails here, before Render is called.
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) return Fail("unknown config key: " + key);
    auto v = Render(*cfg, key);
    if (!v) return Fail(Wrapf(v.error(), "failed to format {}", key));
    out << *v << "\n";
    return Ok();
}

Status setConfig(const std::string& configPath, const std::string& key, const std::string& value) {
    auto cfg = Load(configPath);
    if (!cfg) return Fail(cfg.error());
    if (auto st = Apply(*cfg, key, value); !st) return st;
    auto saved = configPath.empty() ? config::SaveConfig(*cfg) : config::SaveConfigTo(*cfg, configPath);
    if (!saved) return Fail(Wrap("failed to save config", saved.error()));
    return Ok();
}

Status runConfig(std::ostream& out, const std::string& configPath, const std::vector<std::string>& args,
                 const std::string& format) {
    // No arguments lists everything; an "=" in the first word means set, split at the first "=",
    // so "log_file=a=b" stores "a=b" and "log_level=" stores an empty value, and any second
    // argument is then ignored. Two words without "=" also mean set, and one word means get.
    if (args.empty()) return listConfig(out, configPath, format);
    const std::string& first = args[0];
    if (const size_t eq = first.find('='); eq != std::string::npos) {
        return setConfig(configPath, first.substr(0, eq), first.substr(eq + 1));
    }
    if (args.size() == 2) return setConfig(configPath, first, args[1]);
    return getConfig(out, configPath, first);
}

std::unique_ptr<Command> newConfigCmd(const std::string& configPath) {
    auto cmd = std::make_unique<Command>("config [key[=value]]", "Manage ruvo configuration");
    cmd->LongHelp =
        "List, get or set ruvo configuration values stored in config.yaml.\n\n"
        "Keys: cache_ttl, log_max_backups, log_file, log_level, log_max_size, memory_limit.";
    cmd->Example =
        "  # List all settings\n  ruvo config\n\n  # Show one setting\n  ruvo config log_level\n\n"
        "  # Change a setting\n  ruvo config log_level=debug\n  ruvo config memory_limit 512MB";
    cmd->Args = ArgsRule::MaximumNArgs(2);
    // The flags object is shared with the Run lambda so the flag targets outlive this function;
    // FormatName is read only when the command runs, after its flags are parsed.
    auto flags = std::make_shared<OutputFlags>();
    flags->Register(*cmd);
    cmd->Run = [configPath, flags](Command& c, const std::vector<std::string>& args) -> Status {
        return runConfig(c.Out(), configPath, args, flags->FormatName());
    };
    return cmd;
}

}  // namespace ruvo::cli
