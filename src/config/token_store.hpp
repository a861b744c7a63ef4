// Token stores: where device-flow token records are kept.
//
// The keychain store keeps each entry in the desktop keyring (service "ruvo",
// user = the key); the file store keeps it in an owner-only file under
// <base>/.secrets, the key's slashes becoming directories. Every caller
// obtains its store from NewCoreTokenStore, so all commands and the daemon on
// one machine pick the same one.
//
// Keys are "github/<profile name>". A key is refused unless each of its
// "/"-separated segments is a safe path segment (see ValidateProfileName), so
// no key can reach outside the store.
//
// Thread safety: the stores keep no state in memory; concurrent use is as
// safe as the keyring service and the file system make it (the last writer
// of a key wins).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/credentials.hpp"
#include "util/error.hpp"

namespace ruvo::config {

// The token store key of a profile: "github/<name>".
std::string TokenKey(const std::string& profile_name);

// Entries in the user's Secret Service keyring. An entry the keyring does
// not hold is looked for in the file store under BasePath() (where it went
// while the keyring had no default collection), and Delete removes both.
class CoreKeychainTokenStore : public core::TokenStore {
public:
    Status Save(const std::string& key, const std::string& data) override;
    Result<std::optional<std::string>> Load(const std::string& key) override;
    Status Delete(const std::string& key) override;
};

// Entries as files: <basePath>/<key>, mode 0600 in 0700 directories.
class CoreFileTokenStore : public core::TokenStore {
public:
    explicit CoreFileTokenStore(std::string base_path) : basePath_(std::move(base_path)) {}

    // Writes the file atomically with mode 0600, also over an older copy
    // with a looser mode; the directories from basePath down are 0700.
    Status Save(const std::string& key, const std::string& data) override;
    Result<std::optional<std::string>> Load(const std::string& key) override;
    // Removes the file; emptied directories stay.
    Status Delete(const std::string& key) override;

    const std::string& basePath() const { return basePath_; }

private:
    Result<std::string> EntryPath(const std::string& key) const;

    std::string basePath_;
};

// True when the keyring answers a lookup (found or "secret not found in
// keyring") and has a default collection to store into; false on any other
// failure: no library, no session bus, no Secret Service, no default
// collection, a collection that cannot be unlocked. Probes every time.
bool IsKeychainAvailable();

// The keychain store when IsKeychainAvailable(), else a file store on
// BasePath()/.secrets (with an empty basePath when there is no home
// directory, whose operations then fail with "home directory not found").
std::unique_ptr<core::TokenStore> NewCoreTokenStore();

std::unique_ptr<CoreFileTokenStore> NewCoreFileTokenStore(const std::string& base_path);

}  // namespace ruvo::config
