// The desktop keyring (freedesktop Secret Service on the session bus),
// reached through libsecret.
//
// libsecret and GLib are not linked into the executable: they are loaded with
// dlopen at the first call, so commands that never touch the keyring do not
// pay for them. When the library is missing every call fails with a message
// that says so.
//
// Entries are generic secrets identified by the attributes `service` and
// `username` and stored in the default collection, which the Secret Service
// unlocks first when needed.
//
// Thread safety: the functions may be called from several threads; each call
// is one round of requests to the Secret Service.
#pragma once

#include <string>

#include "util/error.hpp"

namespace ruvo::config::keyring {

// "secret not found in keyring": Get found no entry.
extern const Error ErrSecretNotFound;

// The secret of (service, user); ErrSecretNotFound when there is none, the
// keyring's or the bus's error otherwise.
Result<std::string> Get(const std::string& service, const std::string& user);

// Stores `secret` as text for (service, user) with the label
// "Password for '<user>' on '<service>'", replacing an existing entry.
Status Set(const std::string& service, const std::string& user, const std::string& secret);

// Removes the entry of (service, user); ErrSecretNotFound when there is none.
Status Delete(const std::string& service, const std::string& user);

// Whether the keyring has a default collection, where Set stores entries.
// A Secret Service without one answers lookups but fails every store.
Result<bool> HasDefaultCollection();

}  // namespace ruvo::config::keyring
