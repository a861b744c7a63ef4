/*
 * Reaches the desktop keyring through libsecret, which is loaded at runtime rather than linked.
 * Each public function opens a Session, which calls Load to resolve every needed function once per
 * process and then connects to the session bus and the Secret Service. The Session builds the
 * (service, username) attribute table, one synchronous libsecret call is made, and any GError is
 * turned into an Error by Take. The Session owns the service reference and the attribute table and
 * releases both when the function returns. If loading failed once, every later call fails with
 * that same stored error.
 */
#include "config/keyring.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>
// Types and prototypes only: the library itself is loaded with dlopen.
#include <libsecret/secret.h>

#include "util/dynlib.hpp"

namespace ruvo::config::keyring {

const Error ErrSecretNotFound = Error::Sentinel("secret not found in keyring");

namespace {

constexpr const char* kLibrary = "libsecret-1.so.0";
// Passed to secret_value_new so that the stored value is marked as text.
constexpr const char* kContentType = "text/plain; charset=utf8";

// A generic-secret schema. Items written by other tools with the same two
// attributes are found too, whatever schema name they carry.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// The functions we use from libsecret and the GLib libraries it brings in,
// named after the C functions.
// NOLINTBEGIN(readability-identifier-naming)
struct Lib {
    // Each pointer takes its type from the header prototype, so every call through it is
    // type-checked against the real C signature.
    decltype(&::g_bus_get_sync) bus_get_sync = nullptr;
    decltype(&::g_dbus_connection_set_exit_on_close) set_exit_on_close = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
    decltype(&::g_hash_table_new) hash_table_new = nullptr;
    decltype(&::g_hash_table_insert) hash_table_insert = nullptr;
    decltype(&::g_hash_table_unref) hash_table_unref = nullptr;
    decltype(&::g_str_hash) str_hash = nullptr;
    decltype(&::g_str_equal) str_equal = nullptr;
    decltype(&::secret_service_get_sync) service_get_sync = nullptr;
    decltype(&::secret_service_lookup_sync) service_lookup_sync = nullptr;
    decltype(&::secret_service_store_sync) service_store_sync = nullptr;
    decltype(&::secret_service_clear_sync) service_clear_sync = nullptr;
    decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync = nullptr;
    decltype(&::secret_value_new) value_new = nullptr;
    decltype(&::secret_value_get) value_get = nullptr;
    decltype(&::secret_value_unref) value_unref = nullptr;
};
// NOLINTEND(readability-identifier-naming)

struct Loaded {
    Lib Functions;
    // When set, the function pointers must not be used; it holds the first error met while
    // loading.
    std::optional<Error> Failure;  // set when the library is unusable
};

// Loads the library once per process; the handle is never closed. dlsym on
// libsecret's handle also finds the GLib, GObject and GIO functions it
// depends on.
const Loaded& Load() {
    static Loaded loaded;
    static std::once_flag once;
    // The outcome is cached even when it fails, so a missing library is not looked for again in
    // the same process.
    std::call_once(once, [] {
        auto h = util::OpenSharedLibrary("the keyring library (libsecret)", {kLibrary},
                                         "install the libsecret-1-0 package to keep tokens in the keyring");
        if (!h) {
            loaded.Failure = h.error();
            return;
        }
        Lib& l = loaded.Functions;
        constexpr const char* what = "the keyring library (libsecret)";
        // Every symbol is tried even after one fails, and a braced list evaluates its elements
        // left to right, so the order of attempts is fixed.
        for (Status st : {
                 util::LoadSymbol(*h, what, "g_bus_get_sync", l.bus_get_sync),
                 util::LoadSymbol(*h, what, "g_dbus_connection_set_exit_on_close", l.set_exit_on_close),
                 util::LoadSymbol(*h, what, "g_object_unref", l.object_unref),
                 util::LoadSymbol(*h, what, "g_error_free", l.error_free),
                 util::LoadSymbol(*h, what, "g_hash_table_new", l.hash_table_new),
                 util::LoadSymbol(*h, what, "g_hash_table_insert", l.hash_table_insert),
                 util::LoadSymbol(*h, what, "g_hash_table_unref", l.hash_table_unref),
                 util::LoadSymbol(*h, what, "g_str_hash", l.str_hash),
                 util::LoadSymbol(*h, what, "g_str_equal", l.str_equal),
                 util::LoadSymbol(*h, what, "secret_service_get_sync", l.service_get_sync),
                 util::LoadSymbol(*h, what, "secret_service_lookup_sync", l.service_lookup_sync),
                 util::LoadSymbol(*h, what, "secret_service_store_sync", l.service_store_sync),
                 util::LoadSymbol(*h, what, "secret_service_clear_sync", l.service_clear_sync),
                 util::LoadSymbol(*h, what, "secret_collection_for_alias_sync", l.collection_for_alias_sync),
                 util::LoadSymbol(*h, what, "secret_value_new", l.value_new),
                 util::LoadSymbol(*h, what, "secret_value_get", l.value_get),
                 util::LoadSymbol(*h, what, "secret_value_unref", l.value_unref),
             }) {
            // Only the first failure is kept. For example, if g_str_hash and secret_value_get are
            // both missing, the stored error is the one for g_str_hash.
            if (!st && !loaded.Failure) loaded.Failure = st.error();
        }
    });
    return loaded;
}

// Takes ownership of a GError and turns it into an Error.
Error Take(const Lib& lib, GError* err, const char* fallback) {
    // This covers calls that failed without setting a GError, such as a store that returned FALSE;
    // the fallback text becomes the message.
    if (err == nullptr) return Error(fallback);
    Error e(err->message ? err->message : fallback);
    // The message has to be read before this line, because freeing the GError also frees its
    // message.
    lib.error_free(err);
    return e;
}

// A connection to the Secret Service for one operation. The session bus
// connection GLib shares in the process is told not to end the process when
// the bus goes away: a daemon outlives a desktop session's bus, and losing
// the keyring must only make its operations fail.
class Session {
public:
    static Result<Session> Open() {
        const Loaded& loaded = Load();
        if (loaded.Failure) return Fail(*loaded.Failure);
        const Lib& lib = loaded.Functions;
        GError* err = nullptr;
        GDBusConnection* bus = lib.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (bus == nullptr) return Fail(Take(lib, err, "cannot connect to the session bus"));
        // This runs before service_get_sync, so the setting is already in place when the Secret
        // Service connection is made; the reference taken here is dropped right after, since only
        // the flag was needed.
        lib.set_exit_on_close(bus, FALSE);
        lib.object_unref(bus);
        // SECRET_SERVICE_OPEN_SESSION opens the secret-transfer session that lookups and stores
        // need in order to pass secret values.
        SecretService* service = lib.service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
        if (service == nullptr) return Fail(Take(lib, err, "cannot reach the Secret Service"));
        return Session(lib, service);
    }

    // The source's pointers are nulled so that only one destructor releases the service and the
    // table. lib_ points at the static Loaded and is never owned.
    Session(Session&& o) noexcept : lib_(o.lib_), service_(o.service_), attrs_(o.attrs_) {
        o.service_ = nullptr;
        o.attrs_ = nullptr;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Move assignment is not allowed; a Session is only moved out of Open into its Result.
    Session& operator=(Session&&) = delete;
    ~Session() {
        if (attrs_ != nullptr) lib_->hash_table_unref(attrs_);
        if (service_ != nullptr) lib_->object_unref(service_);
    }

    const Lib& lib() const { return *lib_; }
    SecretService* service() const { return service_; }

    // The attribute table for (service, user); the strings must outlive it.
    GHashTable* Attributes(const std::string& service, const std::string& user) {
        if (attrs_ != nullptr) lib_->hash_table_unref(attrs_);
        // No destroy functions are given, so the table neither copies nor frees its keys and
        // values; any earlier table was released just above.
        attrs_ = lib_->hash_table_new(lib_->str_hash, lib_->str_equal);
        lib_->hash_table_insert(attrs_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        lib_->hash_table_insert(attrs_, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
        return attrs_;
    }

private:
    // Only Open builds a Session, so service_ is non-null until the object is moved from.
    Session(const Lib& lib, SecretService* service) : lib_(&lib), service_(service) {}

    const Lib* lib_;
    SecretService* service_;
    GHashTable* attrs_ = nullptr;
};

}  // namespace

Result<std::string> Get(const std::string& service, const std::string& user) {
    auto s = Session::Open();
    if (!s) return Fail(s.error());
    const Lib& lib = s->lib();
    GError* err = nullptr;
    // The attribute table points into `service` and `user`, and both outlive this call.
    SecretValue* value = lib.service_lookup_sync(s->service(), &kSchema, s->Attributes(service, user), nullptr, &err);
    // The error is checked before the value. A null value with no error means that no item
    // matched.
    if (err != nullptr) {
        if (value != nullptr) lib.value_unref(value);
        return Fail(Take(lib, err, "keyring lookup failed"));
    }
    if (value == nullptr) return Fail(ErrSecretNotFound);
    gsize length = 0;
    const gchar* data = lib.value_get(value, &length);
    // The length comes from value_get, so the secret need not end in NUL: a 5-byte value gives a
    // 5-character string, and a null data pointer gives an empty string.
    std::string secret(data ? data : "", data ? length : 0);
    lib.value_unref(value);
    return secret;
}

Status Set(const std::string& service, const std::string& user, const std::string& secret) {
    auto s = Session::Open();
    if (!s) return Fail(s.error());
    const Lib& lib = s->lib();
    // For example, user "me" and service "api" give the label "Password for 'me' on 'api'".
    const std::string label = fmt::format("Password for '{}' on '{}'", user, service);
    // The explicit length makes the value hold exactly size() bytes, embedded NULs included. The
    // value is released once the store returns, on success and on failure alike.
    SecretValue* value = lib.value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType);
    GError* err = nullptr;
    const gboolean ok = lib.service_store_sync(s->service(), &kSchema, s->Attributes(service, user),
                                               SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &err);
    lib.value_unref(value);
    // Either a FALSE result or a set GError counts as failure; when there is no GError, Take
    // supplies the fallback message.
    if (!ok || err != nullptr) return Fail(Take(lib, err, "keyring store failed"));
    return Ok();
}

Status Delete(const std::string& service, const std::string& user) {
    auto s = Session::Open();
    if (!s) return Fail(s.error());
    const Lib& lib = s->lib();
    GError* err = nullptr;
    // clear_sync returns FALSE both on error and when nothing matched, so the error is checked
    // first to tell the two apart.
    const gboolean removed =
        lib.service_clear_sync(s->service(), &kSchema, s->Attributes(service, user), nullptr, &err);
    if (err != nullptr) return Fail(Take(lib, err, "keyring delete failed"));
    if (!removed) return Fail(ErrSecretNotFound);
    return Ok();
}

Result<bool> HasDefaultCollection() {
    auto s = Session::Open();
    if (!s) return Fail(s.error());
    const Lib& lib = s->lib();
    GError* err = nullptr;
    // With SECRET_COLLECTION_NONE the collection's items are not loaded. A null result without an
    // error means no collection has the default alias.
    SecretCollection* collection =
        lib.collection_for_alias_sync(s->service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    if (err != nullptr) {
        if (collection != nullptr) lib.object_unref(collection);
        return Fail(Take(lib, err, "keyring collection lookup failed"));
    }
    if (collection == nullptr) return false;
    lib.object_unref(collection);
    return true;
}

}  // namespace ruvo::config::keyring
