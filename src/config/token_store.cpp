#include "config/token_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/keyring.hpp"
#include "config/paths.hpp"
#include "config/profiles.hpp"
#include "util/file.hpp"
#include "util/errorf.hpp"

namespace ruvo::config {

namespace {

constexpr const char* kService = "ruvo";
constexpr const char* kProbeUser = "__keychain_test__";

Status ValidateKey(const std::string& key) {
    if (key.empty()) return Fail(Errorf("invalid token key {}", Quote(key)));
    size_t start = 0;
    for (;;) {
        const size_t slash = key.find('/', start);
        const std::string segment = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (auto st = ValidateProfileName(segment); !st) return Fail(Errorf("invalid token key {}", Quote(key)));
        if (slash == std::string::npos) return Ok();
        start = slash + 1;
    }
}

// Makes `dir` and every directory between `top` and it owner-only: token
// files must not sit in directories that others can list or enter.
Status TightenDirs(const std::string& top, const std::string& dir) {
    for (std::string d = dir;; d = util::DirName(d)) {
        struct stat st {};
        if (::stat(d.c_str(), &st) != 0) return Fail(util::SysError("stat", d, errno));
        if ((st.st_mode & 07777) != 0700 && ::chmod(d.c_str(), 0700) != 0) {
            return Fail(util::SysError("chmod", d, errno));
        }
        if (d == top || d.size() <= top.size()) return Ok();
    }
}

}  // namespace

std::string TokenKey(const std::string& profile_name) { return "github/" + profile_name; }

// Keychain store.

Status CoreKeychainTokenStore::Save(const std::string& key, const std::string& data) {
    if (auto st = ValidateKey(key); !st) return st;
    return keyring::Set(kService, key, data);
}

namespace {

// The file store a keyring without a default collection passed the token
// to; empty without a base path.
std::unique_ptr<CoreFileTokenStore> FallbackFileStore() {
    const std::string base = BasePath();
    if (base.empty()) return nullptr;
    return NewCoreFileTokenStore(util::JoinPath(base, ".secrets"));
}

}  // namespace

Result<std::optional<std::string>> CoreKeychainTokenStore::Load(const std::string& key) {
    if (auto st = ValidateKey(key); !st) return Fail(st.error());
    auto secret = keyring::Get(kService, key);
    if (!secret) {
        if (!secret.error().Is(keyring::ErrSecretNotFound)) return Fail(secret.error());
        // Saved while the keyring had no default collection: the entry went
        // to the file store, and stays readable once the keyring has one.
        if (auto files = FallbackFileStore()) return files->Load(key);
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(*secret));
}

Status CoreKeychainTokenStore::Delete(const std::string& key) {
    if (auto st = ValidateKey(key); !st) return st;
    if (auto files = FallbackFileStore()) {
        if (auto st = files->Delete(key); !st) return st;
    }
    auto st = keyring::Delete(kService, key);
    if (!st && st.error().Is(keyring::ErrSecretNotFound)) return Ok();
    return st;
}

// File store.

Result<std::string> CoreFileTokenStore::EntryPath(const std::string& key) const {
    if (basePath_.empty()) return Fail("home directory not found");
    if (auto st = ValidateKey(key); !st) return Fail(st.error());
    return util::JoinPath(basePath_, key);
}

Status CoreFileTokenStore::Save(const std::string& key, const std::string& data) {
    auto path = EntryPath(key);
    if (!path) return Fail(path.error());
    const std::string dir = util::DirName(*path);
    if (auto st = util::MakeDirs(dir, 0700); !st) return st;
    if (auto st = TightenDirs(util::CleanPath(basePath_), dir); !st) return st;
    // A lost token costs the user a new login: flushed.
    return util::WriteFileAtomic(*path, data, 0600,
                                 {.Durability = util::Durability::Synced, .Links = util::LinkHandling::Follow});
}

Result<std::optional<std::string>> CoreFileTokenStore::Load(const std::string& key) {
    auto path = EntryPath(key);
    if (!path) return Fail(path.error());
    auto data = util::ReadFile(*path);
    if (!data) {
        if (data.error().Is(ErrNotExist)) return std::optional<std::string>();
        return Fail(data.error());
    }
    return std::optional<std::string>(std::move(*data));
}

Status CoreFileTokenStore::Delete(const std::string& key) {
    auto path = EntryPath(key);
    if (!path) return Fail(path.error());
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Fail(util::SysError("remove", *path, errno));
    return Ok();
}

bool IsKeychainAvailable() {
    auto probe = keyring::Get(kService, kProbeUser);
    if (!probe && !probe.error().Is(keyring::ErrSecretNotFound)) return false;
    // Lookups succeed without a default collection, but a token could not
    // be stored there: decide now, before the user authorises, not after.
    auto collection = keyring::HasDefaultCollection();
    return collection && *collection;
}

std::unique_ptr<core::TokenStore> NewCoreTokenStore() {
    if (IsKeychainAvailable()) return std::make_unique<CoreKeychainTokenStore>();
    const std::string base = BasePath();
    return NewCoreFileTokenStore(base.empty() ? "" : util::JoinPath(base, ".secrets"));
}

std::unique_ptr<CoreFileTokenStore> NewCoreFileTokenStore(const std::string& base_path) {
    return std::make_unique<CoreFileTokenStore>(base_path);
}

}  // namespace ruvo::config
