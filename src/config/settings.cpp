/*
 * Builds the application settings record from built-in defaults and an optional YAML file,
 * normalises it and writes it back. LoadConfigFrom starts from DefaultConfig and lets DecodeConfig
 * overwrite only the keys present in the file. It then refills zero or empty values, passes paths
 * through expandTilde, applies the RUVO_MOUNT_PATH override and lower-cases the log level.
 * EncodeConfig and SaveConfigTo form the write path, replacing the file atomically.
 * ResolvePollingConfig layers global, then project polling settings over fixed defaults.
 */
#include "config/settings.hpp"

#include <algorithm>

#include "config/paths.hpp"
#include "config/yaml_codec.hpp"
#include "logging/logger.hpp"
#include "util/bytesize.hpp"
#include "util/file.hpp"
#include "util/strings.hpp"

#ifndef RUVO_RELEASES_URL
// A build can predefine RUVO_RELEASES_URL to replace this fallback, because the define is only
// supplied when it is missing.
#define RUVO_RELEASES_URL "https://releases.ruvo.dev"
#endif

namespace ruvo::config {

std::string DefaultReleasesURL() { return RUVO_RELEASES_URL; }

std::string ByteSize::Text() const { return util::ByteSizeText(Value); }
std::string Duration::Text() const { return util::FormatDuration(Value); }

Result<util::Duration> parseDuration(std::string_view text) { return util::ParseDurationWithDays(text); }

// Fields not set here keep their type defaults: LogFile is empty, and LogMaxBackups and Polling
// are absent. MaxBackups() then supplies 3, and ResolvePollingConfig supplies the polling
// defaults.
Config DefaultConfig() {
    Config c;
    c.CacheTTL.Value = kDefaultCacheTTL;
    c.MountPath = DefaultMountPath();
    c.MemoryLimit.Value = kDefaultMemoryLimit;
    c.LogLevel = "info";
    c.LogMaxSize.Value = kDefaultLogMaxSize;
    c.ReleasesURL = DefaultReleasesURL();
    return c;
}

namespace {

using namespace yamlcodec;

// Decodes the document over `c`; keys missing from the file keep their value.
Status DecodeConfig(const YAML::Node& root, Config& c) {
    // A null or undefined root, as from an empty file, leaves every default in place.
    if (root.IsNull() || !root.IsDefined()) return Ok();
    if (!root.IsMap())
        return Fail(DecodeError(
            root, "cannot unmarshal " + std::string(root.IsSequence() ? "!!seq" : "!!str") + " into config.Config"));
    for (const auto& kv : root) {
        // A non-scalar key becomes the empty string, which matches no branch and is ignored.
        const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
        const YAML::Node& v = kv.second;
        // An explicit null value, such as a key with nothing after it, is skipped and keeps the
        // default rather than clearing it.
        if (v.IsNull()) continue;
        // Each helper reads the current value v and reports errors without the key name; the
        // shared check after the chain adds the key with WithKey.
        auto str = [&](std::string& out) -> Status {
            auto s = ReadString(v, "string");
            if (!s) return Fail(s.error());
            out = *s;
            return Ok();
        };
        Status st;
        auto size = [&](ByteSize& out) -> Status {
            auto b = ReadByteSize(v);
            if (!b) return Fail(b.error());
            out = *b;
            return Ok();
        };
        // cache_ttl, log_max_backups and polling return at once with the key attached instead of
        // going through st.
        if (key == "cache_ttl") {
            auto d = ReadDuration(v);
            if (!d) return Fail(WithKey(key, d.error()));
            c.CacheTTL = *d;
        } else if (key == "mount_path") {
            st = str(c.MountPath);
        } else if (key == "memory_limit") {
            st = size(c.MemoryLimit);
        } else if (key == "log_level") {
            st = str(c.LogLevel);
            // Checked here so the error carries the node's place in the text; LoadConfigFrom
            // checks again after lower-casing.
            if (st && !c.LogLevel.empty() && !logging::ParseLevel(util::ToLower(c.LogLevel))) {
                st = Fail(DecodeError(v, "invalid log_level " + Quote(util::ToLower(c.LogLevel)) +
                                             ": must be one of debug, info, warn, error"));
            }
        } else if (key == "log_file") {
            st = str(c.LogFile);
        } else if (key == "log_max_size") {
            st = size(c.LogMaxSize);
        } else if (key == "log_max_backups") {
            auto n = ReadInt(v);
            if (!n) return Fail(WithKey(key, n.error()));
            c.LogMaxBackups = *n;
        } else if (key == "polling") {
            auto p = ReadPolling(v);
            if (!p) return Fail(WithKey(key, p.error()));
            c.Polling = *p;
        } else if (key == "releases_url") {
            st = str(c.ReleasesURL);
        }
        // Adds the key name to failures from str, size and the log_level check.
        if (!st) return Fail(WithKey(key, st.error()));
    }
    return Ok();
}

}  // namespace

Result<Config> LoadConfig() {
    const std::string path = ConfigPath();
    if (path.empty()) return Fail("failed to determine config path: home directory not found");
    return LoadConfigFrom(path);
}

Result<Config> LoadConfigFrom(const std::string& path) {
    auto data = util::ReadFile(path);
    if (!data) {
        if (data.error().Is(ErrNotExist)) return DefaultConfig();
        return Fail(data.error());
    }
    // What is wrong with the text names the file and the line, so a user
    // knows which of the three to open and where.
    Config c = DefaultConfig();
    auto root = util::LoadYaml(*data);
    if (!root) return Fail(InFile("settings file", path, root.error()));
    if (auto st = DecodeConfig(*root, c); !st) return Fail(InFile("settings file", path, st.error()));

    // A zero cache_ttl, for example 0s in the file, is replaced by the 5 minute default, so a zero
    // TTL cannot be configured.
    if (c.CacheTTL.IsZero()) c.CacheTTL.Value = kDefaultCacheTTL;
    if (!c.MountPath.empty()) {
        auto p = expandTilde(c.MountPath);
        if (!p) return Fail(p.error());
        c.MountPath = *p;
    } else {
        // An empty mount_path falls back to the default mount path.
        c.MountPath = DefaultMountPath();
    }
    // Applied after the file, so a non-empty RUVO_MOUNT_PATH overrides both the file and the
    // default; an empty variable is ignored.
    if (const std::string env = Getenv("RUVO_MOUNT_PATH"); !env.empty()) {
        auto p = expandTilde(env);
        if (!p) return Fail(p.error());
        c.MountPath = *p;
    }
    if (!c.LogLevel.empty()) {
        // Stored lower-cased, so DEBUG in the file becomes debug in the record.
        c.LogLevel = util::ToLower(c.LogLevel);
        if (!logging::ParseLevel(c.LogLevel)) {
            return Fail(
                InFile("settings file", path,
                       Error("invalid log_level " + Quote(c.LogLevel) + ": must be one of debug, info, warn, error")));
        }
    } else {
        c.LogLevel = "info";
    }
    // An empty log_file stays empty; only a set path goes through expandTilde.
    if (!c.LogFile.empty()) {
        auto p = expandTilde(c.LogFile);
        if (!p) return Fail(p.error());
        c.LogFile = *p;
    }
    return c;
}

// A zero CacheTTL or LogMaxSize is omitted, so those keys load back at their defaults.
// memory_limit is written every time, even when it is 0.
std::string EncodeConfig(const Config& c) {
    using util::YamlNode;
    YamlNode root = YamlNode::Map();
    if (!c.CacheTTL.IsZero()) root.Add("cache_ttl", YamlNode::Str(c.CacheTTL.Text()));
    if (!c.MountPath.empty()) root.Add("mount_path", YamlNode::Str(c.MountPath));
    root.Add("memory_limit", YamlNode::Str(c.MemoryLimit.Text()));
    if (!c.LogLevel.empty()) root.Add("log_level", YamlNode::Str(c.LogLevel));
    if (!c.LogFile.empty()) root.Add("log_file", YamlNode::Str(c.LogFile));
    if (c.LogMaxSize.Value != 0) root.Add("log_max_size", YamlNode::Str(c.LogMaxSize.Text()));
    // Written only when set, so an absent value keeps falling back to 3 after reload.
    if (c.LogMaxBackups) root.Add("log_max_backups", YamlNode::Plain(std::to_string(*c.LogMaxBackups)));
    if (c.Polling) root.Add("polling", EncodePolling(*c.Polling));
    if (!c.ReleasesURL.empty()) root.Add("releases_url", YamlNode::Str(c.ReleasesURL));
    return util::EmitYaml(root);
}

Status SaveConfig(const Config& config) {
    const std::string path = ConfigPath();
    if (path.empty()) return Fail("failed to determine config path: home directory not found");
    return SaveConfigTo(config, path);
}

Status SaveConfigTo(const Config& config, const std::string& path) {
    // Parent directories are created 0755 before the file is written 0644.
    if (auto st = util::MakeDirs(util::DirName(path), 0755); !st) return st;
    // The user's own settings: flushed; a linked file stays linked.
    return util::WriteFileAtomic(path, EncodeConfig(config), 0644,
                                 {.Durability = util::Durability::Synced, .Links = util::LinkHandling::Follow});
}

// Starts from the defaults: enabled, 5 minute interval, 720 hour threshold, reserve 1000, pulls
// on. It applies global first, then project, so a project value overrides global. Zero durations
// and absent optionals count as unset. Example: global Interval 10m, with project Interval 0 and
// RateLimitReserve -5, gives Interval 10m and reserve 0.
PollingConfig ResolvePollingConfig(const std::optional<PollingConfig>& project,
                                   const std::optional<PollingConfig>& global) {
    PollingConfig r;
    r.Enabled = true;
    r.Interval.Value = kDefaultPollInterval;
    r.ActivityThreshold.Value = kDefaultActivityThreshold;
    r.RateLimitReserve = kDefaultRateLimitReserve;
    r.Pulls = true;
    for (const auto* layer : {&global, &project}) {
        if (!*layer) continue;
        const PollingConfig& p = **layer;
        // The test is whether the optional holds a value, not its truth, so enabled: false in
        // either layer is copied, and a project true re-enables after a global false.
        if (p.Enabled) r.Enabled = p.Enabled;
        if (!p.Interval.IsZero()) r.Interval = p.Interval;
        if (!p.ActivityThreshold.IsZero()) r.ActivityThreshold = p.ActivityThreshold;
        // A negative reserve is clamped to 0 before it is stored.
        if (p.RateLimitReserve) r.RateLimitReserve = std::max(0, *p.RateLimitReserve);
        if (p.Pulls) r.Pulls = p.Pulls;
    }
    return r;
}

}  // namespace ruvo::config
