/*
 * Keeps the authentication profiles record in memory and moves it to and from YAML text on disk.
 * LoadProfiles and LoadProfilesFrom read the file and turn a missing file into an empty
 * ProfilesConfig. They pass the text to DecodeProfiles, which decodes each entry with
 * DecodeProfile, and they wrap any decode error with the file path. SaveProfiles and
 * SaveProfilesTo go the other way through EncodeProfiles, which writes only non-empty fields, then
 * replace the file atomically with owner-only permissions. The lookup and edit methods work on the
 * Profiles map, and DeleteProfile keeps DefaultProfile from naming a deleted profile.
 */
#include "config/profiles.hpp"

#include "config/paths.hpp"
#include "config/yaml_codec.hpp"
#include "util/errorf.hpp"
#include "util/file.hpp"

namespace ruvo::config {

using namespace yamlcodec;

// Returns a copy of the stored profile, so editing the result does not change the map; store
// changes with SetProfile.
std::pair<Profile, bool> ProfilesConfig::GetProfile(const std::string& name) const {
    auto it = Profiles.find(name);
    if (it == Profiles.end()) return {Profile{}, false};
    return {it->second, true};
}

// An empty DefaultProfile reports not found without a lookup. A DefaultProfile that names a
// profile absent from the map also reports not found.
std::pair<Profile, bool> ProfilesConfig::GetDefaultProfile() const {
    if (DefaultProfile.empty()) return {Profile{}, false};
    return GetProfile(DefaultProfile);
}

// Inserts or replaces: an existing profile under the same name is overwritten whole, not merged
// field by field.
void ProfilesConfig::SetProfile(const std::string& name, Profile profile) { Profiles[name] = std::move(profile); }

void ProfilesConfig::DeleteProfile(const std::string& name) {
    Profiles.erase(name);
    // This runs even when the name was not in the map, so a default that names no stored profile
    // is still cleared when deleted by that name.
    if (DefaultProfile == name) DefaultProfile.clear();
}

Status ValidateProfileName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return Fail(
            Errorf("invalid profile name {}: a profile name must not be empty, \".\" or \"..\", and must not "
                   "contain \"/\" or a NUL byte",
                   Quote(name)));
    }
    return Ok();
}

namespace {

// An absent node gives an empty Profile. Keys other than provider, github_user and credentials are
// ignored, and the first failed field read ends the decode.
Result<Profile> DecodeProfile(const YAML::Node& node) {
    Profile p;
    if (IsAbsent(node)) return p;
    if (!node.IsMap()) return Fail(DecodeError(node, "cannot unmarshal into config.Profile: not a mapping"));
    for (const auto& kv : node) {
        const std::string key = kv.first.Scalar();
        const YAML::Node& v = kv.second;
        Status st;
        if (key == "provider") {
            st = ReadOptionalString(v, p.Provider);
        } else if (key == "github_user") {
            st = ReadOptionalString(v, p.GitHubUser);
        } else if (key == "credentials" && !IsAbsent(v)) {
            // An absent credentials value was skipped by the condition above, leaving Credentials
            // empty; anything present must be a mapping. Unknown credential keys leave st
            // unchanged.
            if (!v.IsMap()) return Fail(DecodeError(v, "cannot unmarshal into config.Credentials: not a mapping"));
            for (const auto& ckv : v) {
                const std::string ck = ckv.first.Scalar();
                if (ck == "auth_method")
                    st = ReadOptionalString(ckv.second, p.Credentials.AuthMethod);
                else if (ck == "token")
                    st = ReadOptionalString(ckv.second, p.Credentials.Token);
                else if (ck == "token_command")
                    st = ReadOptionalString(ckv.second, p.Credentials.TokenCommand);
                else if (ck == "env_var")
                    st = ReadOptionalString(ckv.second, p.Credentials.EnvVar);
                // Checked after each credential key, because the next key reassigns st and an
                // earlier failure would otherwise be lost.
                if (!st) return Fail(st.error());
            }
        }
        // Catches a failed provider or github_user read; a credentials failure has already
        // returned above.
        if (!st) return Fail(st.error());
    }
    return p;
}

// An empty or null document decodes as an empty config, and any other non-mapping root fails.
// Profile names must read as strings, and because the map entry is assigned, the last decoded copy
// of a repeated name wins.
Result<ProfilesConfig> DecodeProfiles(const std::string& text) {
    ProfilesConfig cfg;
    auto root = util::LoadYaml(text);
    if (!root) return Fail(root.error());
    if (IsAbsent(*root)) return cfg;
    if (!root->IsMap()) return Fail(DecodeError(*root, "cannot unmarshal into config.ProfilesConfig: not a mapping"));
    for (const auto& kv : *root) {
        const std::string key = kv.first.Scalar();
        const YAML::Node& v = kv.second;
        if (key == "default_profile") {
            if (auto st = ReadOptionalString(v, cfg.DefaultProfile); !st) return Fail(st.error());
        } else if (key == "profiles" && !IsAbsent(v)) {
            if (!v.IsMap()) return Fail(DecodeError(v, "cannot unmarshal into map of profiles: not a mapping"));
            for (const auto& pkv : v) {
                auto name = ReadString(pkv.first, "profile name");
                if (!name) return Fail(name.error());
                auto p = DecodeProfile(pkv.second);
                if (!p) return Fail(p.error());
                cfg.Profiles[*name] = *p;
            }
        }
    }
    return cfg;
}

}  // namespace

// An empty result from ProfilesPath is treated as having no home directory.
Result<ProfilesConfig> LoadProfiles() {
    const std::string path = ProfilesPath();
    if (path.empty()) return Fail("failed to determine profiles path: home directory not found");
    return LoadProfilesFrom(path);
}

Result<ProfilesConfig> LoadProfilesFrom(const std::string& path) {
    auto data = util::ReadFile(path);
    if (!data) {
        // Only a not-exist error is absorbed: a missing file yields an empty record, while
        // permission and other read errors are still returned.
        if (data.error().Is(ErrNotExist)) return ProfilesConfig{};
        return Fail(data.error());
    }
    // What is wrong with the text names the file and the line.
    auto cfg = DecodeProfiles(*data);
    // InFile adds the file label and path to the decode error.
    if (!cfg) return Fail(InFile("profiles file", path, cfg.error()));
    return cfg;
}

// Empty strings are left out, so a profile whose fields are all empty is written as an empty
// mapping under its name and decodes back as present. Profiles come out sorted by name because
// std::map is ordered.
std::string EncodeProfiles(const ProfilesConfig& cfg) {
    using util::YamlNode;
    YamlNode root = YamlNode::Map();
    if (!cfg.DefaultProfile.empty()) root.Add("default_profile", YamlNode::Str(cfg.DefaultProfile));
    if (!cfg.Profiles.empty()) {
        YamlNode profiles = YamlNode::Map();
        for (const auto& [name, p] : cfg.Profiles) {
            YamlNode n = YamlNode::Map();
            if (!p.Provider.empty()) n.Add("provider", YamlNode::Str(p.Provider));
            // The credentials block is written only when at least one credential field is set, so
            // an all-empty block never appears.
            if (!p.Credentials.Empty()) {
                YamlNode c = YamlNode::Map();
                const auto& cr = p.Credentials;
                if (!cr.AuthMethod.empty()) c.Add("auth_method", YamlNode::Str(cr.AuthMethod));
                if (!cr.Token.empty()) c.Add("token", YamlNode::Str(cr.Token));
                if (!cr.TokenCommand.empty()) c.Add("token_command", YamlNode::Str(cr.TokenCommand));
                if (!cr.EnvVar.empty()) c.Add("env_var", YamlNode::Str(cr.EnvVar));
                n.Add("credentials", std::move(c));
            }
            // github_user is written after credentials; the decoder reads keys in any order.
            if (!p.GitHubUser.empty()) n.Add("github_user", YamlNode::Str(p.GitHubUser));
            profiles.Add(name, std::move(n));
        }
        root.Add("profiles", std::move(profiles));
    }
    return util::EmitYaml(root);
}

Status SaveProfiles(const ProfilesConfig& config) {
    const std::string path = ProfilesPath();
    if (path.empty()) return Fail("failed to determine profiles path: home directory not found");
    return SaveProfilesTo(config, path);
}

Status SaveProfilesTo(const ProfilesConfig& config, const std::string& path) {
    // The parent directory is created with owner-only mode 0700 first; if that fails, the save
    // returns before the file is written.
    if (auto st = util::MakeDirs(util::DirName(path), 0700); !st) return st;
    // The user's profiles: flushed; a linked file stays linked.
    return util::WriteFileAtomic(path, EncodeProfiles(config), 0600,
                                 {.Durability = util::Durability::Synced, .Links = util::LinkHandling::Follow});
}

}  // namespace ruvo::config
