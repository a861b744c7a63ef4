// The profiles file profiles.yaml: named authentication profiles and the
// default profile's name. Plain values: load, change, save whole.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace ruvo::config {

// A profile's credential fields (how a token is obtained).
struct Credentials {
    std::string AuthMethod;    // device_flow, token, token_command or env
    std::string Token;         // for token
    std::string TokenCommand;  // for token_command
    std::string EnvVar;        // for env

    bool Empty() const { return AuthMethod.empty() && Token.empty() && TokenCommand.empty() && EnvVar.empty(); }
    friend bool operator==(const Credentials&, const Credentials&) = default;
};

struct Profile {
    std::string Provider;  // empty reads as github
    config::Credentials Credentials;
    std::string GitHubUser;
    friend bool operator==(const Profile&, const Profile&) = default;
};

struct ProfilesConfig {
    std::string DefaultProfile;
    std::map<std::string, Profile> Profiles;  // sorted by name

    // (profile, found); an empty profile when not found.
    std::pair<Profile, bool> GetProfile(const std::string& name) const;
    std::pair<Profile, bool> GetDefaultProfile() const;
    void SetProfile(const std::string& name, Profile profile);
    // Removes the profile; clears DefaultProfile when it named it.
    void DeleteProfile(const std::string& name);
};

// Succeeds when `name` can serve as a profile name: one safe path segment
// (not empty, not "." or "..", without "/" or NUL), since the name becomes a
// file name in the token store. Fails with "invalid profile name \"...\": ...".
Status ValidateProfileName(std::string_view name);

// Loads ProfilesPath(); "failed to determine profiles path: home directory
// not found" without a base path.
Result<ProfilesConfig> LoadProfiles();
// A missing file gives an empty record; read and decode errors unchanged.
Result<ProfilesConfig> LoadProfilesFrom(const std::string& path);
Status SaveProfiles(const ProfilesConfig& config);
// Writes the file with mode 0600 in a 0700 directory.
Status SaveProfilesTo(const ProfilesConfig& config, const std::string& path);
std::string EncodeProfiles(const ProfilesConfig& config);

}  // namespace ruvo::config
