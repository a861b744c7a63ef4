/*
 * Gives IPC messages and their payloads their JSON form. MarshalMessage writes a message line by
 * hand and embeds the payload's raw JSON, compacted when it holds blanks; UnmarshalMessage parses
 * the line with nlohmann::json for the plain members and uses a small scanner over the already
 * validated text to keep the payload's original spelling. Each payload type is described once by a
 * FieldsOf tuple of keys and member pointers, which the generic encoder (PutRecord over a
 * JsonWriter) and decoder (ReadRecord) both walk in the same order. Error responses travel as
 * "code: message" inside an error like ErrResponse, which AsResponseError splits again.
 */
#include "ipc/message.hpp"

#include <atomic>
#include <optional>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/errorf.hpp"
#include "util/json.hpp"

namespace ruvo::ipc {

const Error ErrDaemonNotRunning = Error::Sentinel("daemon is not running");
const Error ErrHandshakeFailed = Error::Sentinel("handshake failed: incompatible protocol version");
const Error ErrResponse = Error::Sentinel("response error");

namespace {

using nlohmann::json;

// ---- scanning already validated JSON text ----------------------------------

size_t SkipWs(std::string_view s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    return i;
}

// s[i] is the opening quote; returns the index after the closing quote.
size_t SkipString(std::string_view s, size_t i) {
    // Starts past the opening quote; a backslash skips the character after it, so an escaped quote
    // does not end the string. Without a closing quote the result is s.size().
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return s.size();
}

size_t SkipValue(std::string_view s, size_t i) {
    if (i >= s.size()) return i;
    if (s[i] == '"') return SkipString(s, i);
    // Brackets of either kind raise or lower one depth count, and strings are skipped whole so
    // brackets inside them do not count; for {"a":[1]} the depth goes 1, 2, 1, 0 and the index
    // after the last brace is returned.
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                i = SkipString(s, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    // Numbers, true, false and null end at the first comma, closing bracket or blank.
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\r' &&
           s[i] != '\n') {
        ++i;
    }
    return i;
}

// The raw text of the last member named `key` of the valid JSON object `s`.
std::optional<std::string_view> RawMember(std::string_view s, std::string_view key) {
    // Overwritten on each match, so when a key appears twice the later member's text is the one
    // returned.
    std::optional<std::string_view> found;
    size_t i = SkipWs(s, 0);
    if (i >= s.size() || s[i] != '{') return found;
    ++i;
    while (true) {
        i = SkipWs(s, i);
        // Anything but a key's opening quote, such as the closing brace, ends the scan.
        if (i >= s.size() || s[i] != '"') break;
        const size_t kstart = i;
        i = SkipString(s, i);
        const std::string_view rawkey = s.substr(kstart, i - kstart);
        i = SkipWs(s, i);
        if (i < s.size() && s[i] == ':') ++i;
        i = SkipWs(s, i);
        const size_t vstart = i;
        i = SkipValue(s, i);
        // Fast path: the raw key is exactly the key in quotes, e.g. "payload" is 9 characters, 7
        // plus the two quotes.
        bool match = rawkey.size() == key.size() + 2 && rawkey.substr(1, key.size()) == key;
        // A key written with escape sequences is decoded by the JSON parser and compared in its
        // decoded form.
        if (!match && rawkey.find('\\') != std::string_view::npos) {
            auto decoded = util::ParseJSON(rawkey);
            match = decoded && decoded->is_string() && decoded->get<std::string>() == key;
        }
        if (match) found = s.substr(vstart, i - vstart);
        i = SkipWs(s, i);
        if (i < s.size() && s[i] == ',') ++i;
    }
    return found;
}

// Valid JSON text without the blanks between tokens.
std::string Compact(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        // Strings are copied whole, so blanks inside them survive.
        if (c == '"') {
            const size_t end = SkipString(s, i);
            out.append(s.substr(i, end - i));
            i = end;
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
        ++i;
    }
    return out;
}

bool IsCompactPrimitiveFree(std::string_view s) {
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
    }
    return true;
}

// Every number kind, integer, unsigned or float, falls to the default and is named "number".
std::string_view KindName(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::string: return "string";
        case json::value_t::array: return "array";
        case json::value_t::object: return "object";
        case json::value_t::binary: return "binary";
        case json::value_t::discarded: return "value";
        default: return "number";
    }
}

Error FieldError(std::string_view field, const json& v, std::string_view want) {
    return Errorf("cannot decode {} into field {} of type {}", KindName(v), Quote(field), want);
}

// Reads an optional text member; null and absence leave `out` unchanged.
Status GetString(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    // E.g. a number under "type" gives: cannot decode number into field "type" of type string.
    if (!it->is_string()) return Fail(FieldError(key, *it, "string"));
    out = it->get<std::string>();
    return Ok();
}

Status GetBool(const json& obj, const char* key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    if (!it->is_boolean()) return Fail(FieldError(key, *it, "boolean"));
    out = it->get<bool>();
    return Ok();
}

Status GetInt(const json& obj, const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    // The parser stores non-negative integers as unsigned, so 5 takes the second branch and -3
    // this one; unsigned values above INT64_MAX and any float fail.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        out = it->get<int64_t>();
        return Ok();
    }
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        out = static_cast<int64_t>(it->get<uint64_t>());
        return Ok();
    }
    return Fail(FieldError(key, *it, "integer"));
}

// Parses a payload that must be a JSON object (or null, giving no members).
Result<json> ParseObject(std::string_view text) {
    // An empty payload is rejected here with the message a JSON parser gives for empty input.
    if (text.empty()) return Fail("unexpected end of JSON input");
    auto parsed = util::ParseJSON(text);
    if (!parsed) return Fail(parsed.error());
    if (!parsed->is_object() && !parsed->is_null()) {
        return Fail(Errorf("cannot decode {} into an object", KindName(*parsed)));
    }
    // A null payload becomes an empty object, so every member keeps its default.
    if (parsed->is_null()) return json::object();
    return std::move(*parsed);
}

}  // namespace

Result<std::string> MarshalMessage(const Message& m) {
    std::string out;
    out.reserve(64 + m.Payload.size() + m.Command.size());
    // Members go out in a fixed order: type always, then command, payload, id and version only
    // when non-empty, then compatible only when set.
    out += "{\"type\":";
    util::AppendJSONString(out, m.Type);
    if (!m.Command.empty()) {
        out += ",\"command\":";
        util::AppendJSONString(out, m.Command);
    }
    if (!m.Payload.empty()) {
        // The payload is embedded unparsed, so it is checked first; invalid text would otherwise
        // break the message's JSON.
        if (!json::accept(m.Payload)) return Fail("invalid payload JSON");
        out += ",\"payload\":";
        // Valid JSON holds no raw line feed inside strings, so removing blanks outside strings
        // keeps the message on one line for the line framing; text without any blank is copied
        // unchanged.
        if (IsCompactPrimitiveFree(m.Payload)) {
            out += m.Payload;
        } else {
            out += Compact(m.Payload);
        }
    }
    if (!m.ID.empty()) {
        out += ",\"id\":";
        util::AppendJSONString(out, m.ID);
    }
    if (!m.Version.empty()) {
        out += ",\"version\":";
        util::AppendJSONString(out, m.Version);
    }
    if (m.Compatible) {
        out += ",\"compatible\":";
        out += *m.Compatible ? "true" : "false";
    }
    out.push_back('}');
    return out;
}

Result<Message> UnmarshalMessage(std::string_view line) {
    auto parsed = util::ParseJSON(line);
    if (!parsed) return Fail(parsed.error());
    const json& j = *parsed;
    Message m;
    // A line holding only null gives an empty message.
    if (j.is_null()) return m;
    if (!j.is_object()) return Fail(Errorf("cannot decode {} into a message", KindName(j)));
    if (auto s = GetString(j, "type", m.Type); !s) return Fail(s.error());
    if (auto s = GetString(j, "command", m.Command); !s) return Fail(s.error());
    if (auto s = GetString(j, "id", m.ID); !s) return Fail(s.error());
    if (auto s = GetString(j, "version", m.Version); !s) return Fail(s.error());
    if (auto it = j.find("compatible"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) return Fail(FieldError("compatible", *it, "boolean"));
        m.Compatible = it->get<bool>();
    }
    // The payload is taken from the line's own text rather than serialized again; a member that is
    // null yields the text "null".
    if (j.contains("payload")) {
        if (auto raw = RawMember(line, "payload")) m.Payload = std::string(*raw);
    }
    return m;
}

Message NewHandshakeRequest() {
    Message m;
    m.Type = kTypeHandshake;
    m.Version = ProtocolVersion;
    return m;
}

Message NewHandshakeResponse(bool compatible) {
    // The handshake response is the request with Compatible set, so it carries the same type and
    // protocol version.
    Message m = NewHandshakeRequest();
    m.Compatible = compatible;
    return m;
}

Message NewRequest(std::string_view command, std::string_view payload, std::string_view id) {
    Message m;
    m.Type = kTypeRequest;
    m.Command = command;
    m.Payload = payload;
    m.ID = id;
    return m;
}

Message NewResponse(std::string_view command, std::string_view id, std::string_view payload) {
    Message m;
    m.Type = kTypeResponse;
    m.Command = command;
    m.ID = id;
    m.Payload = payload;
    return m;
}

Message NewErrorResponse(std::string_view id, std::string_view code, std::string_view message) {
    return NewResponse(kCommandError, id, ErrorPayload{std::string(code), std::string(message)}.ToJSON());
}

// Identifiers count up from "1" across the whole process; relaxed ordering suffices because only
// uniqueness matters.
std::string generateRequestID() {
    static std::atomic<uint64_t> counter{0};
    return std::to_string(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

// ---- payloads --------------------------------------------------------------
//
// Each payload's JSON form is one list of fields, in the order they are
// written; the encoder and the decoder both walk it.

namespace {

// When the encoder leaves a member out. An optional member is written only
// when it holds a value, whatever this says.
enum class Omit {
    Never,
    // Texts when empty, times when zero, counts when negative.
    WhenUnset,
};

template <class R, class T>
struct Field {
    const char* Key;
    T R::*Member;
    ipc::Omit Omit = ipc::Omit::Never;
    // When set, the member is written only when this says so.
    bool (*When)(const R&) = nullptr;
};

template <class R, class T>
Field<R, T> F(const char* key, T R::*member, Omit omit = Omit::Never, bool (*when)(const R&) = nullptr) {
    return {key, member, omit, when};
}

auto FieldsOf(const ErrorPayload*) {
    return std::tuple{F("code", &ErrorPayload::Code), F("message", &ErrorPayload::Message)};
}

auto FieldsOf(const SuccessPayload*) { return std::tuple{F("success", &SuccessPayload::Success)}; }

auto FieldsOf(const ProjectNamePayload*) { return std::tuple{F("name", &ProjectNamePayload::Name, Omit::WhenUnset)}; }

auto FieldsOf(const ProjectRegisterPayload*) {
    using P = ProjectRegisterPayload;
    return std::tuple{F("name", &P::Name), F("path", &P::Path), F("profile", &P::Profile), F("owner", &P::Owner),
                      F("repo", &P::Repo)};
}

auto FieldsOf(const ProjectSyncStatus*) {
    // The members are the shared sync record's, so their class is that record.
    using P = core::ProjectSync;
    // rate_reset is written only when both the remaining count and the reset time are known, and
    // rate_limit_reserve only while paused; the unary plus turns each captureless lambda into the
    // plain function pointer Field expects.
    const auto rateKnown = [](const P& p) { return p.RateRemaining.has_value() && !p.RateReset.IsZero(); };
    const auto paused = [](const P& p) { return !p.PausedUntil.IsZero(); };
    return std::tuple{F("name", &P::Project),
                      F("state", &P::State),
                      F("first_sync", &P::FirstSync),
                      F("open", &P::Open, Omit::WhenUnset),
                      F("closed", &P::Closed, Omit::WhenUnset),
                      F("last_poll_at", &P::LastPollAt, Omit::WhenUnset),
                      F("last_result", &P::LastResult, Omit::WhenUnset),
                      F("error_kind", &P::ErrorKind, Omit::WhenUnset),
                      F("last_error", &P::LastError, Omit::WhenUnset),
                      F("last_success_at", &P::LastSuccessAt, Omit::WhenUnset),
                      F("next_poll_at", &P::NextPollAt, Omit::WhenUnset),
                      F("stored", &P::Stored),
                      F("listed", &P::Listed),
                      F("fetched", &P::Fetched),
                      F("updated", &P::Updated),
                      F("new", &P::New),
                      F("rate_remaining", &P::RateRemaining),
                      F("rate_reset", &P::RateReset, Omit::Never, +rateKnown),
                      F("paused_until", &P::PausedUntil, Omit::WhenUnset),
                      F("rate_limit_reserve", &P::RateLimitReserve, Omit::Never, +paused)};
}

auto FieldsOf(const DaemonStatusPayload*) {
    using P = DaemonStatusPayload;
    return std::tuple{F("running", &P::Running),
                      F("paused", &P::Paused),
                      F("uptime_seconds", &P::UptimeSeconds),
                      F("project_count", &P::ProjectCount),
                      F("subscriber_count", &P::SubscriberCount),
                      F("cache_loaded_projects", &P::CacheLoadedProjects),
                      F("cache_total_size", &P::CacheTotalSize),
                      F("cache_memory_limit", &P::CacheMemoryLimit),
                      F("polling_error", &P::PollingError, Omit::WhenUnset),
                      F("projects", &P::Projects)};
}

auto FieldsOf(const RefreshedProject*) {
    using P = RefreshedProject;
    return std::tuple{F("name", &P::Name), F("fetched", &P::Fetched), F("updated", &P::Updated), F("new", &P::New)};
}

auto FieldsOf(const RefreshPayload*) {
    return std::tuple{F("success", &RefreshPayload::Success), F("projects", &RefreshPayload::Projects)};
}

auto FieldsOf(const DoctorCheck*) {
    return std::tuple{F("name", &DoctorCheck::Name), F("status", &DoctorCheck::Status),
                      F("message", &DoctorCheck::Message)};
}

auto FieldsOf(const DoctorPayload*) { return std::tuple{F("checks", &DoctorPayload::Checks)}; }

// ---- encoding

bool IsUnset(const std::string& v) { return v.empty(); }
// A count is unset only when negative: with WhenUnset, -1 is left out while 0 is written.
bool IsUnset(int64_t v) { return v < 0; }
bool IsUnset(const util::Time& v) { return v.IsZero(); }
// Every other type, such as bools, vectors and optionals, is never unset by this rule.
template <class T>
bool IsUnset(const T&) {
    return false;
}

template <class R>
void PutRecord(util::JsonWriter& w, const R& record);

void Put(util::JsonWriter& w, const std::string& v) { w.String(v); }
void Put(util::JsonWriter& w, bool v) { w.Bool(v); }
void Put(util::JsonWriter& w, int64_t v) { w.Int(v); }
// Times travel as RFC 3339 text.
void Put(util::JsonWriter& w, const util::Time& v) { w.String(util::FormatRFC3339(v)); }
template <class R>
void Put(util::JsonWriter& w, const std::vector<R>& records) {
    w.BeginArray();
    for (const auto& r : records) PutRecord(w, r);
    w.EndArray();
}

template <class T>
bool IsSet(const T&) {
    return true;
}
template <class T>
bool IsSet(const std::optional<T>& v) {
    return v.has_value();
}
template <class T>
const T& ValueOf(const T& v) {
    return v;
}
template <class T>
const T& ValueOf(const std::optional<T>& v) {
    return *v;
}

// `record` may be of a class derived from the one that declares the member.
template <class Record, class R, class T>
void PutField(util::JsonWriter& w, const Record& record, const Field<R, T>& f) {
    const T& v = record.*f.Member;
    // A member is skipped for any of three reasons: an empty optional, WhenUnset with an unset
    // value, or a When predicate that says no.
    if (!IsSet(v) || (f.Omit == Omit::WhenUnset && IsUnset(v)) || (f.When != nullptr && !f.When(record))) return;
    w.Key(f.Key);
    Put(w, ValueOf(v));
}

template <class R>
void PutRecord(util::JsonWriter& w, const R& record) {
    w.BeginObject();
    // The comma fold writes the fields in their tuple order.
    std::apply([&](const auto&... f) { (PutField(w, record, f), ...); }, FieldsOf(&record));
    w.EndObject();
}

template <class R>
std::string Encode(const R& record, int indent = 0) {
    util::JsonWriter w(indent);
    PutRecord(w, record);
    return w.Take();
}

// ---- decoding: null and absent members leave the record's value

template <class R>
Status ReadRecord(const json& obj, R& record);

Status Read(const json& obj, const char* key, std::string& out) { return GetString(obj, key, out); }
Status Read(const json& obj, const char* key, bool& out) { return GetBool(obj, key, out); }
Status Read(const json& obj, const char* key, int64_t& out) { return GetInt(obj, key, out); }

// Absent, null or empty text leaves the time unchanged; a parse failure is wrapped with the
// field's name.
Status Read(const json& obj, const char* key, util::Time& out) {
    std::string text;
    if (auto s = GetString(obj, key, text); !s) return s;
    if (text.empty()) return Ok();
    auto t = util::ParseRFC3339(text);
    if (!t) return Fail(Wrapf(t.error(), "field {}", Quote(key)));
    out = *t;
    return Ok();
}

// An array of records; a null element is the empty record.
template <class R>
Status Read(const json& obj, const char* key, std::vector<R>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    if (!it->is_array()) return Fail(FieldError(key, *it, "array"));
    // A present array replaces everything the record held; a null element becomes a default
    // record, and an element's error is wrapped with the array's key.
    out.clear();
    for (const auto& item : *it) {
        R record{};
        if (!item.is_null()) {
            if (!item.is_object()) return Fail(FieldError(key, item, "object"));
            if (auto s = ReadRecord(item, record); !s) return Fail(Wrap(key, s.error()));
        }
        out.push_back(std::move(record));
    }
    return Ok();
}

template <class T>
Status Read(const json& obj, const char* key, std::optional<T>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    T value{};
    if (auto s = Read(obj, key, value); !s) return s;
    out = std::move(value);
    return Ok();
}

template <class R>
Status ReadRecord(const json& obj, R& record) {
    Status status = Ok();
    // The && fold stops at the first failing field, and status keeps that error; fields read
    // before it stay assigned, but Decode then returns only the error.
    std::apply([&](const auto&... f) { (void)((status = Read(obj, f.Key, record.*f.Member)) && ...); },
               FieldsOf(&record));
    return status;
}

// `text` decoded over `record` (which holds the values of absent members).
template <class R>
Result<R> Decode(std::string_view text, R record = {}) {
    auto obj = ParseObject(text);
    if (!obj) return Fail(obj.error());
    if (auto s = ReadRecord(*obj, record); !s) return Fail(s.error());
    return record;
}

}  // namespace

std::string ErrorPayload::ToJSON() const { return Encode(*this); }
Result<ErrorPayload> ErrorPayload::FromJSON(std::string_view text) { return Decode<ErrorPayload>(text); }

std::string SuccessPayload::ToJSON() const { return Encode(*this); }
Result<SuccessPayload> SuccessPayload::FromJSON(std::string_view text) { return Decode<SuccessPayload>(text); }

std::string ProjectNamePayload::ToJSON() const { return Encode(*this); }
Result<ProjectNamePayload> ProjectNamePayload::FromJSON(std::string_view text) {
    return Decode<ProjectNamePayload>(text);
}

std::string ProjectRegisterPayload::ToJSON() const { return Encode(*this); }
Result<ProjectRegisterPayload> ProjectRegisterPayload::FromJSON(std::string_view text) {
    return Decode<ProjectRegisterPayload>(text);
}

std::string ProjectSyncStatus::ToJSON(int indent) const { return Encode(*this, indent); }
Result<ProjectSyncStatus> ProjectSyncStatus::FromJSON(std::string_view text) { return Decode<ProjectSyncStatus>(text); }

std::string DaemonStatusPayload::ToJSON() const { return Encode(*this); }
Result<DaemonStatusPayload> DaemonStatusPayload::FromJSON(std::string_view text) {
    return Decode<DaemonStatusPayload>(text);
}

std::string RefreshPayload::ToJSON() const { return Encode(*this); }
// An answer without `success` is not a success.
Result<RefreshPayload> RefreshPayload::FromJSON(std::string_view text) {
    // Projects stays an empty optional unless the answer lists them.
    return Decode(text, RefreshPayload{.Success = false, .Projects = std::nullopt});
}

std::string DoctorPayload::ToJSON() const { return Encode(*this); }
Result<DoctorPayload> DoctorPayload::FromJSON(std::string_view text) { return Decode<DoctorPayload>(text); }

// ---- errors ----------------------------------------------------------------

Error MakeResponseError(std::string_view code, std::string_view message) {
    // Code and message are joined by ": ", e.g. code "busy" and message "try later" give "busy:
    // try later".
    return Error::Like(ErrResponse, fmt::format("{}: {}", code, message));
}

std::optional<ResponseError> AsResponseError(const Error& err) {
    // Walks the cause chain and ends with nothing at the first error not like ErrResponse; while
    // the cause is also like ErrResponse it moves inward, so the innermost response error is
    // split. Its text is split at the first ": ", so "a: b: c" gives code "a" and message "b: c",
    // and text without ": " is all code.
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        if (!e->Is(ErrResponse)) return std::nullopt;
        if (e->cause() != nullptr && e->cause()->Is(ErrResponse)) continue;
        const std::string& text = e->message();
        const size_t sep = text.find(": ");
        if (sep == std::string::npos) return ResponseError{text, ""};
        return ResponseError{text.substr(0, sep), text.substr(sep + 2)};
    }
    return std::nullopt;
}

bool IsDaemonNotRunning(const Error& err) { return err.Is(ErrDaemonNotRunning); }

}  // namespace ruvo::ipc
