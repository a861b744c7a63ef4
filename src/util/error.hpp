// Error values shared by every room.
//
// An Error carries a message and an optional cause. Wrapping adds context in
// front of the inner message ("failed to read item file: <inner>"). Sentinel
// errors (not found, cancelled, ...) are matched anywhere in the chain with
// err.Is(kSentinel). Errors are immutable values and safe to copy between
// threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ruvo {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // Creates a sentinel: an error with an identity of its own that Is() can
    // find through any number of wraps.
    static Error Sentinel(std::string message);

    // An error with its own message that still matches `sentinel` in Is().
    static Error Like(const Error& sentinel, std::string message);

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // True when this error or any error in its cause chain has the identity
    // of `sentinel`.
    bool Is(const Error& sentinel) const;

    // The wrapped error: "context: inner message", cause = inner.
    friend Error Wrap(std::string_view context, Error inner);

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    std::shared_ptr<const int> identity_;
};

// Builds "context: inner.message()" and keeps `inner` as the cause.
Error Wrap(std::string_view context, Error inner);

// A value or an error. The same as std::expected<T, Error> in every use, but
// a call whose result is dropped does not compile: every error is handled,
// passed on or dropped on purpose with a (void) cast that says so.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
    Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

// Success or an error; dropping one does not compile either.
class [[nodiscard]] Status : public std::expected<void, Error> {
public:
    using std::expected<void, Error>::expected;
    Status(const std::expected<void, Error>& e) : std::expected<void, Error>(e) {}
    Status(std::expected<void, Error>&& e) : std::expected<void, Error>(std::move(e)) {}
};

// Shorthand for returning an error from a function returning Result/Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline Status Ok() { return {}; }

// Shared sentinels. Messages are the system's own texts.
extern const Error ErrNotFound;          // "not found"
extern const Error ErrCancelled;         // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrNotExist;          // file or directory does not exist

// Quotes a text for messages: double quotes, backslash escapes for quotes,
// backslashes and control characters, \xNN for bytes that are not UTF-8.
std::string Quote(std::string_view text);

}  // namespace ruvo
