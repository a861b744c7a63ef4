// Credentials and token stores shared by the providers, the daemon and the
// setup commands.
//
// core::Credentials produces a provider token on demand; it is not
// config::Credentials, the record of a profile's credential fields. A
// TokenStore keeps opaque byte strings (token records) under text keys of the
// form "github/<profile name>".
//
// Thread safety: implementations say so in their own headers; the stores
// keep no state in memory and may be used from several threads.
#pragma once

#include <optional>
#include <string>

#include "util/context.hpp"
#include "util/error.hpp"

namespace ruvo::core {

class Credentials {
public:
    virtual ~Credentials() = default;
    // The token text. May block (a command, a network request, an
    // interactive authorisation) until it ends or `ctx` ends.
    virtual Result<std::string> GetToken(const util::Context& ctx) = 0;
    // Renews the token where the kind supports it; succeeds doing nothing
    // where it does not.
    virtual Status Refresh(const util::Context& ctx) = 0;
};

class TokenStore {
public:
    virtual ~TokenStore() = default;
    // Stores `data` under `key`, replacing what was there.
    virtual Status Save(const std::string& key, const std::string& data) = 0;
    // The data under `key`; nullopt with no error when there is none.
    virtual Result<std::optional<std::string>> Load(const std::string& key) = 0;
    // Removes the entry; a missing entry counts as success.
    virtual Status Delete(const std::string& key) = 0;
};

// One diagnostic check's outcome.
struct DiagnosticResult {
    bool OK = false;
    std::string Name;
    std::string Detail;
    std::string Guide;  // advice shown to the user
    friend bool operator==(const DiagnosticResult&, const DiagnosticResult&) = default;
};

// Who a token belongs to.
struct ConnectivityResult {
    std::string Username;  // the GitHub login
    // Set instead of Username when the provider was not asked although the
    // credentials count as usable, and says why (a stored token that has
    // expired and is renewed at its next use).
    std::string Unchecked;
};

}  // namespace ruvo::core
