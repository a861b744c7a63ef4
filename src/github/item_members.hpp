// The members of the item files, listed once. A member list is a function
// template over `io`, a writer or a reader with the methods Text, Int, Time,
// Bool, OptionalBool, TextList and Objects; each call names one member and
// the field it holds. Every encoder and every decoder walks its list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/time.hpp"

namespace ruvo::github::members {

// Whether the writer writes a member that holds its zero value (empty text,
// zero time or number). Readers read every member either way.
enum class Zero { Written, Omitted };

// A comment of an issue or pull request.
template <class IO, class Comment>
void IssueComment(IO& io, Comment& c) {
    io.Int("id", c.ID, Zero::Written);
    io.Text("author", c.Author);
    io.Text("body", c.Body);
    io.Time("created_at", c.CreatedAt, Zero::Written);
    io.Time("updated_at", c.UpdatedAt, Zero::Written);
}

// Writes the members of one object. A false boolean, an unset optional and
// an empty list or array are left out.
class Writer {
public:
    explicit Writer(util::JsonWriter& w) : w_(w) {}

    void Text(std::string_view key, const std::string& v, Zero zero = Zero::Omitted) {
        if (zero == Zero::Written || !v.empty()) w_.Key(key).String(v);
    }
    void Int(std::string_view key, int64_t v, Zero zero = Zero::Omitted) {
        if (zero == Zero::Written || v != 0) w_.Key(key).Int(v);
    }
    void Time(std::string_view key, const util::Time& v, Zero zero = Zero::Omitted) {
        if (zero == Zero::Written || !v.IsZero()) w_.Key(key).TimeValue(v);
    }
    void Bool(std::string_view key, bool v) {
        if (v) w_.Key(key).Bool(true);
    }
    void OptionalBool(std::string_view key, const std::optional<bool>& v) {
        if (v) w_.Key(key).Bool(*v);
    }
    void TextList(std::string_view key, const std::vector<std::string>& list) {
        if (list.empty()) return;
        w_.Key(key).BeginArray();
        for (const auto& s : list) w_.String(s);
        w_.EndArray();
    }
    template <class T, class Walk>
    void Objects(std::string_view key, const std::vector<T>& list, Walk&& walk) {
        if (list.empty()) return;
        w_.Key(key).BeginArray();
        for (const auto& e : list) {
            w_.BeginObject();
            walk(*this, e);
            w_.EndObject();
        }
        w_.EndArray();
    }

private:
    util::JsonWriter& w_;
};

}  // namespace ruvo::github::members
