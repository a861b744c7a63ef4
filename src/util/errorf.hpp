// Formatted errors: Errorf and Wrapf build messages with fmt, and an Error
// prints through fmt as its message. Kept apart from util/error.hpp so that
// the error type itself does not bring fmt to every file that returns one.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/errorf.hpp"

namespace ruvo {

// fmt-style constructor: Errorf("project {} not found", q).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrap with a formatted context.
template <typename... Args>
Error Wrapf(Error inner, fmt::format_string<Args...> f, Args&&... args) {
    return Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(inner));
}

}  // namespace ruvo

template <>
struct fmt::formatter<ruvo::Error> : fmt::formatter<std::string_view> {
    auto format(const ruvo::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
