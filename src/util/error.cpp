/*
 * Gives Error its identity matching and wrapping. A sentinel owns a freshly allocated int whose
 * address is its identity; Like copies that pointer, and Is walks the cause chain comparing
 * pointers. Wrap puts context in front of the message and keeps the inner error as the cause.
 * Quote renders text for messages one UTF-8 code point at a time.
 */
#include "util/error.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace ruvo {

Error Error::Sentinel(std::string message) {
    Error e(std::move(message));
    // Each call allocates a new object, so two sentinels with the same message never match each
    // other. Only the address counts; the stored 0 is never read.
    e.identity_ = std::make_shared<const int>(0);
    return e;
}

Error Error::Like(const Error& sentinel, std::string message) {
    Error e(std::move(message));
    e.identity_ = sentinel.identity_;
    return e;
}

bool Error::Is(const Error& sentinel) const {
    // A plain Error has a null identity. Without this check, any two non-sentinel errors would
    // compare equal.
    if (!sentinel.identity_) return false;
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
        if (e->identity_ == sentinel.identity_) return true;
    }
    return false;
}

Error Wrap(std::string_view context, Error inner) {
    // Example: wrapping an ErrNotExist-like "open x: ..." with "failed to read item file" gives
    // "failed to read item file: open x: ...". Is(ErrNotExist) still finds it through the cause.
    Error outer(std::string(context) + ": " + inner.message_);
    outer.cause_ = std::make_shared<const Error>(std::move(inner));
    return outer;
}

const Error ErrNotFound = Error::Sentinel("not found");
const Error ErrCancelled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error ErrNotExist = Error::Sentinel("file does not exist");

std::string Quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t n = util::DecodeRune(text, i, cp);
        // A zero length means the byte does not start valid UTF-8. It is printed as \xNN and
        // decoding resumes at the next byte.
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // Other C0 controls and DEL become \xNN. Multibyte code points are copied as their
                // original bytes.
                if (cp < 0x20 || cp == 0x7F) {
                    out += fmt::format("\\x{:02x}", cp);
                } else {
                    out.append(text.substr(i, n));
                }
        }
        i += n;
    }
    out.push_back('"');
    return out;
}

}  // namespace ruvo
